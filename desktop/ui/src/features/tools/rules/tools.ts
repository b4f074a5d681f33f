// The tools screen: the tiles, reading the connection list, and the setup texts for an assistant.

export type Kind = "source" | "consumer";

export interface Tile {
  kind: Kind;
  name: string;
  subtitle: string;
  mark: string;
  color: string;
  provider: string;
}

export const TILES: Tile[] = [
  { kind: "source", name: "Notion", subtitle: "Заметки и базы", mark: "N", color: "#8E8E99", provider: "com.notion" },
  { kind: "source", name: "Google", subtitle: "Почта, Диск, Календарь", mark: "G", color: "#4285F4", provider: "com.google" },
  { kind: "source", name: "Мессенджеры", subtitle: "WhatsApp, Telegram (Pleex)", mark: "P", color: "#25D366", provider: "io.pleex" },
  { kind: "source", name: "Продукты Tamsa", subtitle: "Почта, Диск, Календарь Tamsa", mark: "T", color: "#7C3AED", provider: "id.tamsa" },
  { kind: "consumer", name: "Claude", subtitle: "Anthropic", mark: "C", color: "#D97757", provider: "ai.anthropic.claude" },
  { kind: "consumer", name: "ChatGPT", subtitle: "OpenAI", mark: "O", color: "#10A37F", provider: "com.openai.chatgpt" },
  { kind: "consumer", name: "Gemini", subtitle: "Google", mark: "G", color: "#4285F4", provider: "ai.google.gemini" },
  { kind: "consumer", name: "Kimi", subtitle: "Moonshot", mark: "K", color: "#5A5AF0", provider: "ai.moonshot.kimi" },
  { kind: "consumer", name: "Cursor", subtitle: "Anysphere", mark: "Cu", color: "#6E6E7A", provider: "com.cursor" },
];

export interface Connection {
  kind?: string;
  provider?: string;
  status?: string;
  token_ref?: string;
  [k: string]: unknown;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// The answer is either one element holding the list under "connections", or the entries themselves.
export function readConnections(answer: unknown): Connection[] {
  const list = Array.isArray(answer) ? answer : [];
  if (list.length === 1 && isObject(list[0]) && Array.isArray(list[0].connections)) {
    return list[0].connections.filter(isObject) as Connection[];
  }
  return list.filter((e) => isObject(e) && "kind" in e) as Connection[];
}

export function connectionKey(kind: string, provider: string): string {
  return `${kind}\u0000${provider}`;
}

export function indexConnections(entries: Connection[]): Map<string, Connection> {
  const index = new Map<string, Connection>();
  for (const e of entries) {
    if (typeof e.kind === "string" && e.kind && typeof e.provider === "string" && e.provider) {
      index.set(connectionKey(e.kind, e.provider), e);
    }
  }
  return index;
}

export function isConnected(e: Connection | undefined): boolean {
  return e?.status === "connected";
}

// The token of a fresh connection: "token_ref" of the first element of the connect answer.
export function connectToken(answer: unknown): string | null {
  const first = Array.isArray(answer) ? answer[0] : undefined;
  const t = isObject(first) ? first.token_ref : undefined;
  return typeof t === "string" && t ? t : null;
}

export const TOKEN_PLACEHOLDER = "<токен-подключения>";

export function mcpEndpoint(serverBase: string): string {
  return serverBase.replace(/\/+$/, "") + "/mcp";
}

export function cliCommand(endpoint: string, token: string | null): string {
  return `claude mcp add kest --transport http ${endpoint} --header "Authorization: Bearer ${token ?? TOKEN_PLACEHOLDER}"`;
}

export function jsonConfig(endpoint: string, token: string | null): string {
  return JSON.stringify({
    mcpServers: { kest: { url: endpoint, headers: { Authorization: `Bearer ${token ?? TOKEN_PLACEHOLDER}` } } },
  });
}
