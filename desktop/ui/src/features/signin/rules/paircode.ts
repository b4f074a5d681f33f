// The pairing-code field: the other device's code ("XXXX-XXXX") and, when pasted or typed with it,
// the tenant key (64 hexadecimal characters after a "."). One field takes either; a key being
// typed stays in the field until it is whole.

export const CODE_LENGTH = 8;
export const KEY_LENGTH = 64;

export interface PairInput {
  code: string; // letters and digits only, capitals, at most 8
  key: string | null; // lower-case hexadecimal, 64 characters, once whole
  keyDraft: string | null; // the hexadecimal typed after a ".", whole or not; null without a "."
  display: string; // what the field shows
}

export function parsePairInput(text: string): PairInput {
  const dot = text.indexOf('.');
  const head = dot < 0 ? text : text.slice(0, dot);
  const code = head
    .toUpperCase()
    .replace(/[^A-Z0-9]/g, '')
    .slice(0, CODE_LENGTH);
  const keyDraft =
    dot < 0
      ? null
      : text
          .slice(dot + 1)
          .toLowerCase()
          .replace(/[^0-9a-f]/g, '')
          .slice(0, KEY_LENGTH);
  const key = keyDraft !== null && keyDraft.length === KEY_LENGTH ? keyDraft : null;
  const shown = code.length > 4 ? code.slice(0, 4) + '-' + code.slice(4) : code;
  return { code, key, keyDraft, display: keyDraft !== null ? shown + '.' + keyDraft : shown };
}

// A whole code, and either no key or a whole one: half a key would enrol without it.
export function canSubmitCode(p: PairInput): boolean {
  return p.code.length === CODE_LENGTH && (p.keyDraft === null || p.key !== null);
}

// What the field's two parts say under it.
export function pairParts(p: PairInput): { code: string; key: string } {
  const code =
    p.code.length === CODE_LENGTH
      ? 'Код: ' + p.display.split('.')[0]
      : `Код: ${p.code.length} из ${CODE_LENGTH} знаков`;
  const key =
    p.keyDraft === null
      ? 'Ключ шифрования: нет — он необязателен и приходит, только когда вставлена вся строка'
      : p.key
        ? 'Ключ шифрования: ' + p.key.slice(0, 4) + '…' + p.key.slice(-4) + ' — целиком'
        : `Ключ шифрования: ${p.keyDraft.length} из ${KEY_LENGTH} знаков — вставьте строку целиком`;
  return { code, key };
}
