// Memory facts as the overview and context screens show them.

export interface Fact {
  id: string;
  subject_id?: string;
  type?: string;
  subtype?: string;
  temperature?: string;
  scope?: string;
  confidence?: number;
  time?: string;
  content: string;
  verbatim?: string;
}

// The memory subject the screens ask about.
export const SUBJECT_ID = "user";

const TYPE_LABELS: Record<string, string> = {
  profile: "профиль",
  rules: "правило",
  state: "состояние",
  relations: "связи",
  events: "событие",
  tasks: "задача",
  intentions: "намерение",
  knowledge: "знание",
  threads: "тред",
};

export function typeLabel(type: string): string {
  return Object.prototype.hasOwnProperty.call(TYPE_LABELS, type) ? TYPE_LABELS[type] : type;
}

export function scopeLabel(scope: string | undefined): string | null {
  if (!scope) return null;
  if (scope === "work") return "рабочее";
  if (scope === "personal") return "личное";
  return scope;
}

export interface Tag {
  text: string;
  mono?: boolean;
}

export function factTags(f: Fact, subject: string = SUBJECT_ID): Tag[] {
  const tags: Tag[] = [{ text: typeLabel(f.type ?? "") }];
  const scope = scopeLabel(f.scope);
  if (scope) tags.push({ text: scope });
  if (f.subject_id && f.subject_id !== subject) tags.push({ text: f.subject_id });
  if (typeof f.confidence === "number") tags.push({ text: `увер. ${f.confidence.toFixed(2)}` });
  if (f.time) tags.push({ text: f.time.slice(0, 10), mono: true });
  return tags;
}

export interface Figures {
  facts: number;
  types: number;
  personal: number;
  work: number;
}

export function figures(facts: Fact[]): Figures {
  return {
    facts: facts.length,
    types: new Set(facts.map((f) => f.type)).size,
    personal: facts.filter((f) => f.scope === "personal").length,
    work: facts.filter((f) => f.scope === "work").length,
  };
}

export interface Chip {
  label: string;
  type: string | null;
}

export const CHIPS: Chip[] = [
  { label: "Все", type: null },
  { label: "Профиль", type: "profile" },
  { label: "Правила", type: "rules" },
  { label: "Знания", type: "knowledge" },
  { label: "Задачи", type: "tasks" },
  { label: "События", type: "events" },
];

export function filterByType(facts: Fact[], type: string | null): Fact[] {
  return type === null ? facts : facts.filter((f) => f.type === type);
}

export function nothingFound(type: string | null): string {
  return "Ничего не найдено" + (type === null ? "" : ` в разделе «${typeLabel(type)}»`) + ".";
}

// The arguments of the load: a search text narrows it to 50, else the whole memory up to 200.
export function resolveArgs(query: string, subject: string = SUBJECT_ID): Record<string, unknown> {
  const q = query.trim();
  return q ? { subject, query: q, limit: 50 } : { subject, limit: 200 };
}

// A memory the server does not let this device read: the sign-in is what gives it.
export const AUTH_TEXT = "Память не подключена — переподключите вход в настройках.";
export const MEMORY_FAILURES = { unauthorized: AUTH_TEXT, forbidden: AUTH_TEXT };

// The facts of a tool's answer: entries with an id.
export function asFacts(list: unknown[]): Fact[] {
  return list.filter((f): f is Fact => typeof f === "object" && f !== null && typeof (f as Fact).id === "string");
}
