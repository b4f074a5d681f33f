import { withTimeout } from '../daemon/client';
import type { Bridge, DaemonCoords, HttpFetch, HttpRequest, HttpResponse } from './types';

// How long the host's commands may take: quick ones, those that start or enrol something, and
// those that go to the network.
export const HOST_QUICK_MS = 10_000;
export const HOST_SLOW_MS = 60_000;
export const HOST_NETWORK_MS = 30_000;
const SLOW = new Set(['ensure_daemon', 'enroll_device', 'enroll_device_jwt', 'link_project', 'pick_folder']);
const NETWORK = new Set(['mcp_call', 'list_projects', 'list_chats', 'plugin:http|fetch']);
export const commandTimeout = (cmd: string): number =>
  SLOW.has(cmd) ? HOST_SLOW_MS : NETWORK.has(cmd) ? HOST_NETWORK_MS : HOST_QUICK_MS;

// The page runs inside the desktop shell exactly when the shell injected its bridge.
export function shellBridge(): Bridge | null {
  return typeof window !== 'undefined' && window.kest && typeof window.kest.invoke === 'function'
    ? window.kest
    : null;
}

export const errorText = (e: unknown): string =>
  typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);

const orNone = (v: unknown): string | null => {
  if (typeof v !== 'string') return null;
  return v.trim() === '' ? null : v;
};

function coords(v: unknown): DaemonCoords | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as { port?: unknown; token?: unknown };
  if (typeof o.port !== 'number' || typeof o.token !== 'string') return null;
  return { port: o.port, token: o.token };
}

export type CommandResult = { ok: true } | { ok: false; error: string };

export interface UpdateInfo {
  available: boolean;
  version?: string;
  notes?: string;
  currentVersion?: string;
}

// The host's named commands, each wrapped so that a failure yields the value the page goes on with.
export class HostApi {
  constructor(readonly bridge: Bridge) {}

  // Every command has a time limit: one that never answers must not leave the page waiting.
  private call<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
    return withTimeout(this.bridge.invoke<T>(cmd, args), commandTimeout(cmd), cmd);
  }

  private async safe<T>(cmd: string, args: Record<string, unknown>, fallback: T, map: (v: unknown) => T): Promise<T> {
    try {
      return map(await this.call(cmd, args));
    } catch {
      return fallback;
    }
  }

  getDaemon(): Promise<DaemonCoords | null> {
    return this.safe('get_daemon', {}, null, coords);
  }
  ensureDaemon(): Promise<DaemonCoords | null> {
    return this.safe('ensure_daemon', {}, null, coords);
  }
  isEnrolled(): Promise<boolean> {
    return this.safe('is_enrolled', {}, false, (v) => v === true);
  }
  hasMcpCred(): Promise<boolean> {
    return this.safe('has_mcp_cred', {}, false, (v) => v === true);
  }
  clearMcpToken(): Promise<void> {
    return this.safe('clear_mcp_token', {}, undefined, () => undefined);
  }
  deviceName(): Promise<string | null> {
    return this.safe('device_name', {}, null, orNone);
  }
  ensureHooks(): Promise<void> {
    return this.safe('ensure_hooks', {}, undefined, () => undefined);
  }
  mcpBearer(): Promise<string | null> {
    return this.safe('mcp_bearer', {}, null, orNone);
  }
  localProjectIds(): Promise<string[]> {
    return this.safe('local_project_ids', {}, [], (v) =>
      Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [],
    );
  }
  linkProject(projectId: string, name: string, folder: string): Promise<void> {
    return this.safe('link_project', { projectId, name, folder }, undefined, () => undefined);
  }
  async enrollDevice(code: string, appVersion: string): Promise<CommandResult> {
    try {
      await this.call('enroll_device', { code: code.trim(), appVersion });
      return { ok: true };
    } catch (e) {
      return { ok: false, error: errorText(e) };
    }
  }
  async enrollDeviceJwt(jwt: string, appVersion: string): Promise<CommandResult> {
    try {
      await this.call('enroll_device_jwt', { jwt: jwt.trim(), appVersion });
      return { ok: true };
    } catch (e) {
      return { ok: false, error: errorText(e) };
    }
  }
  // Raw calls whose failures the screens show themselves.
  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.call<T>(cmd, args);
  }

  // Shell services.
  fetch: HttpFetch = async (req: HttpRequest): Promise<HttpResponse> => {
    const r = await this.call<{ status: number; body: string }>('plugin:http|fetch', {
      url: req.url,
      method: req.method,
      headers: req.headers,
      ...(req.body !== undefined ? { body: req.body } : {}),
    });
    return { status: r.status, body: typeof r.body === 'string' ? r.body : '' };
  };
  openUrl(url: string): Promise<unknown> {
    return this.bridge.invoke('plugin:opener|open_url', { url });
  }
  async currentDeepLinks(): Promise<string[]> {
    return this.safe('plugin:deep-link|get_current', {}, [], (v) =>
      Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [],
    );
  }
  onDeepLink(cb: (urls: string[]) => void): () => void {
    return this.bridge.listen<unknown>('deep-link://new-url', (e) => {
      const urls = Array.isArray(e.payload) ? e.payload.filter((x): x is string => typeof x === 'string') : [];
      cb(urls);
    });
  }
  async appVersion(): Promise<string> {
    const info = await this.bridge.invoke<{ version?: unknown }>('plugin:app|info', {});
    if (!info || typeof info.version !== 'string') throw new Error('no version');
    return info.version;
  }
  updaterCheck(): Promise<UpdateInfo | null> {
    return this.bridge.invoke<UpdateInfo | null>('plugin:updater|check', {});
  }
  updaterInstall(): Promise<unknown> {
    return this.bridge.invoke('plugin:updater|download_and_install', {});
  }
  onUpdaterProgress(cb: (downloaded: number, total: number) => void): () => void {
    return this.bridge.listen<{ downloaded?: number; total?: number }>('updater://progress', (e) => {
      const p = e.payload || {};
      cb(Number(p.downloaded) || 0, Number(p.total) || 0);
    });
  }
  relaunch(): Promise<unknown> {
    return this.bridge.invoke('plugin:process|restart', {});
  }
}

// The page's own fetch, used in preview mode and by tests.
export const pageFetch: HttpFetch = async (req) => {
  const r = await fetch(req.url, { method: req.method, headers: req.headers, body: req.body });
  return { status: r.status, body: await r.text() };
};
