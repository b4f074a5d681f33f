import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppStore, POLL_MS } from './store';
import type { Status } from '../client/status';
import { FakeNet, fakeHost, settle, type HostSetup } from '../client/fakes';

const healthy = (over: Partial<Status> = {}): Status => ({
  daemon: { healthy: true },
  device: 'laptop',
  syncing: false,
  server: { reachable: true },
  folders: [{ projects: [{ id: 'p1', sessionsLocal: 2, sessionsRemote: 2 }] }],
  ...over,
});

function setup(h: HostSetup, net = new FakeNet()) {
  const { bridge, host } = fakeHost(h);
  let t = 0;
  const store = new AppStore({ host, fetch: net.fetch, now: () => t });
  return { bridge, store, net, advance: (ms: number) => (t += ms) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('connect', () => {
  it('shows the sign-in screen on a first start and never calls the daemon', async () => {
    const { bridge, store, net } = setup({ mcpCred: false, enrolled: false, daemonFile: { port: 1, token: 't' } });
    await store.boot();
    const s = store.get();
    expect([s.booted, s.loggedIn, s.status]).toEqual([true, false, null]);
    expect(bridge.called('get_daemon') + bridge.called('ensure_daemon')).toBe(0);
    expect(net.requests).toEqual([]);
  });

  it('asks the host to start the daemon when an enrolled device has no daemon file', async () => {
    const net = new FakeNet();
    net.add(5001, healthy());
    const { bridge, store } = setup({ enrolled: true, daemonFile: null, ensure: () => ({ port: 5001, token: 'tok5001' }), name: 'Anna laptop' }, net);
    await store.boot();
    await settle();
    const s = store.get();
    expect(s.loggedIn).toBe(true);
    expect(s.status?.device).toBe('laptop');
    expect(s.deviceName).toBe('Anna laptop');
    expect(s.client?.base).toBe('http://127.0.0.1:5001');
    expect(bridge.called('ensure_daemon')).toBe(1);
    expect(bridge.called('ensure_hooks')).toBe(1);
    expect(bridge.called('clear_mcp_token')).toBe(1);
    s.unsub?.();
  });

  it('shows the placeholder and does not poll when no daemon can be had', async () => {
    const net = new FakeNet();
    const { bridge, store } = setup({ mcpCred: true, enrolled: false, daemonFile: null, name: 'box' }, net);
    await store.boot();
    const s = store.get();
    expect(s.loggedIn).toBe(true);
    expect(s.status?.device).toBe('box');
    expect(s.status?.daemon?.healthy).toBe(false);
    expect(s.status?.folders).toEqual([]);
    expect(s.status?.loggedIn).toBe(false);
    // only enrolled devices ask the host to start one
    expect(bridge.called('ensure_daemon')).toBe(0);
    expect(bridge.called('clear_mcp_token')).toBe(0);
    await vi.advanceTimersByTimeAsync(POLL_MS * 2);
    expect(net.requests).toEqual([]);
    expect(s.unsub).toBeNull();
    // nor does the page's own "start Kest"
    expect(await store.startDaemon()).toBe(false);
    expect(bridge.called('ensure_daemon')).toBe(0);
    expect(store.get().enrolled).toBe(false);
  });

  it('an enrolled device whose daemon would not start keeps asking, and moves to it once the host has one', async () => {
    const net = new FakeNet();
    net.add(5010, healthy());
    let started: { port: number; token: string } | null = null;
    const { bridge, store } = setup({ enrolled: true, daemonFile: null, ensure: () => started, name: 'box' }, net);
    await store.boot();
    await settle();
    expect([store.get().daemon, store.get().client, store.get().enrolled]).toEqual(['absent', null, true]);
    expect(bridge.called('ensure_daemon')).toBe(1);
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(bridge.called('ensure_daemon')).toBe(2);
    expect(store.get().daemon).toBe('absent');

    // The page's own "start Kest" asks at once.
    started = { port: 5010, token: 'tok5010' };
    expect(await store.startDaemon()).toBe(true);
    const s = store.get();
    expect([s.daemon, s.client?.base, s.status?.device]).toEqual(['up', 'http://127.0.0.1:5010', 'laptop']);
    expect(bridge.called('ensure_hooks')).toBe(1);
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(bridge.called('ensure_daemon')).toBe(3);
    expect(net.to('/v0/status').length).toBeGreaterThanOrEqual(2);
    s.unsub?.();
  });

  it('starts a sync of all projects when the server has more chats', async () => {
    const net = new FakeNet();
    net.add(5002, healthy({ folders: [{ projects: [{ id: 'p1', sessionsLocal: 1, sessionsRemote: 3 }] }] }));
    const { store } = setup({ enrolled: true, daemonFile: { port: 5002, token: 'tok5002' } }, net);
    await store.boot();
    await settle();
    expect(net.to('/v0/sync').map((r) => r.body)).toEqual(['{}']);
    store.get().unsub?.();
  });
});

describe('polling', () => {
  it('refreshes every 6 seconds and moves to the daemon the host starts after a stop', async () => {
    const net = new FakeNet();
    const first = net.add(5003, healthy());
    let next = { port: 5003, token: 'tok5003' };
    const { bridge, store } = setup({ enrolled: true, daemonFile: next, ensure: () => next }, net);
    await store.boot();
    await settle();
    expect(net.to('/v0/status')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(net.to('/v0/status')).toHaveLength(2);

    first.up = false;
    net.add(5004, healthy({ device: 'after restart', folders: [{ projects: [{ id: 'p', sessionsLocal: 0, sessionsRemote: 1 }] }] }));
    next = { port: 5004, token: 'tok5004' };
    await vi.advanceTimersByTimeAsync(POLL_MS);
    const s = store.get();
    expect(bridge.called('ensure_daemon')).toBe(1);
    expect(s.client?.base).toBe('http://127.0.0.1:5004');
    expect(s.error).toBeNull();
    expect(s.status?.device).toBe('after restart');
    // the auto-sync test runs again on the new daemon
    expect(net.to('/v0/sync').map((r) => new URL(r.url).port)).toEqual(['5004']);

    s.unsub?.();
    await vi.advanceTimersByTimeAsync(1000); // the auto-sync's own early refresh
    const polled = net.to('/v0/status').length;
    await vi.advanceTimersByTimeAsync(POLL_MS * 3);
    expect(net.to('/v0/status')).toHaveLength(polled);
  });

  it('keeps only the device when a refresh fails: nothing else the daemon said is known now', async () => {
    const net = new FakeNet();
    const d = net.add(5005, healthy());
    const { store } = setup({ mcpCred: true, enrolled: false, daemonFile: { port: 5005, token: 'tok5005' } }, net);
    await store.boot();
    await settle();
    d.token = 'rotated';
    await store.refresh();
    const s = store.get();
    expect(s.status?.device).toBe('laptop');
    expect(s.status?.daemon?.healthy).toBe(false);
    expect(s.status?.server).toEqual({ url: '', reachable: false });
    expect(s.status?.folders).toEqual([]);
    expect(s.daemon).toBe('absent');
    expect(s.error).toBe('bad token');
    expect(s.loading).toBe(false);
    s.unsub?.();
  });

  it('stops on logout and keeps the device enrolled', async () => {
    const net = new FakeNet();
    net.add(5006, healthy());
    const { bridge, store } = setup({ enrolled: true, daemonFile: { port: 5006, token: 'tok5006' } }, net);
    await store.boot();
    await settle();
    store.logout();
    const polled = net.to('/v0/status').length;
    await vi.advanceTimersByTimeAsync(POLL_MS * 3);
    expect(net.to('/v0/status')).toHaveLength(polled);
    const s = store.get();
    expect([s.loggedIn, s.status, s.unsub]).toEqual([false, null, null]);
    expect(bridge.called('clear_mcp_token')).toBe(2);
  });
});

describe('manual sync', () => {
  it.each([
    ['failure within 3 s is shown', 1000, 'sync busy'],
    ['failure after 3 s is dropped', 3500, null],
  ])('%s', async (_name, after, want) => {
    const net = new FakeNet();
    const d = net.add(5007, healthy());
    const h = setup({ mcpCred: true, daemonFile: { port: 5007, token: 'tok5007' } }, net);
    await h.store.boot();
    await settle();
    h.store.get().unsub?.();
    d.syncAnswer = () =>
      new Promise((resolve) =>
        setTimeout(() => {
          h.advance(after);
          resolve({ status: 409, body: JSON.stringify({ error: { code: 'conflict', message: 'sync busy' } }) });
        }, after),
      );
    const run = h.store.syncNow('p1');
    expect(h.store.get().syncing).toBe(true);
    expect(net.to('/v0/sync').at(-1)?.body).toBe('{"projectId":"p1"}');
    await vi.advanceTimersByTimeAsync(after);
    await run;
    expect(h.store.get().error).toBe(want);
    expect([h.store.get().syncing, h.store.get().asked]).toEqual([false, false]);
  });

  it("marks only the page's own sync as asked for: the daemon's runs seen in the status are not", async () => {
    const net = new FakeNet();
    const d = net.add(5011, healthy({ syncing: true }));
    const h = setup({ mcpCred: true, daemonFile: { port: 5011, token: 'tok5011' } }, net);
    await h.store.boot();
    await settle();
    expect([h.store.get().syncing, h.store.get().asked]).toEqual([true, false]);
    d.status = healthy();
    const run = h.store.syncNow();
    expect(h.store.get().asked).toBe(true);
    await run;
    expect([h.store.get().syncing, h.store.get().asked]).toEqual([false, false]);
    h.store.get().unsub?.();
  });

  it('refreshes after 800 ms without waiting for the sync to answer', async () => {
    const net = new FakeNet();
    const d = net.add(5008, healthy());
    const h = setup({ mcpCred: true, daemonFile: { port: 5008, token: 'tok5008' } }, net);
    await h.store.boot();
    await settle();
    h.store.get().unsub?.();
    d.syncAnswer = () => new Promise(() => {});
    const before = net.to('/v0/status').length;
    d.status = healthy({ syncing: true });
    void h.store.syncNow();
    await vi.advanceTimersByTimeAsync(799);
    expect(net.to('/v0/status')).toHaveLength(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(net.to('/v0/status')).toHaveLength(before + 1);
    expect(h.store.get().syncing).toBe(true);
  });
});

describe('login by health', () => {
  it.each([
    [true, true],
    [false, false],
  ])('daemon says loggedIn=%s', async (daemonLoggedIn, want) => {
    const net = new FakeNet();
    net.add(5009, healthy({ loggedIn: daemonLoggedIn }));
    const h = setup({ mcpCred: true, daemonFile: { port: 5009, token: 'tok5009' } }, net);
    await h.store.boot();
    await settle();
    h.store.get().unsub?.();
    h.store.logout();
    await h.store.login();
    expect(h.store.get().loggedIn).toBe(want);
    expect(net.to('/v0/health')[0].headers.Authorization).toBeUndefined();
  });
});
