import type { DaemonCoords, HttpFetch } from '../bridge/types';
import type { StoreProject } from '../rules/linking';
import type { Status } from './types';

// A failed daemon call: the HTTP status and what the body's "error" object says.
export class ContourError extends Error {
  readonly status: number;
  readonly code: string;
  readonly detail?: unknown;

  constructor(status: number, body: unknown) {
    const err =
      body && typeof body === 'object' && (body as { error?: unknown }).error && typeof (body as { error?: unknown }).error === 'object'
        ? ((body as { error: Record<string, unknown> }).error)
        : null;
    const message =
      err && typeof err.message === 'string'
        ? err.message
        : typeof body === 'string'
          ? body
          : body === null || body === undefined
            ? ''
            : JSON.stringify(body);
    super(message);
    this.name = 'ContourError';
    this.status = status;
    this.code = err && typeof err.code === 'string' ? err.code : 'internal';
    if (err && err.detail !== undefined) this.detail = err.detail;
  }
}

// How long a call to the daemon may take: it answers from memory, so a daemon that takes longer
// is hung, not busy.
export const DAEMON_TIMEOUT_MS = 5000;

// p, or a rejection naming what timed out once ms passed.
export function withTimeout<T>(p: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: timed out after ${ms} ms`)), ms);
  });
  return Promise.race([p, late]).finally(() => clearTimeout(timer));
}

export interface PairingCode {
  code: string;
  expires?: string;
}

// One client per set of daemon coordinates; each method is one control route.
export class DaemonClient {
  readonly base: string;

  constructor(
    readonly coords: DaemonCoords,
    private readonly fetch: HttpFetch,
  ) {
    this.base = 'http://127.0.0.1:' + coords.port;
  }

  async call<T = unknown>(method: string, path: string, body?: unknown, withToken = true): Promise<T> {
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    if (withToken) headers.Authorization = 'Bearer ' + this.coords.token;
    const r = await withTimeout(
      this.fetch({
        url: this.base + path,
        method,
        headers,
        ...(body !== undefined ? { body: JSON.stringify(body) } : {}),
      }),
      DAEMON_TIMEOUT_MS,
      method + ' ' + path,
    );
    let parsed: unknown = null;
    if (r.body !== '') {
      try {
        parsed = JSON.parse(r.body);
      } catch {
        parsed = r.body;
      }
    }
    if (r.status < 200 || r.status >= 300) throw new ContourError(r.status, parsed);
    return parsed as T;
  }

  health(): Promise<{ loggedIn?: boolean }> {
    return this.call('GET', '/v0/health', undefined, false);
  }
  status(): Promise<Status> {
    return this.call('GET', '/v0/status');
  }
  addFolder(path: string): Promise<unknown> {
    return this.call('POST', '/v0/folders', { path });
  }
  // The store's projects with this device's folder of each (linked, or found by the matching).
  async storeProjects(): Promise<StoreProject[]> {
    const r = await this.call<{ projects?: StoreProject[] } | null>('GET', '/v0/store/projects');
    return r && Array.isArray(r.projects) ? r.projects.filter((p) => p && typeof p.project_id === 'string') : [];
  }
  sync(projectId?: string): Promise<unknown> {
    return this.call('POST', '/v0/sync', projectId ? { projectId } : {});
  }
  archiveChat(pid: string, sid: string, action: string): Promise<unknown> {
    return this.call('POST', `/v0/projects/${pid}/chats/${sid}/archive`, { action });
  }
  restoreChat(pid: string, sid: string): Promise<unknown> {
    return this.call('POST', `/v0/projects/${pid}/chats/${sid}/restore`);
  }
  async listDevices(): Promise<unknown[]> {
    const r = await this.call<{ devices?: unknown[] } | null>('GET', '/v0/devices');
    return r && Array.isArray(r.devices) ? r.devices : [];
  }
  mintPairing(ttl?: number): Promise<PairingCode> {
    return this.call('POST', '/v0/pairing', ttl !== undefined ? { ttl } : {});
  }
  revokeDevice(id: string): Promise<unknown> {
    return this.call('DELETE', '/v0/devices/' + encodeURIComponent(id));
  }
}
