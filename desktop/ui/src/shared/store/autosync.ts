import type { Status } from '../client/status';

// True when this device lacks chats that the server has, and nothing is syncing already.
export function needsAutoSync(status: Status | null | undefined): boolean {
  if (!status || status.syncing) return false;
  if (!status.server || status.server.reachable !== true) return false;
  for (const folder of status.folders || []) {
    for (const p of folder.projects || []) {
      if ((Number(p.sessionsRemote) || 0) > (Number(p.sessionsLocal) || 0)) return true;
    }
  }
  return false;
}
