import { FakeBridge } from './fake';
import { HostApi } from './host';
import type { HttpRequest, HttpResponse } from './types';
import type { Status } from './status';

// Daemons on fake ports: each answers its routes until it is stopped.
export interface FakeDaemon {
  token: string;
  status: Status;
  up: boolean;
  syncAnswer?: () => Promise<HttpResponse>;
}

export class FakeNet {
  daemons = new Map<number, FakeDaemon>();
  requests: HttpRequest[] = [];

  add(port: number, status: Status, token = 'tok' + port): FakeDaemon {
    const d = { token, status, up: true };
    this.daemons.set(port, d);
    return d;
  }

  fetch = async (req: HttpRequest): Promise<HttpResponse> => {
    this.requests.push(req);
    const u = new URL(req.url);
    const d = this.daemons.get(Number(u.port));
    if (!d || !d.up) throw new Error('connection refused');
    if (u.pathname !== '/v0/health' && req.headers.Authorization !== 'Bearer ' + d.token) {
      return { status: 401, body: JSON.stringify({ error: { code: 'unauthorized', message: 'bad token' } }) };
    }
    if (u.pathname === '/v0/status') return { status: 200, body: JSON.stringify(d.status) };
    if (u.pathname === '/v0/health') return { status: 200, body: JSON.stringify({ ok: true, loggedIn: d.status.loggedIn === true }) };
    if (u.pathname === '/v0/sync') return d.syncAnswer ? d.syncAnswer() : { status: 200, body: '{"started":true}' };
    if (u.pathname === '/v0/folders') return { status: 200, body: '{}' };
    return { status: 404, body: '' };
  };

  to(path: string): HttpRequest[] {
    return this.requests.filter((r) => new URL(r.url).pathname === path);
  }
}

export interface HostSetup {
  mcpCred?: boolean;
  enrolled?: boolean;
  daemonFile?: { port: number; token: string } | null;
  ensure?: () => { port: number; token: string } | null;
  name?: string;
}

export function fakeHost(s: HostSetup): { bridge: FakeBridge; host: HostApi } {
  const bridge = new FakeBridge({
    has_mcp_cred: () => s.mcpCred === true,
    is_enrolled: () => s.enrolled === true,
    get_daemon: () => s.daemonFile ?? null,
    ensure_daemon: () => (s.ensure ? s.ensure() : null),
    device_name: () => s.name ?? '',
    clear_mcp_token: () => null,
    ensure_hooks: () => null,
  });
  return { bridge, host: new HostApi(bridge) };
}

// Lets pending promise callbacks run under fake timers.
export async function settle(n = 20): Promise<void> {
  for (let i = 0; i < n; i++) await Promise.resolve();
}
