import type { Status } from '../daemon/types';

// Built-in data shown in preview mode (a plain browser) and as the placeholder status.
export const sampleStatus: Status = {
  device: 'MacBook-Pro-Anna',
  admin: false,
  loggedIn: true,
  syncing: false,
  daemon: { healthy: true, pid: 4242, port: 47600 },
  server: { url: 'https://sync.kest.dev', reachable: true },
  folders: [
    {
      path: '/Users/anna/code/kest-app',
      projects: [
        { id: 'p-7c3aed01', name: 'kest-app', sessionsLocal: 14, sessionsRemote: 14, state: 'synced', leasedChats: [] },
        { id: 'p-a855f702', name: 'kest-docs', sessionsLocal: 3, sessionsRemote: 3, state: 'synced', leasedChats: [] },
      ],
    },
    {
      path: '/Users/anna/code/landing',
      projects: [
        { id: 'p-ec489903', name: 'landing', sessionsLocal: 6, sessionsRemote: 6, state: 'synced', leasedChats: [] },
      ],
    },
  ],
};

export const sampleDevices = [
  { id: 'dev-01', name: 'MacBook-Pro-Anna', platform: 'darwin', lastSeen: '2026-12-16T09:12:00Z' },
  { id: 'dev-02', name: 'workstation', platform: 'linux', lastSeen: '2026-12-15T18:40:00Z' },
];

export const samplePairing = { code: 'K7QD-M2XP', expires: '2026-12-16T09:22:00Z' };

export const sampleProjects = [
  { id: 'p-7c3aed01', name: 'kest-app', chats: 14 },
  { id: 'p-a855f702', name: 'kest-docs', chats: 3 },
  { id: 'p-ec489903', name: 'landing', chats: 6 },
];

export const sampleFacts = [
  { id: 'f-1', content: 'Проект kest-app собирается через CMake и Ninja.', tags: ['build'] },
  { id: 'f-2', content: 'Анна предпочитает короткие коммиты с понятными сообщениями.', tags: ['style'] },
];

// The status used when no daemon can be reached.
export function placeholderStatus(deviceName: string | null): Status {
  return {
    ...sampleStatus,
    device: deviceName || '',
    admin: false,
    daemon: { healthy: false },
    server: { url: '', reachable: false },
    folders: [],
    loggedIn: false,
  };
}
