import { describe, expect, it } from 'vitest';
import { needsAutoSync } from './autosync';
import type { Status } from '../client/status';

const st = (over: Partial<Status>, local = 1, remote = 2): Status => ({
  syncing: false,
  server: { reachable: true },
  folders: [{ projects: [{ id: 'a', sessionsLocal: 1, sessionsRemote: 1 }, { id: 'b', sessionsLocal: local, sessionsRemote: remote }] }],
  ...over,
});

describe('auto-sync test', () => {
  it.each([
    ['server has more chats', st({}), true],
    ['no status', null, false],
    ['already syncing', st({ syncing: true }), false],
    ['server unreachable', st({ server: { reachable: false } }), false],
    ['no server record', st({ server: undefined }), false],
    ['equal counts', st({}, 2, 2), false],
    ['device has more', st({}, 3, 2), false],
    ['folder without projects', st({ folders: [{ projects: null }] }), false],
  ])('%s', (_name, status, want) => {
    expect(needsAutoSync(status as Status | null)).toBe(want);
  });
});
