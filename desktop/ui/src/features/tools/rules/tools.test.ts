import { describe, expect, it } from "vitest";
import { connectToken, cliCommand, indexConnections, isConnected, jsonConfig, readConnections, connectionKey, mcpEndpoint } from "./tools";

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
