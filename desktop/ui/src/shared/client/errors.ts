// A failed call as the page decides on it: a kind, and the words that came with it (shown only on
// demand). The host rejects a command with an Error whose message is {"kind","message"} as JSON;
// the daemon answers an HTTP status and an {"error":{"code","message"}} body.

export const ERROR_KINDS = ['not_found', 'unauthorized', 'forbidden', 'unreachable', 'conflict', 'invalid', 'internal'] as const;
export type ErrorKind = (typeof ERROR_KINDS)[number];

export const isErrorKind = (v: unknown): v is ErrorKind => typeof v === 'string' && (ERROR_KINDS as readonly string[]).includes(v);

export class HostError extends Error {
  readonly kind: ErrorKind;
  // No answer came in time: the other side may be hung rather than gone.
  readonly timedOut: boolean;

  constructor(kind: ErrorKind, message: string, timedOut = false) {
    super(message);
    this.name = 'HostError';
    this.kind = kind;
    this.timedOut = timedOut;
  }
}

const textOf = (e: unknown): string => {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
};

// What the host's rejection says: its JSON {"kind","message"}, else a plain text of kind "internal".
export function toHostError(e: unknown): HostError {
  if (e instanceof HostError) return e;
  const text = textOf(e);
  if (text.startsWith('{')) {
    try {
      const o = JSON.parse(text) as { kind?: unknown; message?: unknown };
      if (o && isErrorKind(o.kind)) return new HostError(o.kind, typeof o.message === 'string' ? o.message : '');
    } catch {
      // not the host's JSON: the text as it is
    }
  }
  return new HostError('internal', text);
}

// The daemon's own codes that name a kind in other words.
const DAEMON_CODES: Record<string, ErrorKind> = {
  bad_request: 'invalid',
  server_unreachable: 'unreachable',
};

// The kind of a daemon answer: its error code when that names one, else its HTTP status.
export function kindOfStatus(status: number, code?: string): ErrorKind {
  if (code && isErrorKind(code)) return code;
  if (code && DAEMON_CODES[code]) return DAEMON_CODES[code];
  if (status === 401) return 'unauthorized';
  if (status === 403) return 'forbidden';
  if (status === 404) return 'not_found';
  if (status === 409) return 'conflict';
  if (status === 400 || status === 422) return 'invalid';
  // The daemon answers 503 when the server it asked is out of reach.
  if (status === 503 || status === 504) return 'unreachable';
  return 'internal';
}

// A failed daemon call: the HTTP status, the body's error code and its kind.
export class ContourError extends HostError {
  readonly status: number;
  readonly code: string;
  readonly detail?: unknown;

  constructor(status: number, body: unknown) {
    const errObj = body && typeof body === 'object' ? (body as { error?: unknown }).error : undefined;
    const err = errObj && typeof errObj === 'object' ? (errObj as Record<string, unknown>) : null;
    const message =
      err && typeof err.message === 'string'
        ? err.message
        : typeof body === 'string'
          ? body
          : body === null || body === undefined
            ? ''
            : JSON.stringify(body);
    const code = err && typeof err.code === 'string' ? err.code : '';
    super(kindOfStatus(status, code), message);
    this.name = 'ContourError';
    this.status = status;
    this.code = code || 'internal';
    if (err && err.detail !== undefined) this.detail = err.detail;
  }
}

// p, or a rejection of kind "unreachable" naming what timed out once ms passed.
export function withTimeout<T>(p: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new HostError('unreachable', `${what}: timed out after ${ms} ms`, true)), ms);
  });
  return Promise.race([p, late]).finally(() => clearTimeout(timer));
}

// The words of any failure, for the detail shown on demand.
export function errorDetail(e: unknown): string {
  if (e instanceof ContourError && e.status) return `${e.status} ${e.code}: ${e.message}`;
  return textOf(e);
}
