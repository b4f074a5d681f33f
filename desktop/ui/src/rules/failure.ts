// What a failure means to the person looking at the page: its kind, decided from what the daemon,
// the host or the server said, and one Russian sentence per kind. The original text stays
// available as the detail.

import { ContourError } from '../daemon/client';

// How soon a screen whose data failed to load asks again.
export const RETRY_MS = 10_000;

export type FailureKind = 'unreachable' | 'timeout' | 'unauthorized' | 'invalid-code' | 'conflict' | 'internal';

export const FAILURE_TEXT: Record<FailureKind, string> = {
  unreachable: 'Нет связи с сервером Kest. Проверьте интернет — Kest повторит сам, как только связь появится.',
  timeout: 'Ответа нет слишком долго. Kest повторит сам; если не помогает — перезапустите приложение.',
  unauthorized:
    'Сервер больше не принимает это устройство: его отвязали на другом устройстве или сервер сбросили. Подключите его заново кодом с другого устройства.',
  'invalid-code': 'Код не подошёл: он неверный, уже использован или истёк. Получите новый код на другом устройстве.',
  conflict: 'Это уже сделано на другом устройстве или данные изменились одновременно. Обновите экран и повторите.',
  internal: 'Что-то пошло не так внутри Kest. Подробности — по кнопке «Подробнее».',
};

const PATTERNS: [FailureKind, RegExp][] = [
  ['invalid-code', /pairing code|invalid code/i],
  ['timeout', /timed? ?out|timeout|не отвечает/i],
  ['unauthorized', /\b40[13]\b|unauthori[sz]ed|forbidden|revoked|no device token|not enrolled/i],
  ['conflict', /\b409\b|conflict|already enrolled/i],
  [
    'unreachable',
    /connect|unreachable|resolve host|network|fetch failed|refused|\b50[234]\b|bad gateway|service unavailable|upstream/i,
  ],
];

function rawText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

export function failureKind(e: unknown): FailureKind {
  const text = rawText(e);
  if (e instanceof ContourError) {
    // The daemon's own statuses come first; its "upstream" failures are read by their text.
    if (e.status === 401 || e.status === 403) return /pairing code/i.test(text) ? 'invalid-code' : 'unauthorized';
    if (e.status === 409) return 'conflict';
    if (e.status === 408 || e.status === 504) return 'timeout';
  }
  for (const [kind, re] of PATTERNS) if (re.test(text)) return kind;
  return 'internal';
}

export interface Failure {
  kind: FailureKind;
  text: string; // Russian, for the page
  detail: string; // as it came, shown on demand
}

// Text the page wrote itself (Russian, no words of a program's message) is shown as it is.
function pageText(text: string): boolean {
  return /[А-Яа-яЁё]/.test(text) && !/[A-Za-z]{3,}/.test(text.replace(/Kest/g, ''));
}

export function describeFailure(e: unknown): Failure {
  if (typeof e === 'string' && pageText(e)) return { kind: 'internal', text: e, detail: e };
  const kind = failureKind(e);
  const detail = e instanceof ContourError && e.status ? `${e.status} ${e.code}: ${e.message}` : rawText(e);
  return { kind, text: FAILURE_TEXT[kind], detail };
}
