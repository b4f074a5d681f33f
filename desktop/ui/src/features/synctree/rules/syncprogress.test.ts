import { describe, expect, it } from "vitest";
import { newlyArrived, overallProgress, pillText, projectProgress, leasedElsewhere } from "./syncprogress";

describe("project progress", () => {
  it.each([
    [3, 4, 75, "75% · 3 из 4", "75%"],
    [0, 0, null, "нет данных", "нет данных"],
    [2, -1, null, "нет связи", "нет связи"],
    [4, 4, 100, "готово", "100%"],
    [9, 4, 100, "готово", "100%"],
    [0, 7, 0, "0% · 0 из 7", "0%"],
    // rounding never claims completion, and halves go up
    [999, 1000, 99, "99% · 999 из 1000", "99%"],
    [1, 8, 13, "13% · 1 из 8", "13%"],
  ])("L=%i R=%i", (l, r, pct, label, pill) => {
    const p = projectProgress(l, r);
    expect(p).toEqual({ pct, label });
    expect(pillText(p)).toBe(pill);
  });
});

describe("overall progress", () => {
  const status = (projects: { id: string; sessionsLocal: number; sessionsRemote: number }[]) => ({
    folders: [{ path: "/a", projects: projects.slice(0, 1) }, { path: "/b", projects: projects.slice(1) }],
  });

  it("adds the counts of projects the server has chats for, across folders", () => {
    const s = status([
      { id: "a", sessionsLocal: 1, sessionsRemote: 2 },
      { id: "b", sessionsLocal: 5, sessionsRemote: 0 },
      { id: "c", sessionsLocal: 0, sessionsRemote: -1 },
      { id: "d", sessionsLocal: 2, sessionsRemote: 2 },
    ]);
    expect(overallProgress(s)).toEqual({ pct: 75, label: "75% · 3 из 4" });
  });

  it("counts a project of a nested folder once", () => {
    const nested = {
      folders: [
        { path: "/w", projects: [{ id: "outer", sessionsLocal: 2, sessionsRemote: 2 }, { id: "inner", sessionsLocal: 2, sessionsRemote: 2 }] },
        { path: "/w/inner", projects: [{ id: "inner", sessionsLocal: 2, sessionsRemote: 2 }] },
        { path: "/x", projects: [{ id: "x", sessionsLocal: 0, sessionsRemote: 4 }] },
      ],
    };
    expect(overallProgress(nested)).toEqual({ pct: 50, label: "50% · 4 из 8" });
  });

  it("is none without a project that has chats on the server", () => {
    expect(overallProgress(status([{ id: "b", sessionsLocal: 5, sessionsRemote: 0 }]))).toBeNull();
    expect(overallProgress(null)).toBeNull();
    expect(overallProgress({})).toBeNull();
  });
});

describe("new chats notice", () => {
  it("fires once, when a project's local count grows to complete", () => {
    const seen = new Map<string, number>();
    const st = (l: number, r: number) => ({ folders: [{ projects: [{ id: "p", sessionsLocal: l, sessionsRemote: r }] }] });
    expect(newlyArrived(st(3, 4), seen)).toEqual([]); // first sight is not growth
    expect(newlyArrived(st(3, 4), seen)).toEqual([]);
    expect(newlyArrived(st(4, 4), seen)).toEqual(["p"]);
    expect(newlyArrived(st(4, 4), seen)).toEqual([]);
  });

  it("ignores growth that leaves the project incomplete", () => {
    const seen = new Map([["p", 1]]);
    expect(newlyArrived({ folders: [{ projects: [{ id: "p", sessionsLocal: 2, sessionsRemote: 5 }] }] }, seen)).toEqual([]);
    expect(seen.get("p")).toBe(2);
  });
});

it("counts only chats leased by other devices", () => {
  const p = { id: "p", leasedChats: [{ sessionId: "1", byDevice: "me" }, { sessionId: "2", byDevice: "x" }, { sessionId: "3", byDevice: "y" }] };
  expect(leasedElsewhere(p, "me")).toBe(2);
  expect(leasedElsewhere({ id: "q" }, "me")).toBe(0);
});
