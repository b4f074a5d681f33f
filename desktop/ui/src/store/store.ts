import { errorText, type HostApi } from '../bridge/host';
import type { HttpFetch } from '../bridge/types';
import { DaemonClient } from '../daemon/client';
import type { Status } from '../daemon/types';
import { placeholderStatus, sampleStatus } from '../preview/sample';
import { needsAutoSync } from '../rules/autosync';
import { failureKind } from '../rules/failure';

export const POLL_MS = 6000;
export const MANUAL_SYNC_ERROR_WINDOW_MS = 3000;
export const SYNC_EARLY_REFRESH_MS = 800;
export const PREVIEW_SYNC_MS = 900;

export interface AppState {
  booted: boolean;
  loggedIn: boolean;
  mock: boolean;
  client: DaemonClient | null;
  status: Status | null;
  loading: boolean;
  error: string | null;
  // What is known of this device's daemon: not yet asked, answering, not answering in time
  // (hung), or not there.
  daemon: 'unknown' | 'up' | 'hung' | 'absent';
  screen: string;
  syncing: boolean;
  deviceName: string | null;
  unsub: (() => void) | null;
}

// What the store talks to: the host (none in preview mode) and the HTTP client for the daemon.
export interface AppEnv {
  host: HostApi | null;
  fetch: HttpFetch;
  now?: () => number;
}

type Listener = (s: AppState) => void;

export function initialState(mock: boolean): AppState {
  return {
    booted: false,
    loggedIn: false,
    mock,
    client: null,
    status: null,
    loading: false,
    error: null,
    daemon: 'unknown',
    screen: 'overview',
    syncing: false,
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
    this.state = initialState(env.host === null);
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
    if (!this.enrolled) this.enrolled = this.env.host ? this.env.host.isEnrolled() : Promise.resolve(false);
    return this.enrolled;
  }

  private makeClient(coords: { port: number; token: string }): DaemonClient {
    return new DaemonClient(coords, this.env.fetch);
  }

  private previewScreen: string | null = null;

  // Preview mode only: which screen the sample data opens on.
  previewAt(screen: string): void {
    this.previewScreen = screen;
  }

  boot = async (): Promise<void> => {
    if (this.state.mock) {
      this.set({ booted: true, mock: true, loggedIn: true, status: sampleStatus, daemon: 'up' });
      if (this.previewScreen === 'signin') this.set({ loggedIn: false });
      else if (this.previewScreen) this.set({ screen: this.previewScreen });
      return;
    }
    await this.connect();
  };

  connect = async (): Promise<void> => {
    const host = this.env.host;
    if (!host) return this.boot();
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
      if (yes) void host.clearMcpToken();
    });

    let coords = await host.getDaemon();
    if (!coords && (await this.isEnrolled())) coords = await host.ensureDaemon();
    if (!coords) {
      await placeholder();
      return;
    }
    this.set({ client: this.makeClient(coords) });
    void host.ensureHooks();

    try {
      await this.refresh();
      this.autoSync();
      this.state.unsub?.();
      const timer = setInterval(() => {
        this.tick().catch(() => void placeholder());
      }, POLL_MS);
      this.set({ unsub: () => clearInterval(timer) });
    } catch {
      await placeholder();
    }
  };

  // One polling step: refresh, and when the daemon is gone, ask the host for one again.
  private async tick(): Promise<void> {
    await this.refresh();
    if (!this.state.error || !this.env.host) return;
    if (!(await this.isEnrolled())) return;
    const coords = await this.env.host.ensureDaemon();
    if (!coords) return;
    this.set({ client: this.makeClient(coords), error: null });
    await this.refresh();
    this.autoSync();
  }

  private autoSync(): void {
    if (needsAutoSync(this.state.status)) void this.syncNow();
  }

  setScreen = (screen: string): void => {
    this.set({ screen });
  };

  refresh = async (): Promise<void> => {
    const client = this.state.client;
    if (this.state.mock || !client) {
      this.set({ status: sampleStatus });
      return;
    }
    this.set({ loading: true, error: null });
    try {
      const status = await client.status();
      this.set({ status, loading: false, syncing: status?.syncing === true, daemon: 'up' });
    } catch (e) {
      // What the daemon said before is no longer known to be true.
      const daemon = failureKind(e) === 'timeout' ? 'hung' : 'absent';
      this.set({ loading: false, error: errorText(e), daemon, status: placeholderStatus(this.state.deviceName ?? this.state.status?.device ?? null), syncing: false });
    }
  };

  login = async (): Promise<void> => {
    const client = this.state.client;
    if (this.state.mock || !client) {
      this.set({ loggedIn: true });
      await this.refresh();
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

  addFolder = async (path: string): Promise<void> => {
    const client = this.state.client;
    if (this.state.mock || !client) return;
    try {
      await client.addFolder(path);
      await this.refresh();
    } catch (e) {
      this.set({ error: errorText(e) });
    }
  };

  // Starts a sync without waiting for the daemon's run; its own "syncing" flag shows progress.
  syncNow = async (projectId?: string): Promise<void> => {
    const client = this.state.client;
    if (this.state.mock || !client) {
      this.set({ syncing: true });
      setTimeout(() => this.set({ syncing: false }), PREVIEW_SYNC_MS);
      return;
    }
    this.set({ syncing: true });
    const started = this.now();
    setTimeout(() => void this.refresh(), SYNC_EARLY_REFRESH_MS);
    try {
      await client.sync(projectId);
      await this.refresh();
    } catch (e) {
      if (this.now() - started < MANUAL_SYNC_ERROR_WINDOW_MS) this.set({ error: errorText(e) });
    } finally {
      this.set({ syncing: false });
    }
  };

  logout = (): void => {
    this.state.unsub?.();
    if (this.env.host) void this.env.host.clearMcpToken();
    this.set({ loggedIn: false, status: null, unsub: null });
  };
}
