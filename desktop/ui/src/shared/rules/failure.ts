// What a failure means to the person looking at the page: one Russian sentence per kind of error
// (decided where the error was born: the host's kind, the daemon's status and code), and the words
// that came with it as the detail, shown on demand.
import { errorDetail, HostError, type ErrorKind } from '../client/errors';

// How soon a screen whose data failed to load asks again.
export const RETRY_MS = 10_000;

export const FAILURE_TEXT: Record<ErrorKind, string> = {
  unreachable: 'Нет связи с сервером Kest. Проверьте интернет — Kest повторит сам, как только связь появится.',
  unauthorized:
    'Сервер больше не принимает это устройство: его отвязали на другом устройстве или сервер сбросили. Подключите его заново кодом с другого устройства.',
  forbidden: 'Сервер не разрешил это действие этому устройству.',
  not_found: 'Этого уже нет: его удалили или переместили. Обновите экран.',
  conflict: 'Это уже сделано на другом устройстве или данные изменились одновременно. Обновите экран и повторите.',
  invalid: 'Kest не принял эти данные. Проверьте их и повторите.',
  internal: 'Что-то пошло не так внутри Kest. Подробности — по кнопке «Подробнее».',
};

// The same refusal where a line has room for a few words only (the sidebar's device card).
export const REFUSED_SHORT = 'Сервер не принимает это устройство';

// An answer that never came is not a lost connection: the other side may be hung.
export const TIMEOUT_TEXT = 'Ответа нет слишком долго. Kest повторит сам; если не помогает — перезапустите приложение.';

export interface Failure {
  kind: ErrorKind;
  text: string; // Russian, for the page
  detail: string; // as it came, shown on demand
}

// The kind of any failure: a HostError's own (the daemon's too), else "internal".
export function failureKind(e: unknown): ErrorKind {
  return e instanceof HostError ? e.kind : 'internal';
}

// texts: what a screen says instead for kinds it knows more about (a pairing code refused, the
// memory not connected).
export function describeFailure(e: unknown, texts: Partial<Record<ErrorKind, string>> = {}): Failure {
  const kind = failureKind(e);
  const timedOut = e instanceof HostError && e.timedOut;
  const text = texts[kind] ?? (timedOut ? TIMEOUT_TEXT : FAILURE_TEXT[kind]);
  return { kind, text, detail: errorDetail(e) };
}

