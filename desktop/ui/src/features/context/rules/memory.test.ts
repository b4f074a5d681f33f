import { describe, expect, it } from "vitest";
import { HostError } from "../../../shared/client/errors";
import { describeFailure, FAILURE_TEXT, TIMEOUT_TEXT } from "../../../shared/rules/failure";
import {
  factTags, figures, filterByType, nothingFound, resolveArgs, asFacts, AUTH_TEXT, MEMORY_FAILURES, type Fact,
} from "./memory";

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
  // The kind decides; the words (a "401" in a message of another kind) do not.
  it.each([
    [new HostError("unauthorized", "mcp: no credential accepted"), AUTH_TEXT],
    [new HostError("forbidden", "scope"), AUTH_TEXT],
    [new HostError("internal", "mcp 401: words only"), FAILURE_TEXT.internal],
    [new HostError("unreachable", "mcp: timed out", true), TIMEOUT_TEXT],
    ["a text without a kind", FAILURE_TEXT.internal],
  ])("%s", (e, text) => {
    expect(describeFailure(e, MEMORY_FAILURES).text).toBe(text);
  });
  it("keeps only entries with an id as facts", () => {
    expect(asFacts([{ id: "a", content: "x" }, { content: "no id" }, null, 3])).toEqual([{ id: "a", content: "x" }]);
  });
});
