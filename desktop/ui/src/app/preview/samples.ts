// Sample contents of every screen in preview mode (a plain browser, no shell).
import type { Fact } from '../../features/context';
import type { DeviceRow } from '../../features/devices';
import type { ChatView, ProjectView } from '../../features/synctree';
import type { Status } from '../../shared/client/status';

const day = 86_400_000;
const iso = (msAgo: number) => new Date(Date.now() - msAgo).toISOString();

export const previewFacts: Fact[] = [
  { id: 'f-01', subject_id: 'user', type: 'profile', scope: 'personal', confidence: 0.95, time: iso(2 * day), content: 'Анна — ведущий разработчик, живёт в Лиссабоне.', verbatim: '' },
  { id: 'f-02', subject_id: 'user', type: 'rules', scope: 'work', confidence: 0.9, time: iso(3 * day), content: 'Коммиты короткие, сообщения по-английски, без эмодзи.', verbatim: 'пиши коммиты коротко и по-английски' },
  { id: 'f-03', subject_id: 'user', type: 'knowledge', scope: 'work', confidence: 0.8, time: iso(5 * day), content: 'kest-app собирается через CMake и Ninja; тесты — GoogleTest.', verbatim: '' },
  { id: 'f-04', subject_id: 'user', type: 'tasks', scope: 'work', confidence: 0.7, time: iso(1 * day), content: 'Дописать экран устройств до пятницы.', verbatim: '' },
  { id: 'f-05', subject_id: 'user', type: 'events', scope: 'personal', confidence: 0.6, time: iso(8 * day), content: 'Отпуск с 20 по 27 декабря.', verbatim: '' },
  { id: 'f-06', subject_id: 'team', type: 'relations', scope: 'work', confidence: 0.85, time: iso(12 * day), content: 'Марк отвечает за сервер синхронизации.', verbatim: '' },
  { id: 'f-07', subject_id: 'user', type: 'profile', scope: 'personal', confidence: 0.9, time: iso(20 * day), content: 'Предпочитает тёмную тему в редакторе.', verbatim: 'ставлю тёмную тему везде' },
];

export const previewConnections = [
  { connections: [
    { kind: 'source', provider: 'com.notion', status: 'connected' },
    { kind: 'consumer', provider: 'ai.anthropic.claude', status: 'connected', token_ref: 'kc_live_7f3a9b2c41d8' },
  ] },
];

export const previewProjects: ProjectView[] = [
  { project_id: 'p-7c3aed01', name: 'kest-app', folder: '/Users/anna/code/kest-app', sessions: 14, updated_at: iso(3_600_000) },
  { project_id: 'p-a855f702', name: 'kest-docs', folder: '/Users/anna/code/kest-app/docs', sessions: 3, updated_at: iso(day) },
  { project_id: 'p-ec489903', name: 'landing', folder: '/Users/anna/code/landing', sessions: 6, updated_at: iso(2 * day) },
  { project_id: 'p-0b5e11aa', name: 'scratch', folder: '/Users/anna/tmp/scratch', sessions: 2, updated_at: iso(9 * day) },
  { project_id: 'p-e4d2c0ff', name: '', folder: '', sessions: 1, updated_at: iso(30 * day) },
];

export const previewLinked = ['p-7c3aed01', 'p-a855f702', 'p-ec489903', 'p-0b5e11aa'];

export function previewChats(pid: string): ChatView[] {
  const n = previewProjects.find((p) => p.project_id === pid)?.sessions ?? 0;
  const titles = ['Экран устройств и код привязки', 'Починить гонку в lease', 'Кольцо прогресса', 'Тёмная тема', 'Ревью синхронизации', 'Обновление по minisign'];
  return Array.from({ length: Math.min(n, 6) }, (_, i) => ({
    sid: `${pid.slice(2)}-${String(i).padStart(4, '0')}-4e2a-9c1d`,
    title: titles[i % titles.length],
    held: i === 0,
    ...(i === 0 ? { byDevice: 'dev-02', deviceName: 'workstation' } : {}),
    updatedAt: iso(i * 3 * 3_600_000 + 120_000),
  }));
}

const unix = (msAgo: number) => Math.floor((Date.now() - msAgo) / 1000);

export function previewDevices(): DeviceRow[] {
  return [
    { device_id: 'dev-01', name: 'MacBook-Pro-Anna', platform: 'darwin', app_version: '0.1.21', last_project: 'kest-app', status: 'active', last_seen: unix(30_000) },
    { device_id: 'dev-02', name: 'workstation', platform: 'linux', app_version: '0.1.20', last_project: 'landing', status: 'active', last_seen: unix(3 * 3_600_000) },
    { device_id: 'dev-03', name: 'old-imac', platform: 'darwin', status: 'revoked', last_seen: unix(40 * day) },
  ];
}

export function previewPairing() {
  return { code: 'K7QD-M2XP.3f9a1c0e5b7d2a4c6e8f0a1b3c5d7e9f3f9a1c0e5b7d2a4c6e8f0a1b3c5d7e9f', expires: Math.floor(Date.now() / 1000) + 600 };
}

// This device's daemon status.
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
