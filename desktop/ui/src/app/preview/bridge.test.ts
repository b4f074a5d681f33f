import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppStore } from '../../shared/store/index';
import { HostApi } from '../../shared/client/host';
import { DaemonClient } from '../../shared/client/daemon';
import type { Fact } from '../../features/context';
import { PREVIEW_FOLDER, PreviewBridge, sampleMemoryCall } from './bridge';
import { sampleStatus } from './samples';

const fact = (over: Partial<Fact>): Fact => ({ id: 'f', content: '', ...over });

describe('preview memory', () => {
  const facts = [fact({ id: '1', content: 'Пьёт Кофе', verbatim: '' }), fact({ id: '2', content: 'x', verbatim: 'кофе без сахара' }), fact({ id: '3', content: 'чай' })];
  it('filters resolve and search by the lower-cased query in content and verbatim, up to the limit', () => {
    expect(sampleMemoryCall(facts, 'resolve', { query: 'КОФЕ' }).map((f) => f.id)).toEqual(['1', '2']);
    expect(sampleMemoryCall(facts, 'search', { query: 'кофе', limit: 1 }).map((f) => f.id)).toEqual(['1']);
    expect(sampleMemoryCall(facts, 'resolve', {})).toHaveLength(3);
    expect(sampleMemoryCall(facts, 'edit', { id: '1' })).toEqual([]);
  });
});

describe('preview host', () => {
  it('chooses a sample folder, and the daemon shows it in the status once added', async () => {
    const host = new HostApi(new PreviewBridge());
    const folder = await host.chooseFolder();
    expect(folder).toBe(PREVIEW_FOLDER);
    const daemon = new DaemonClient((await host.getDaemon())!, host.fetch);
    await daemon.addFolder(folder!);
    const paths = ((await daemon.status()).folders ?? []).map((f) => f.path);
    expect(paths).toContain(PREVIEW_FOLDER);
  });

  it('signs out until the sample pairing, then has a daemon', async () => {
    const host = new HostApi(new PreviewBridge(false));
    expect([await host.isEnrolled(), await host.getDaemon()]).toEqual([false, null]);
    expect(await host.enrollDevice('K7QD-M2XP', '0')).toEqual({ ok: true });
    expect(await host.isEnrolled()).toBe(true);
  });
});

describe('the store on the preview host', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('boots on the sample data and simulates a sync', async () => {
    const store = new AppStore({ host: new HostApi(new PreviewBridge()) });
    await store.boot();
    expect(store.get()).toMatchObject({ booted: true, loggedIn: true, daemon: 'up', status: { ...sampleStatus, syncing: false } });
    const sync = store.syncNow();
    expect(store.get().syncing).toBe(true);
    await sync;
    await vi.advanceTimersByTimeAsync(900);
    await store.refresh();
    expect(store.get().syncing).toBe(false);
    await store.addFolder('/tmp/x');
    expect(store.get().error).toBeNull();
    expect(store.get().status?.folders?.map((f) => f.path)).toContain('/tmp/x');
    store.get().unsub?.();
  });
});
