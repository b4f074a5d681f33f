import { describe, expect, it } from "vitest";
import { buildTree, displayName, visibleRows, type ProjectView, type TreeNode } from "./tree";
import { shortenHome } from "../../../shared/rules/paths";

const p = (id: string, folder?: string, name?: string): ProjectView => ({ project_id: id, folder, name, sessions: 1 });

// "name(child, child)" for a quick look at the whole shape
function shape(nodes: TreeNode[]): string {
  return nodes
    .map((n) => displayName(n.project) + (n.children.length ? `(${shape(n.children)})` : ""))
    .join(", ");
}

describe("tree building", () => {
  it("nests by folder under the longest containing project and sorts every level by name", () => {
    const t = buildTree([
      p("1", "/home/u/work/app/web", "web"),
      p("2", "/home/u/work/", "work"),
      p("3", "/home/u/work/app", "app"),
      p("4", "/home/u/zeta"),
      p("5", "/home/u/work/app/api", "api"),
      p("6", "/home/u/alpha"),
      p("7", "/home/u/work/docs", " docs "),
    ]);
    expect(shape(t.roots)).toBe("alpha, work(app(api, web), docs), zeta");
    expect(t.roots[1].children[0].children[0].depth).toBe(2);
  });

  it("needs a whole path element: a folder that merely starts with another's text is not inside it", () => {
    const t = buildTree([p("1", "/src/app"), p("2", "/src/app-old"), p("3", "/src/app/x")]);
    expect(shape(t.roots)).toBe("app(x), app-old");
  });

  it("puts projects without a folder into the group without a path, sorted", () => {
    const t = buildTree([p("bbbbbbbbbb"), p("2", "  ", "Зеркало"), p("3", "/a"), p("aaaaaaaaaa", "", "")]);
    expect(t.noPath.map(displayName)).toEqual(["aaaaaaaa", "bbbbbbbb", "Зеркало"]);
    expect(shape(t.roots)).toBe("a");
  });

  it.each([
    [p("0123456789", "/x/y/", "  Name "), "Name"],
    [p("0123456789", "/x/y/", " "), "y"],
    [p("0123456789", undefined, undefined), "01234567"],
  ])("display name of %o", (proj, name) => {
    expect(displayName(proj)).toBe(name);
  });
});

describe("visible rows", () => {
  const t = buildTree([p("a", "/a"), p("b", "/a/b"), p("c", "/c")]);
  const chats: Record<string, { chats?: string[] | "loading" | "failed"; archived?: string[] }> = {
    a: { chats: ["a1", "a2"], archived: ["a0"] },
    b: { chats: "loading" },
    c: { chats: "failed" },
  };
  const rowsOf = (expanded: string[], archive: boolean) =>
    visibleRows(t.roots, new Set(expanded), (pid) => chats[pid] ?? {}, archive).map((r) =>
      r.kind === "project" ? r.node.project.project_id : r.kind === "chat" ? `${r.chat}${r.archived ? "*" : ""}@${r.depth}` : `${r.kind}:${r.pid}`,
    );

  it("shows children before chats, and archived chats only with the archive switch on", () => {
    expect(rowsOf([], false)).toEqual(["a", "c"]);
    expect(rowsOf(["a"], false)).toEqual(["a", "b", "a1@1", "a2@1", "c"]);
    expect(rowsOf(["a", "b", "c"], true)).toEqual(["a", "b", "loading:b", "a1@1", "a2@1", "a0*@1", "c", "failed:c"]);
  });
});

describe("home shortening", () => {
  it.each([
    ["/home/alice/code/kest", "~/code/kest"],
    ["/Users/bob/Projects", "~/Projects"],
    ["/Users/bob", "~"],
    ["/home/", "/home/"],
    ["/srv/home/alice/x", "/srv/home/alice/x"],
    ["/homework/alice", "/homework/alice"],
  ])("%s", (folder, shown) => {
    expect(shortenHome(folder)).toBe(shown);
  });
});
