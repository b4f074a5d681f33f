import type { KestHost } from '../client/host';
import type { HttpFetch } from '../client/types';
import { DaemonClient } from '../client/daemon';
import { HostError } from '../client/errors';
import { placeholderStatus, type Status } from '../client/status';
import { needsAutoSync } from './autosync';

export const POLL_MS = 6000;
export const MANUAL_SYNC_ERROR_WINDOW_MS = 3000;
export const SYNC_EARLY_REFRESH_MS = 800;

export interface AppState {
  booted: boolean;
  loggedIn: boolean;
  client: DaemonClient | null;
  status: Status | null;
  loading: boolean;
  error: string | null;
  // What is known of this device's daemon: not yet asked, answering, not answering in time
  // (hung), or not there.
  daemon: 'unknown' | 'up' | 'hung' | 'absent';
  // This device holds a device token: only then is a daemon started for it.
  enrolled: boolean;
  screen: string;
  syncing: boolean;
  // A sync this page asked for is running (the daemon's own runs every 30 s are not): only this
  // one is animated, so a window left open does not keep drawing.
  asked: boolean;
  deviceName: string | null;
  unsub: (() => void) | null;
}

// What the store talks to: the host and the HTTP client for the daemon (the host's, unless a test
// gives another).
export interface AppEnv {
  host: KestHost;
  fetch?: HttpFetch;
  now?: () => number;
}

const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e));

type Listener = (s: AppState) => void;

export function initialState(): AppState {
  return {
    booted: false,
    loggedIn: false,
    client: null,
    status: null,
    loading: false,
    error: null,
    daemon: 'unknown',
    enrolled: false,
    screen: 'overview',
    syncing: false,
    asked: false,
    deviceName: null,
    unsub: null,
  };
}

// The interface's one shared state; screens read it and change it only through the actions.
export class AppStore {
  private state: AppState;
  private listeners = new Set<Listener>();
  // Whether this device holds a device token, asked once per connection.
  private enrolled: Promise<boolean> | null = null;

  constructor(readonly env: AppEnv) {
    this.state = initialState();
  }

  get(): AppState {
    return this.state;
  }

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(patch: Partial<AppState>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn(this.state);
  }

  private now(): number {
    return this.env.now ? this.env.now() : Date.now();
  }

  private isEnrolled(): Promise<boolean> {
    if (!this.enrolled) this.enrolled = this.env.host.isEnrolled();
    return this.enrolled;
  }

  private makeClient(coords: { port: number; token: string }): DaemonClient {
    return new DaemonClient(coords, this.env.fetch ?? this.env.host.fetch);
  }

  boot = async (): Promise<void> => {
    await this.connect();
  };

  connect = async (): Promise<void> => {
    const host = this.env.host;
    this.enrolled = null;
    const cred = await host.hasMcpCred();
    if (!cred && !(await this.isEnrolled())) {
      this.set({ booted: true, loggedIn: false, status: null });
      return;
    }
    this.set({ booted: true, loggedIn: true });

    const named = host.deviceName().then((name) => {
      if (name) this.set({ deviceName: name });
      return name;
    });
    const placeholder = async () => this.set({ status: placeholderStatus(await named), daemon: this.state.daemon === 'hung' ? 'hung' : 'absent' });
    void this.isEnrolled().then((yes) => {
      this.set({ enrolled: yes });
      if (yes) void host.clearMcpToken();
    });

    let coords = await host.getDaemon();
    if (!coords && (await this.isEnrolled())) coords = await host.ensureDaemon();
    if (!coords) {
      await placeholder();
      // An enrolled device keeps asking: the host may start the daemon later, or the user asks.
      if (await this.isEnrolled()) this.poll(placeholder);
      return;
    }
    this.set({ client: this.makeClient(coords) });
    void host.ensureHooks();

    try {
      await this.refresh();
      this.autoSync();
      this.poll(placeholder);
    } catch {
      await placeholder();
    }
  };

  private poll(placeholder: () => Promise<void>): void {
    this.state.unsub?.();
    const timer = setInterval(() => {
      this.tick().catch(() => void placeholder());
    }, POLL_MS);
    this.set({ unsub: () => clearInterval(timer) });
  }

  // One polling step: refresh, and when the daemon is gone (or was never had), ask the host for
  // one again.
  private async tick(): Promise<void> {
    await this.refresh();
    if (this.state.client && !this.state.error) return;
    if (!(await this.isEnrolled())) return;
    await this.startDaemon();
  }

  // Asks the host for a daemon now (the page's "start Kest" and the polling); true once one answers.
  startDaemon = async (): Promise<boolean> => {
    if (!(await this.isEnrolled())) return false;
    const coords = await this.env.host.ensureDaemon();
    if (!coords) {
      this.set({ daemon: 'absent' });
      return false;
    }
    const first = !this.state.client;
    this.set({ client: this.makeClient(coords), error: null });
    if (first) void this.env.host.ensureHooks();
    await this.refresh();
    this.autoSync();
    return this.state.daemon === 'up';
  };

  private autoSync(): void {
    if (needsAutoSync(this.state.status)) void this.syncNow();
  }

  setScreen = (screen: string): void => {
    this.set({ screen });
  };

  refresh = async (): Promise<void> => {
    const client = this.state.client;
    if (!client) return;
    this.set({ loading: true, error: null });
    try {
      const status = await client.status();
      this.set({ status, loading: false, syncing: status?.syncing === true, daemon: 'up' });
    } catch (e) {
      // What the daemon said before is no longer known to be true.
      const daemon = e instanceof HostError && e.timedOut ? 'hung' : 'absent';
      this.set({ loading: false, error: errorText(e), daemon, status: placeholderStatus(this.state.deviceName ?? this.state.status?.device ?? null), syncing: false });
    }
  };

  login = async (): Promise<void> => {
    const client = this.state.client;
    // Without a daemon to ask (no sign-in service to go through), the frame opens on what is known.
    if (!client) {
      this.set({ loggedIn: true });
      return;
    }
    try {
      const h = await client.health();
      const yes = h?.loggedIn === true;
      this.set({ loggedIn: yes });
      if (yes) await this.refresh();
    } catch (e) {
      this.set({ error: errorText(e) });
    }
  };

  // Adds a folder to sync; its projects show in the status at once. A failure is the caller's to
  // show.
  addFolder = async (path: string): Promise<void> => {
    const client = this.state.client;
    if (!client) throw new HostError('unreachable', 'no daemon');
    await client.addFolder(path);
    await this.refresh();
  };

  // Starts a sync without waiting for the daemon's run; its own "syncing" flag shows progress.
  syncNow = async (projectId?: string): Promise<void> => {
    const client = this.state.client;
    if (!client) return;
    this.set({ syncing: true, asked: true });
    const started = this.now();
    setTimeout(() => void this.refresh(), SYNC_EARLY_REFRESH_MS);
    try {
      await client.sync(projectId);
      await this.refresh();
    } catch (e) {
      if (this.now() - started < MANUAL_SYNC_ERROR_WINDOW_MS) this.set({ error: errorText(e) });
    } finally {
      this.set({ syncing: false, asked: false });
    }
  };

  logout = (): void => {
    this.state.unsub?.();
    void this.env.host.clearMcpToken();
    this.set({ loggedIn: false, status: null, unsub: null });
  };
}
