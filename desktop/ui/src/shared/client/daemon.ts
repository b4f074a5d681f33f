import type { DaemonCoords, HttpFetch } from './types';
import type { Status } from './status';
import { ContourError, HostError, withTimeout } from './errors';

// How long a call to the daemon may take: it answers from memory, so a daemon that takes longer
// is hung, not busy.
export const DAEMON_TIMEOUT_MS = 5000;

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
    let r;
    try {
      r = await withTimeout(
        this.fetch({
          url: this.base + path,
          method,
          headers,
          ...(body !== undefined ? { body: JSON.stringify(body) } : {}),
        }),
        DAEMON_TIMEOUT_MS,
        method + ' ' + path,
      );
    } catch (e) {
      // No answer at all: the daemon is out of reach, whatever the transport called it.
      if (e instanceof HostError && e.timedOut) throw e;
      throw new HostError('unreachable', method + ' ' + path + ': ' + (e instanceof Error ? e.message : String(e)));
    }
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
  async storeProjects(): Promise<unknown[]> {
    const r = await this.call<{ projects?: unknown[] } | null>('GET', '/v0/store/projects');
    return r && Array.isArray(r.projects) ? r.projects : [];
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
