import { describe, expect, it } from 'vitest';
import { DaemonClient } from './daemon';
import { ContourError, HostError } from './errors';
import type { HttpRequest } from './types';

describe('daemon client', () => {
  const client = (status: number, body: string) => {
    const seen: HttpRequest[] = [];
    const c = new DaemonClient({ port: 4100, token: 'sekrit' }, async (r) => {
      seen.push(r);
      return { status, body };
    });
    return { c, seen };
  };

  it.each([
    [JSON.stringify({ error: { code: 'not_found', message: 'no such device', detail: { id: 'x' } } }), 'not_found', 'no such device', { id: 'x' }],
    ['upstream broke', 'internal', 'upstream broke', undefined],
    ['', 'internal', '', undefined],
    [JSON.stringify({ error: 'flat' }), 'internal', '{"error":"flat"}', undefined],
  ])('a failure with body %j', async (body, code, message, detail) => {
    const { c } = client(404, body);
    const e = (await c.revokeDevice('a/b c').catch((x) => x)) as ContourError;
    expect(e).toBeInstanceOf(ContourError);
    expect({ name: e.name, status: e.status, code: e.code, message: e.message, detail: e.detail }).toEqual({ name: 'ContourError', status: 404, code, message, detail });
  });

  it('sends the token, the JSON body and encodes ids', async () => {
    const { c, seen } = client(200, '');
    expect(await c.revokeDevice('a/b c')).toBeNull();
    await c.mintPairing(600);
    await c.mintPairing();
    await c.health();
    await c.archiveChat('p1', 's1', 'hide');
    expect(seen.map((r) => [r.method, r.url, r.body ?? null, r.headers.Authorization ?? null])).toEqual([
      ['DELETE', 'http://127.0.0.1:4100/v0/devices/a%2Fb%20c', null, 'Bearer sekrit'],
      ['POST', 'http://127.0.0.1:4100/v0/pairing', '{"ttl":600}', 'Bearer sekrit'],
      ['POST', 'http://127.0.0.1:4100/v0/pairing', '{}', 'Bearer sekrit'],
      ['GET', 'http://127.0.0.1:4100/v0/health', null, null],
      ['POST', 'http://127.0.0.1:4100/v0/projects/p1/chats/s1/archive', '{"action":"hide"}', 'Bearer sekrit'],
    ]);
    expect(seen.every((r) => r.headers['Content-Type'] === 'application/json')).toBe(true);
  });

  it.each([
    ['a refused connection', () => Promise.reject(new Error('connection refused')), false],
    ['a failure of the shell\'s client', () => Promise.reject(new Error(JSON.stringify({ kind: 'internal', message: 'curl: 7' }))), false],
  ])('%s is unreachable', async (_, fetch, timedOut) => {
    const c = new DaemonClient({ port: 4100, token: 'sekrit-token' }, fetch);
    const e = (await c.status().catch((x) => x)) as HostError;
    expect(e).toBeInstanceOf(HostError);
    expect([e.kind, e.timedOut]).toEqual(['unreachable', timedOut]);
    expect(e.message).not.toContain('sekrit');
  });
});
