import { describe, expect, it } from 'vitest';
import { checkForUpdate, installUpdate } from './update';
import { FakeBridge } from '../../shared/client/fake';
import { HostApi } from '../../shared/client/host';

describe('update mechanism', () => {
  it.each([
    ['an update', { 'plugin:app|info': () => ({ version: '0.1.20' }), 'plugin:updater|check': () => ({ available: true, version: '0.1.21', notes: 'fixes' }) }, { available: true, version: '0.1.21', notes: 'fixes', current: '0.1.20' }],
    ['none', { 'plugin:app|info': () => ({ version: '0.1.20' }), 'plugin:updater|check': () => null }, { available: false, current: '0.1.20' }],
    ['a failing check and version', { 'plugin:updater|check': () => Promise.reject('offline') }, { available: false, current: '0.1.0' }],
  ])('check: %s', async (_n, handlers, want) => {
    expect(await checkForUpdate(new HostApi(new FakeBridge(handlers)))).toEqual(want);
  });

  it('installs with whole percentages from the shell progress, then relaunches', async () => {
    const bridge = new FakeBridge({
      'plugin:updater|check': () => ({ available: true, version: '0.2.0' }),
      'plugin:process|restart': () => null,
    });
    bridge.handlers['plugin:updater|download_and_install'] = () => {
      for (const downloaded of [100, 250, 999, 1000]) bridge.emit('updater://progress', { downloaded, total: 1000 });
      return true;
    };
    const seen: number[] = [];
    expect(await installUpdate(new HostApi(bridge), (p) => seen.push(p))).toBe(true);
    expect(seen).toEqual([0, 10, 25, 100, 100]);
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['plugin:updater|check', 'plugin:updater|download_and_install', 'plugin:process|restart']);
  });

  it('stops when there is nothing to install', async () => {
    const bridge = new FakeBridge({ 'plugin:updater|check': () => null });
    expect(await installUpdate(new HostApi(bridge), () => {})).toBe(false);
    expect(bridge.called('plugin:process|restart')).toBe(0);
  });
});
