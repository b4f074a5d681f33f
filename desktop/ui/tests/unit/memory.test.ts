import { describe, expect, it } from "vitest";
import {
  factTags, figures, filterByType, memoryErrorText, nothingFound, resolveArgs, sampleMemoryCall, asList, AUTH_TEXT, type Fact,
} from "../../src/rules/memory";
import { connectToken, cliCommand, indexConnections, isConnected, jsonConfig, readConnections, connectionKey, mcpEndpoint } from "../../src/rules/tools";
import { thisDeviceId, mayManage, deviceSubline } from "../../src/rules/devices";

const fact = (over: Partial<Fact>): Fact => ({ id: "f", content: "", ...over });

describe("fact card tags", () => {
  it("shows every tag in order when all is known", () => {
    const tags = factTags(
      fact({ type: "rules", scope: "work", subject_id: "other", confidence: 0.8, time: "2026-01-02T03:04:05Z" }),
      "self",
    );
    expect(tags).toEqual([
      { text: "правило" },
      { text: "рабочее" },
      { text: "other" },
      { text: "увер. 0.80" },
      { text: "2026-01-02", mono: true },
    ]);
  });

  it("leaves out what is absent or is the built-in subject, and keeps unknown values raw", () => {
    expect(factTags(fact({ type: "mood", scope: "family", subject_id: "self" }), "self")).toEqual([{ text: "mood" }, { text: "family" }]);
    expect(factTags(fact({ type: "profile", scope: "personal", confidence: 1 }), "self").map((t) => t.text)).toEqual(["профиль", "личное", "увер. 1.00"]);
    expect(factTags(fact({ type: "constructor" }), "self")[0].text).toBe("constructor");
  });
});

describe("figures and filters", () => {
  const facts = [
    fact({ type: "rules", scope: "work" }),
    fact({ type: "rules", scope: "personal" }),
    fact({ type: "profile", scope: "personal" }),
    fact({ type: "events" }),
  ];
  it("counts facts, distinct types and scopes", () => {
    expect(figures(facts)).toEqual({ facts: 4, types: 3, personal: 2, work: 1 });
    expect(figures([])).toEqual({ facts: 0, types: 0, personal: 0, work: 0 });
  });
  it("filters by exact type", () => {
    expect(filterByType(facts, "rules")).toHaveLength(2);
    expect(filterByType(facts, null)).toHaveLength(4);
    expect(filterByType(facts, "knowledge")).toHaveLength(0);
  });
  it.each([
    [null, "Ничего не найдено."],
    ["rules", "Ничего не найдено в разделе «правило»."],
    ["events", "Ничего не найдено в разделе «событие»."],
  ])("empty text for %s", (type, text) => {
    expect(nothingFound(type)).toBe(text);
  });
  it("asks for 50 with a search text and 200 without", () => {
    expect(resolveArgs("  кофе ", "s")).toEqual({ subject: "s", query: "кофе", limit: 50 });
    expect(resolveArgs("   ", "s")).toEqual({ subject: "s", limit: 200 });
  });
});

describe("memory failures", () => {
  it.each([
    ["mcp 401: no", AUTH_TEXT],
    ["mcp: ни одна креда не подошла (401). Переподключите вход.", AUTH_TEXT],
    [new Error("Request UNAUTHORIZED"), AUTH_TEXT],
    ["HTTP 403", AUTH_TEXT],
    ["Forbidden", AUTH_TEXT],
    ["mcp 500: boom", "mcp 500: boom"],
    [new Error("timeout"), "timeout"],
  ])("%s", (e, text) => {
    expect(memoryErrorText(e)).toBe(text);
  });
  it("reads a non-list result as empty", () => {
    expect(asList({ facts: [] })).toEqual([]);
    expect(asList(null)).toEqual([]);
    expect(asList([1])).toEqual([1]);
  });
});

