// Times as the screens show them: how long ago a chat changed, when a device was last seen, and
// how long a pairing code has left.

function ago(seconds: number): string {
  if (seconds < 60) return "только что";
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} мин назад`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours} ч назад`;
  return `${Math.floor(hours / 24)} дн назад`;
}

// An ISO text; empty or unparsable gives "". A time in the future counts as now.
export function relativeTime(iso: string | null | undefined, nowMs: number = Date.now()): string {
  if (!iso) return "";
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return "";
  return ago(Math.max(0, nowMs - t) / 1000);
}

export interface Seen {
  text: string;
  online: boolean;
}

const ONLINE_SECONDS = 5 * 60;

// A number is Unix seconds; a text is parsed as a date.
export function seenTime(lastSeen: number | string | null | undefined, nowMs: number = Date.now()): Seen {
  if (lastSeen === null || lastSeen === undefined || lastSeen === "") return { text: "никогда", online: false };
  const t = typeof lastSeen === "number" ? lastSeen * 1000 : Date.parse(lastSeen);
  if (Number.isNaN(t)) return { text: "—", online: false };
  const seconds = Math.max(0, nowMs - t) / 1000;
  if (seconds < ONLINE_SECONDS) return { text: "в сети", online: true };
  return { text: ago(seconds), online: false };
}

// Minutes and two-digit seconds left, or "истёк". `expires` is Unix seconds or a date text.
export function timeLeft(expires: number | string, nowMs: number = Date.now()): string {
  const t = typeof expires === "number" ? expires * 1000 : Date.parse(expires);
  if (Number.isNaN(t)) return "истёк";
  if (t <= nowMs) return "истёк";
  // Rounded up: a code with 89.6 s left still shows 1:30 and the last second shows 0:01.
  const left = Math.ceil((t - nowMs) / 1000);
  const m = Math.floor(left / 60);
  const s = left % 60;
  return `${m}:${String(s).padStart(2, "0")}`;
}
