// The server's projects as a tree by folder: a project sits under the project whose folder is the
// longest one that contains its own.
import { lastElement, trimSlashes } from "../../../shared/rules/paths";

export interface ProjectView {
  project_id: string;
  name?: string;
  folder?: string;
  sessions?: number;
  updated_at?: string;
}

export interface TreeNode {
  project: ProjectView;
  folder: string; // trailing slashes removed
  depth: number;
  children: TreeNode[];
}

export interface Tree {
  roots: TreeNode[];
  noPath: ProjectView[]; // the group "Без пути"
}

export function displayName(p: ProjectView): string {
  const name = (p.name ?? "").trim();
  if (name) return name;
  const last = lastElement(p.folder ?? "");
  if (last) return last;
  return p.project_id.slice(0, 8);
}

const collator = new Intl.Collator(undefined);

function byName(a: ProjectView, b: ProjectView): number {
  return collator.compare(displayName(a), displayName(b));
}

export function buildTree(projects: ProjectView[]): Tree {
  const noPath: ProjectView[] = [];
  const nodes: TreeNode[] = [];
  for (const p of projects) {
    if (!(p.folder ?? "").trim()) noPath.push(p);
    else nodes.push({ project: p, folder: trimSlashes(p.folder!), depth: 0, children: [] });
  }
  // Shorter folders first, so a parent is always placed before anything under it.
  nodes.sort((a, b) => a.folder.length - b.folder.length);
  const byFolder = new Map<string, TreeNode>();
  const roots: TreeNode[] = [];
  for (const n of nodes) {
    let parent: TreeNode | undefined;
    // Walk the folder's ancestors from the longest: the first one that is a project is the parent.
    for (let i = n.folder.lastIndexOf("/"); i > 0 && !parent; i = n.folder.lastIndexOf("/", i - 1)) {
      parent = byFolder.get(n.folder.slice(0, i));
    }
    if (parent) parent.children.push(n);
    else roots.push(n);
    if (!byFolder.has(n.folder)) byFolder.set(n.folder, n);
  }
  const order = (list: TreeNode[], depth: number) => {
    list.sort((a, b) => byName(a.project, b.project));
    for (const n of list) {
      n.depth = depth;
      order(n.children, depth + 1);
    }
  };
  order(roots, 0);
  noPath.sort(byName);
  return { roots, noPath };
}

// A visible row of the tree: a project, or one of the rows that follow an expanded project.
export type Row<C> =
  | { kind: "project"; node: TreeNode }
  | { kind: "loading"; depth: number; pid: string }
  | { kind: "failed"; depth: number; pid: string }
  | { kind: "chat"; depth: number; pid: string; chat: C; archived: boolean };

export interface ChatState<C> {
  // undefined: not asked yet; "loading"; "failed"; or the list
  chats?: C[] | "loading" | "failed";
  archived?: C[];
}

// Flattens the expanded part of the tree into rows, in the order they are drawn, so a long tree
// can be drawn a window at a time.
export function visibleRows<C>(
  roots: TreeNode[],
  expanded: ReadonlySet<string>,
  chatsOf: (pid: string) => ChatState<C>,
  showArchive: boolean,
): Row<C>[] {
  const rows: Row<C>[] = [];
  const walk = (list: TreeNode[]) => {
    for (const node of list) {
      rows.push({ kind: "project", node });
      const pid = node.project.project_id;
      if (!expanded.has(pid)) continue;
      const st = chatsOf(pid);
      const depth = node.depth + 1;
      if (st.chats === "loading") rows.push({ kind: "loading", depth, pid });
      else if (st.chats === "failed") rows.push({ kind: "failed", depth, pid });
      walk(node.children);
      if (Array.isArray(st.chats)) {
        for (const chat of st.chats) rows.push({ kind: "chat", depth, pid, chat, archived: false });
      }
      if (showArchive) {
        for (const chat of st.archived ?? []) rows.push({ kind: "chat", depth, pid, chat, archived: true });
      }
    }
  };
  walk(roots);
  return rows;
}

// A folder just added on this device, in the list until the server lists a project there.
export function withAddedFolder(projects: ProjectView[], folder: string): ProjectView[] {
  const f = trimSlashes(folder);
  if (projects.some((p) => trimSlashes(p.folder ?? "") === f)) return projects;
  return [...projects, { project_id: "folder:" + f, name: lastElement(f), folder: f, sessions: 0 }];
}
