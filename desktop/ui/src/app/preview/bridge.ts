// Preview mode: a bridge that answers the host's commands, the daemon's routes and the server's
// sign-in from the sample data, so the page runs in a plain browser exactly as in the shell, with
// no request leaving the page.
import type { Fact } from '../../features/context';
import type { Status } from '../../shared/client/status';
import type { Bridge, HttpRequest, ShellEvent } from '../../shared/client/types';
import {
  previewChats, previewConnections, previewDevices, previewFacts, previewLinked, previewPairing, previewProjects, sampleStatus,
} from './samples';

export const PREVIEW_PORT = 47600;
export const PREVIEW_SYNC_MS = 900;
// What the folder dialog "chooses" in preview mode.
export const PREVIEW_FOLDER = '/Users/anna/code/notes';

// "resolve" and "search" filter the sample facts by the query.
export function sampleMemoryCall(facts: Fact[], tool: string, args: Record<string, unknown>): Fact[] {
  if (tool !== 'resolve' && tool !== 'search') return [];
  const q = typeof args.query === 'string' ? args.query.toLowerCase() : '';
  const limit = typeof args.limit === 'number' ? args.limit : 200;
  return facts.filter((f) => !q || (f.content + (f.verbatim ?? '')).toLowerCase().includes(q)).slice(0, limit);
}

type Answer = { status: number; body: unknown };

export class PreviewBridge implements Bridge {
  private listeners = new Map<string, Set<(e: ShellEvent) => void>>();
  private status: Status = structuredClone(sampleStatus);
  private syncUntil = 0;
  private connections = structuredClone(previewConnections[0].connections) as Record<string, unknown>[];
  private devices = previewDevices();

  // signedIn: false opens on the sign-in screen; the sample sign-in and pairing then succeed.
  constructor(private signedIn = true) {}

  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return (await this.answer(cmd, args)) as T;
  }

  listen<T>(event: string, cb: (e: ShellEvent<T>) => void): () => void {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    const set = this.listeners.get(event)!;
    const f = cb as (e: ShellEvent) => void;
    set.add(f);
    return () => set.delete(f);
  }

  private emit(event: string, payload: unknown): void {
    for (const cb of this.listeners.get(event) || []) cb({ event, payload });
  }

  private async answer(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    switch (cmd) {
      case 'has_mcp_cred':
      case 'is_enrolled':
        return this.signedIn;
      case 'get_daemon':
      case 'ensure_daemon':
        return this.signedIn ? { port: PREVIEW_PORT, token: 'preview' } : null;
      case 'device_name':
        return sampleStatus.device;
      case 'enroll_device':
      case 'enroll_device_jwt':
        this.signedIn = true;
        return null;
      case 'ensure_hooks':
      case 'clear_mcp_token':
      case 'link_project':
        return null;
      case 'mcp_bearer':
        return null;
      case 'local_project_ids':
        return previewLinked;
      case 'list_projects':
        return { projects: previewProjects };
      case 'list_chats':
        return { chats: previewChats(String(args.pid)) };
      case 'choose_folder':
        return PREVIEW_FOLDER;
      case 'mcp_call':
        return this.tool(String(args.tool), (args.args ?? {}) as Record<string, unknown>);
      case 'plugin:http|fetch':
        return this.fetch(args as unknown as HttpRequest);
      case 'plugin:opener|open_url':
        return this.openUrl(String(args.url));
      case 'plugin:deep-link|get_current':
        return [];
      case 'plugin:app|info':
        return { version: '0.1.21' };
      case 'plugin:updater|check':
        return { available: true, version: '0.1.22', notes: 'Кольцо прогресса и архив чатов в дереве синхронизации.' };
      case 'plugin:updater|download_and_install':
        for (const downloaded of [0, 50, 100]) this.emit('updater://progress', { downloaded, total: 100 });
        return null;
      case 'plugin:process|restart':
        return null;
    }
    throw new Error(JSON.stringify({ kind: 'not_found', message: `command ${cmd} not found` }));
  }

  private tool(tool: string, args: Record<string, unknown>): unknown[] {
    if (tool === 'connections_list') return [{ connections: this.connections }];
    if (tool === 'connections_connect') {
      const token = 'kc_live_' + Math.random().toString(16).slice(2, 14);
      this.connections.push({ kind: args.kind, provider: args.provider, status: 'connected', token_ref: token });
      return [{ ok: true, token_ref: token }];
    }
    if (tool === 'connections_disconnect') {
      this.connections = this.connections.filter((c) => !(c.kind === args.kind && c.provider === args.provider));
      return [];
    }
    return sampleMemoryCall(previewFacts, tool, args);
  }

  // The sample sign-in: the "browser" comes straight back with a code for the state it was given.
  private openUrl(url: string): null {
    const state = new URL(url).searchParams.get('state') ?? '';
    setTimeout(() => this.emit('deep-link://new-url', [`kest://auth/callback?code=preview&state=${encodeURIComponent(state)}`]), 0);
    return null;
  }

  private fetch(req: HttpRequest): { status: number; body: string } {
    const a = this.route(req.method, new URL(req.url).pathname, req.body ? JSON.parse(req.body) : {});
    return { status: a.status, body: JSON.stringify(a.body) };
  }

  private route(method: string, path: string, body: Record<string, unknown>): Answer {
    const ok = (b: unknown = { ok: true }): Answer => ({ status: 200, body: b });
    const key = method + ' ' + path;
    if (key === 'GET /v0/auth/config')
      return ok({ configured: true, issuer: 'https://id.preview.invalid', client_id: 'preview', flow: 'confidential', scopes: 'openid' });
    if (key === 'POST /v0/auth/exchange') return ok({ access_token: 'preview', token_type: 'Bearer' });
    if (key === 'GET /v0/health') return ok({ ok: true, loggedIn: this.signedIn });
    if (key === 'GET /v0/status') return ok({ ...this.status, syncing: Date.now() < this.syncUntil });
    if (key === 'POST /v0/sync') {
      this.syncUntil = Date.now() + PREVIEW_SYNC_MS;
      return ok({ started: true });
    }
    if (key === 'POST /v0/folders') return ok(this.addFolder(String(body.path ?? '')));
    if (key === 'GET /v0/store/projects') return ok({ projects: [] });
    if (key === 'GET /v0/devices') return ok({ devices: this.devices });
    if (key === 'POST /v0/pairing') return ok(previewPairing());
    if (method === 'DELETE' && path.startsWith('/v0/devices/')) {
      const id = decodeURIComponent(path.slice('/v0/devices/'.length));
      this.devices = this.devices.map((d) => (d.device_id === id ? { ...d, status: 'revoked' } : d));
      return ok();
    }
    if (method === 'POST' && path.startsWith('/v0/projects/')) return ok();
    return { status: 404, body: { error: { code: 'not_found', message: key } } };
  }

  private addFolder(path: string): unknown {
    const name = path.replace(/\/+$/, '').split('/').pop() || path;
    const project = { id: 'p-' + name, name, sessionsLocal: 0, sessionsRemote: 0, state: 'synced', leasedChats: [] };
    this.status = { ...this.status, folders: [...(this.status.folders ?? []), { path, projects: [project] }] };
    return { folder: path, projects: [{ id: project.id, name }] };
  }
}
