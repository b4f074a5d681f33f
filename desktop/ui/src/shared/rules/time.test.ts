import { describe, expect, it } from "vitest";
import { relativeTime, seenTime, timeLeft } from "./time";

const NOW = Date.parse("2026-03-10T12:00:00Z");
const iso = (secondsAgo: number) => new Date(NOW - secondsAgo * 1000).toISOString();

describe("relative time", () => {
  it.each([
    [0, "только что"],
    [59, "только что"],
    [60, "1 мин назад"],
    [59 * 60 + 59, "59 мин назад"],
    [3600, "1 ч назад"],
    [23 * 3600 + 3599, "23 ч назад"],
    [86400, "1 дн назад"],
    [10 * 86400 + 5, "10 дн назад"],
    [-3600, "только что"], // the future counts as now
  ])("%i seconds ago", (ago, text) => {
    expect(relativeTime(iso(ago), NOW)).toBe(text);
  });

  it.each([[""], [null], [undefined], ["not a date"]])("gives nothing for %s", (v) => {
    expect(relativeTime(v as string, NOW)).toBe("");
  });
});

describe("seen time", () => {
  const unix = (secondsAgo: number) => Math.floor(NOW / 1000) - secondsAgo;
  it.each([
    ["4 minutes ago, as Unix seconds", unix(240), "в сети", true],
    ["just under 5 minutes", unix(299), "в сети", true],
    ["5 minutes", unix(300), "5 мин назад", false],
    ["in the future", unix(-600), "в сети", true],
    ["hours, as a date text", iso(3 * 3600), "3 ч назад", false],
    ["days", unix(2 * 86400 + 10), "2 дн назад", false],
    ["never", undefined, "никогда", false],
    ["null", null, "никогда", false],
    ["unparsable text", "вчера", "—", false],
  ])("%s", (_, value, text, online) => {
    expect(seenTime(value as number | string | undefined, NOW)).toEqual({ text, online });
  });
});

describe("pairing time left", () => {
  const unixNow = NOW / 1000;
  it.each([
    [unixNow + 90, "1:30"],
    [unixNow + 600, "10:00"],
    [unixNow + 9, "0:09"],
    [unixNow + 89.6, "1:30"],
    [unixNow + 0.2, "0:01"],
    [unixNow, "истёк"],
    [unixNow - 1, "истёк"],
    [new Date(NOW + 61_000).toISOString(), "1:01"],
  ])("%s", (expires, text) => {
    expect(timeLeft(expires, NOW)).toBe(text);
  });
});
