import type { AppStore } from '../shared/store/index';

declare global {
  interface Window {
    kestSelfTest?: () => Promise<void>;
    kestLoadedAt?: number;
    webkit?: { messageHandlers?: Record<string, { postMessage(v: unknown): unknown }> };
  }
}

const settle = (p: Promise<unknown>) =>
  p.then(
    (ok) => ({ ok }),
    (err) => ({ err: typeof err === 'string' ? err : String(err && err.message ? err.message : err) }),
  );

// The window test's probe: a few calls through the bridge and how long the page took to show.
export function installSelfTest(store: AppStore): void {
  window.kestSelfTest = async () => {
    const bridge = window.kest!;
    const nav = performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming | undefined;
    const results = {
      get_daemon: await settle(bridge.invoke('get_daemon', {})),
      unknown: await settle(bridge.invoke('no_such_command', {})),
      bad_args: await settle(bridge.invoke('list_chats', { pid: 5 })),
      local_project_ids: await settle(bridge.invoke('local_project_ids', {})),
      title: document.title,
      booted: store.get().booted,
      load_ms: Math.round(nav ? nav.loadEventEnd || performance.now() : performance.now()),
    };
    window.webkit?.messageHandlers?.selftest?.postMessage(JSON.stringify(results));
  };
}
