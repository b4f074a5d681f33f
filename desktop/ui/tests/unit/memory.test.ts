import { describe, expect, it } from "vitest";
import {
  factTags, figures, filterByType, memoryErrorText, nothingFound, resolveArgs, sampleMemoryCall, asList, AUTH_TEXT, type Fact,
} from "../../src/rules/memory";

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