describe("preview memory", () => {
  const facts = [fact({ id: "1", content: "Пьёт Кофе", verbatim: "" }), fact({ id: "2", content: "x", verbatim: "кофе без сахара" }), fact({ id: "3", content: "чай" })];
  it("filters resolve and search by the lower-cased query in content and verbatim, up to the limit", () => {
    expect(sampleMemoryCall(facts, "resolve", { query: "КОФЕ" }).map((f) => f.id)).toEqual(["1", "2"]);
    expect(sampleMemoryCall(facts, "search", { query: "кофе", limit: 1 }).map((f) => f.id)).toEqual(["1"]);
    expect(sampleMemoryCall(facts, "resolve", {})).toHaveLength(3);
    expect(sampleMemoryCall(facts, "edit", { id: "1" })).toEqual([]);
  });
});

describe("tools answer", () => {
  const entries = [
    { kind: "consumer", provider: "ai.anthropic.claude", status: "connected", token_ref: "tok" },
    { kind: "source", provider: "com.notion", status: "disconnected" },
  ];
  it.each([
    ["wrapped in one element", [{ connections: entries }], 2],
    ["as the entries themselves", [...entries, { note: "no kind" }], 2],
    ["one bare entry", [entries[0]], 1],
    ["not a list", { connections: entries }, 0],
  ])("reads the list %s", (_, answer, n) => {
    expect(readConnections(answer)).toHaveLength(n);
  });
  it("indexes by kind and provider and knows what is connected", () => {
    const index = indexConnections([...entries, { kind: "source" }]);
    expect(index.size).toBe(2);
    expect(isConnected(index.get(connectionKey("consumer", "ai.anthropic.claude")))).toBe(true);
    expect(isConnected(index.get(connectionKey("source", "com.notion")))).toBe(false);
    expect(isConnected(index.get(connectionKey("source", "com.google")))).toBe(false);
  });
  it("takes the connect answer's token", () => {
    expect(connectToken([{ token_ref: "abc" }, { token_ref: "zzz" }])).toBe("abc");
    expect(connectToken([{}])).toBeNull();
    expect(connectToken(null)).toBeNull();
  });
  it("writes the setup texts, with the placeholder when there is no token", () => {
    const url = mcpEndpoint("https://kest.example/");
    expect(url).toBe("https://kest.example/mcp");
    expect(cliCommand(url, "T1")).toBe('claude mcp add kest --transport http https://kest.example/mcp --header "Authorization: Bearer T1"');
    expect(cliCommand(url, null)).toContain('"Authorization: Bearer <токен-подключения>"');
    expect(JSON.parse(jsonConfig(url, null))).toEqual({
      mcpServers: { kest: { url, headers: { Authorization: "Bearer <токен-подключения>" } } },
    });
    expect(jsonConfig(url, "T1")).not.toContain("\n");
  });
});

describe("devices", () => {
  const rows = [
    { device_id: "d1", name: "mac-mini" },
    { device_id: "d2", name: "laptop" },
    { device_id: "d3", name: "laptop", status: "revoked" },
  ];
  it.each([
    ["by id", "d2", "mac-mini", "d2"],
    ["by the computer's name when no id matches", "zz", "laptop", "d2"],
    ["by a name in the status", "mac-mini", null, "d1"],
    ["not at all", "zz", "other", null],
    ["without anything to go by", undefined, undefined, null],
  ])("recognises this device %s", (_, statusDevice, computer, id) => {
    expect(thisDeviceId(rows, statusDevice, computer)).toBe(id);
  });
  it("lets a device manage unless the status says admin false", () => {
    expect(mayManage({})).toBe(true);
    expect(mayManage({ admin: true })).toBe(true);
    expect(mayManage({ admin: false })).toBe(false);
    expect(mayManage(null)).toBe(true);
  });
  it("writes the line under a device's name", () => {
    expect(deviceSubline({ device_id: "x", platform: "darwin", app_version: "0.1.21", last_project: "kest" })).toBe("darwin · Kest 0.1.21 · kest");
    expect(deviceSubline({ device_id: "x", platform: "linux" })).toBe("linux");
  });
});
