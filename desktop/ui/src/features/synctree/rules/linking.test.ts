import { describe, expect, it } from "vitest";
import { planLinks, type StoreProject } from "./linking";
import type { ProjectView } from "./tree";

describe("linking the server's projects on this device", () => {
  // Another computer (home /Users/anna) reported these folders; this one's home is /home/anna.
  const projects: ProjectView[] = [
    { project_id: "p-app", name: "app", folder: "/Users/anna/code/app", sessions: 3 },
    { project_id: "p-notes", name: "notes", folder: "/Users/anna/notes", sessions: 1 },
    { project_id: "p-mine", name: "mine", folder: "/Users/anna/mine", sessions: 2 },
    { project_id: "p-status", name: "status", folder: "/Users/anna/status", sessions: 2 },
  ];
  const here: StoreProject[] = [
    { project_id: "p-app", name: "app", linked: false, suggested_folder: "/home/anna/code/app" },
    { project_id: "p-notes", name: "notes", linked: false },
    { project_id: "p-mine", name: "mine", linked: true, folder: "/home/anna/mine" },
  ];

  it("links a project that has a folder here to that folder", () => {
    const plan = planLinks(projects, here, new Set(), new Set(["p-status"]));
    expect(plan.link).toEqual([{ project: projects[0], folder: "/home/anna/code/app" }]);
  });

  it("offers a folder for a project without one here and never links it to another computer's path", () => {
    const plan = planLinks(projects, here, new Set(), new Set(["p-status"]));
    expect(plan.elsewhere).toEqual(new Set(["p-notes"]));
    const folders = plan.link.map((l) => l.folder);
    for (const p of projects) expect(folders).not.toContain(p.folder);
  });

  it("leaves alone what is linked already, here or by the status", () => {
    const plan = planLinks(projects, here, new Set(["p-app"]), new Set(["p-status"]));
    expect(plan.link).toEqual([]);
    expect(plan.elsewhere).toEqual(new Set(["p-notes"]));
  });

  it("links nothing when the daemon knows no folder here at all", () => {
    const plan = planLinks(projects, [], new Set(), new Set());
    expect(plan.link).toEqual([]);
    expect(plan.elsewhere).toEqual(new Set(projects.map((p) => p.project_id)));
  });
});
