// Sync progress of one project and of the whole device, from chat counts in the daemon's status.

export interface Progress {
  // null when there is no percentage to show (no server, or nothing on it)
  pct: number | null;
  label: string;
}

export function projectProgress(local: number, remote: number): Progress {
  if (remote < 0) return { pct: null, label: "нет связи" };
  if (remote === 0) return { pct: null, label: "нет данных" };
  if (local >= remote) return { pct: 100, label: "готово" };
  const pct = Math.min(99, Math.max(0, Math.round((local * 100) / remote)));
  return { pct, label: `${pct}% · ${local} из ${remote}` };
}

// The pill shows the percentage when there is one, else the label.
export function pillText(p: Progress): string {
  return p.pct === null ? p.label : `${p.pct}%`;
}

export interface StatusProject {
  id: string;
  sessionsLocal?: number;
  sessionsRemote?: number;
  state?: string;
  leasedChats?: unknown[]; // {sessionId, byDevice}
}

export interface StatusLike {
  device?: string;
  syncing?: boolean;
  admin?: boolean;
  daemon?: { healthy?: boolean };
  server?: { reachable?: boolean };
  folders?: { path?: string; projects?: StatusProject[] | null }[] | null;
}

// Each project once: a project in a nested folder is listed under the outer folder too.
export function statusProjects(status: StatusLike | null | undefined): StatusProject[] {
  const out: StatusProject[] = [];
  const seen = new Set<string>();
  for (const f of status?.folders ?? [])
    for (const p of f.projects ?? []) {
      if (seen.has(p.id)) continue;
      seen.add(p.id);
      out.push(p);
    }
  return out;
}

// Projects the server holds chats for count; the rest would only pull the figure towards zero.
export function overallProgress(status: StatusLike | null | undefined): Progress | null {
  let local = 0;
  let remote = 0;
  let any = false;
  for (const p of statusProjects(status)) {
    const r = p.sessionsRemote ?? 0;
    if (r <= 0) continue;
    any = true;
    local += p.sessionsLocal ?? 0;
    remote += r;
  }
  return any ? projectProgress(local, remote) : null;
}

// Chats of a project held by devices other than this one.
export function leasedElsewhere(p: StatusProject, thisDevice: string | undefined): number {
  return (p.leasedChats ?? []).filter((c) => {
    const by = (c as { byDevice?: unknown } | null)?.byDevice;
    return typeof by === 'string' && by !== thisDevice;
  }).length;
}

// Projects whose local count grew since the last status and are now complete: the moment new
// chats arrived on this device. `seen` is updated in place with the new counts.
export function newlyArrived(status: StatusLike | null | undefined, seen: Map<string, number>): string[] {
  const arrived: string[] = [];
  for (const p of statusProjects(status)) {
    const local = p.sessionsLocal ?? 0;
    const before = seen.get(p.id);
    if (before !== undefined && local > before &&
        projectProgress(local, p.sessionsRemote ?? 0).label === "готово") {
      arrived.push(p.id);
    }
    seen.set(p.id, local);
  }
  return arrived;
}
