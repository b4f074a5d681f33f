// The sync tree's data: the server's projects and their chats (through the host), which of them
// this device has linked, and the daemon's folders and chat actions.
import type { KestHost } from '../../shared/client/host';
import type { DaemonClient } from '../../shared/client/daemon';
import type { StoreProject } from './rules/linking';
import type { ProjectView } from './rules/tree';
import type { ChatView } from './types';

const withId = <T extends object>(key: keyof T) => (v: unknown): v is T =>
  typeof v === 'object' && v !== null && typeof (v as T)[key] === 'string';

export function synctreeApi(host: KestHost, client: DaemonClient | null) {
  return {
    projects: async (): Promise<ProjectView[]> => (await host.listProjects()).filter(withId<ProjectView>('project_id')),
    linked: () => host.localProjectIds(),
    chats: async (pid: string): Promise<ChatView[]> => (await host.listChats(pid)).filter(withId<ChatView>('sid')),
    // This device's folders of the store's projects, as the daemon matches them.
    here: async (): Promise<StoreProject[]> => (client ? (await client.storeProjects()).filter(withId<StoreProject>('project_id')) : []),
    link: (p: ProjectView, folder: string) => host.linkProject(p.project_id, p.name ?? '', folder),
    chooseFolder: () => host.chooseFolder(),
    archive: async (pid: string, sid: string, action: 'archived' | 'deleted') => {
      if (client) await client.archiveChat(pid, sid, action);
    },
    restore: async (pid: string, sid: string) => {
      if (client) await client.restoreChat(pid, sid);
    },
  };
}
