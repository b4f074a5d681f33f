import { h, render } from 'preact';
import { AppStore } from '../shared/store/index';
import { HostApi } from '../shared/client/host';
import { App } from './App';
import { PreviewBridge } from './preview/bridge';

interface ReplyHandler {
  postMessage(v: unknown): Promise<unknown>;
}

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

// The window's smallest size (the host's geometry hints): every screen must read at it.
export const MIN_WINDOW = [900, 580] as const;
export const SHOT_SCREENS = ['overview', 'context', 'tools', 'vscode', 'devices', 'settings'] as const;
const THEMES = ['light', 'dark'] as const;

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Text wider than its own box (a word that does not fit and runs over what is beside it): each as
// "<class>: <text>". Boxes that scroll or clip on purpose are left out.
export function overflowingText(root: ParentNode = document): string[] {
  const out: string[] = [];
  for (const el of root.querySelectorAll<HTMLElement>('body *')) {
    const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim() !== '');
    if (!own || el.clientWidth === 0) continue;
    const css = getComputedStyle(el);
    if (css.display === 'inline' || css.overflowX !== 'visible' || css.textOverflow === 'ellipsis') continue;
    if (el.scrollWidth > el.clientWidth + 1) out.push(`${el.className || el.tagName.toLowerCase()}: ${el.textContent!.trim().slice(0, 40)}`);
  }
  return out;
}

// Every screen at the window's smallest size in both themes, drawn from the preview's sample data
// (the window test has no server), each written by the host as <name>.png; then the real page
// again, at the size it had.
async function takeShots(shots: ReplyHandler, store: AppStore, host: HostApi): Promise<{ written: string[]; overflow: string[] }> {
  const root = document.getElementById('app')!;
  const theme = document.documentElement.getAttribute('data-theme');
  const written: string[] = [];
  const overflow: string[] = [];
  const show = async (signedIn: boolean) => {
    const s = new AppStore({ host: new HostApi(new PreviewBridge(signedIn)) });
    render(null, root);
    render(h(App, { host: s.env.host, store: s }), root);
    await pause(300);
    return s;
  };
  const shoot = async (name: string) => {
    await pause(500); // the screen's loads answer and it paints
    written.push(String(await shots.postMessage({ name })));
    for (const o of overflowingText()) overflow.push(`${name} ${o}`);
  };
  const before = [window.innerWidth, window.innerHeight];
  await shots.postMessage({ size: MIN_WINDOW });
  try {
    for (const t of THEMES) {
      await show(false);
      document.documentElement.setAttribute('data-theme', t);
      await shoot(`screen-signin-${t}`);
      const s = await show(true);
      document.documentElement.setAttribute('data-theme', t);
      for (const screen of SHOT_SCREENS) {
        s.setScreen(screen);
        await shoot(`screen-${screen}-${t}`);
      }
      s.get().unsub?.();
    }
  } finally {
    if (theme) document.documentElement.setAttribute('data-theme', theme);
    render(null, root);
    render(h(App, { host, store }), root);
    await shots.postMessage({ size: before });
  }
  return { written, overflow };
}

// How long a signed-in page waits for its first data before the self-test goes on without it.
const FIRST_DATA_WAIT_MS = 20_000;

// The window test's probe: a few calls through the bridge, how long the page took to show and
// to show its first data (the daemon's status), and (when the host takes them) screenshots of
// every screen at the window's smallest size.
export function installSelfTest(store: AppStore, host: HostApi): void {
  let firstData: number | null = null;
  const unsub = store.subscribe((s) => {
    if (s.daemon !== 'up') return;
    firstData = performance.now();
    unsub();
  });
  window.kestSelfTest = async () => {
    const waiting = () => !store.get().booted || (store.get().loggedIn && firstData === null);
    for (const end = performance.now() + FIRST_DATA_WAIT_MS; waiting() && performance.now() < end; ) await pause(50);
    const bridge = window.kest!;
    const nav = performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming | undefined;
    const results: Record<string, unknown> = {
      get_daemon: await settle(bridge.invoke('get_daemon', {})),
      unknown: await settle(bridge.invoke('no_such_command', {})),
      bad_args: await settle(bridge.invoke('list_chats', { pid: 5 })),
      local_project_ids: await settle(bridge.invoke('local_project_ids', {})),
      title: document.title,
      booted: store.get().booted,
      load_ms: Math.round(nav ? nav.loadEventEnd || performance.now() : performance.now()),
      first_data_ms: firstData === null ? null : Math.round(firstData),
    };
    const shots = window.webkit?.messageHandlers?.selftestshot as ReplyHandler | undefined;
    if (shots) results.shots = await settle(takeShots(shots, store, host));
    window.webkit?.messageHandlers?.selftest?.postMessage(JSON.stringify(results));
  };
}
