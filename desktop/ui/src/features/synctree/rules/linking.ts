// Which server projects the sync tree links on this device, and to which folder. The folder comes
// from the daemon, which matches the store's projects to folders here (kest-sync's own rules:
// project marker, git remote and path in the repository, path under the home). A folder another
// computer reported is never used here: the homes of two computers differ.
import type { ProjectView } from "./tree";

// One project of the store as the daemon answers GET /v0/store/projects.
export interface StoreProject {
  project_id: string;
  name?: string;
  linked?: boolean;
  folder?: string; // where this device linked it
  suggested_folder?: string; // not linked: the folder here that the matching gives it
  devices?: { device_id: string; device_name?: string; folder?: string }[];
}

export interface LinkPlan {
  link: { project: ProjectView; folder: string }[];
  // Projects only other devices have: shown with an action to pick a folder for them here.
  elsewhere: Set<string>;
}

// The projects to link now, and the ones left for the user to place. Projects linked here or in
// the status need nothing.
export function planLinks(
  projects: ProjectView[],
  here: StoreProject[],
  linked: Set<string>,
  inStatus: Set<string>,
): LinkPlan {
  const byId = new Map(here.map((s) => [s.project_id, s]));
  const plan: LinkPlan = { link: [], elsewhere: new Set() };
  for (const p of projects) {
    if (linked.has(p.project_id) || inStatus.has(p.project_id)) continue;
    const s = byId.get(p.project_id);
    if (s?.linked) continue;
    const folder = (s?.suggested_folder ?? "").trim();
    if (folder) plan.link.push({ project: p, folder });
    else plan.elsewhere.add(p.project_id);
  }
  return plan;
}

// This device's folder of a project, when it has one: what its row shows under the name.
export function folderHere(p: ProjectView, here: StoreProject[], linkedFolders: Map<string, string>): string | undefined {
  const mine = linkedFolders.get(p.project_id);
  if (mine) return mine;
  const s = here.find((x) => x.project_id === p.project_id);
  return s?.folder || undefined;
}
