// The pairing-code field: the other device's code ("XXXX-XXXX") and, when pasted with it, the
// tenant key (64 hexadecimal characters after a ".").

export const CODE_LENGTH = 8;

export interface PairInput {
  code: string; // letters and digits only, capitals, at most 8
  key: string | null; // lower-case hexadecimal, 64 characters
  display: string; // what the field shows
}

export function parsePairInput(text: string): PairInput {
  const dot = text.indexOf('.');
  const head = dot < 0 ? text : text.slice(0, dot);
  const code = head
    .toUpperCase()
    .replace(/[^A-Z0-9]/g, '')
    .slice(0, CODE_LENGTH);
  const m = /\.([0-9a-fA-F]{64})/.exec(text);
  const key = m ? m[1].toLowerCase() : null;
  const shown = code.length > 4 ? code.slice(0, 4) + '-' + code.slice(4) : code;
  return { code, key, display: key ? shown + '.' + key : shown };
}

export function canSubmitCode(p: PairInput): boolean {
  return p.code.length === CODE_LENGTH;
}
