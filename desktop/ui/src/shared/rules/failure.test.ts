import { describe, expect, it } from 'vitest';
import { ContourError, HostError, kindOfStatus, toHostError, withTimeout } from '../client/errors';
import { FakeBridge } from '../client/fake';
import { HostApi } from '../client/host';
import { describeFailure, FAILURE_TEXT, failureKind, TIMEOUT_TEXT } from './failure';

const hostJson = (kind: string, message: string) => new Error(JSON.stringify({ kind, message }));

describe('the host rejects with a kind', () => {
  it.each([
    [hostJson('not_found', 'no project p1'), 'not_found', 'no project p1'],
    [hostJson('unauthorized', 'token refused'), 'unauthorized', 'token refused'],
    [hostJson('unreachable', 'connect: refused'), 'unreachable', 'connect: refused'],
    // a plain text, whatever it says, is of kind "internal"
    [new Error('projects 401: Unauthorized'), 'internal', 'projects 401: Unauthorized'],
    ['command x not found', 'internal', 'command x not found'],
    [hostJson('no_such_kind', 'm'), 'internal', '{"kind":"no_such_kind","message":"m"}'],
    [new Error('{not json'), 'internal', '{not json'],
  ])('%s', (e, kind, message) => {
    expect({ ...toHostError(e), message: toHostError(e).message }).toMatchObject({ kind, message });
  });

  it('comes out of every command as a HostError', async () => {
    const host = new HostApi(new FakeBridge({ list_projects: () => Promise.reject(hostJson('forbidden', 'not yours')) }));
    const e = await host.listProjects().catch((x) => x);
    expect(e).toBeInstanceOf(HostError);
    expect([e.kind, e.message]).toEqual(['forbidden', 'not yours']);
  });
});

describe('the daemon answers a kind by its status and code', () => {
  it.each([
    [401, '', 'unauthorized'],
    [403, '', 'forbidden'],
    [404, '', 'not_found'],
    [409, '', 'conflict'],
    [400, '', 'invalid'],
    [422, '', 'invalid'],
    [500, '', 'internal'],
    [502, 'upstream', 'internal'],
    [503, 'upstream', 'unreachable'],
    // the daemon's code, when it names a kind, is taken over the status
    [503, 'server_unreachable', 'unreachable'],
    [400, 'bad_request', 'invalid'],
    [500, 'conflict', 'conflict'],
    [500, 'registry', 'internal'],
  ])('%i %s is %s', (status, code, kind) => {
    expect(kindOfStatus(status, code)).toBe(kind);
    expect(new ContourError(status, { error: { code, message: 'm' } }).kind).toBe(kind);
  });

  it('a call that never answers is unreachable and marked as timed out', async () => {
    const e = (await withTimeout(new Promise(() => {}), 1, 'GET /v0/status').catch((x) => x)) as HostError;
    expect([e.kind, e.timedOut]).toEqual(['unreachable', true]);
  });
});

describe('the page says each kind in Russian', () => {
  it.each([
    [new HostError('unauthorized', 'x'), FAILURE_TEXT.unauthorized],
    [new HostError('unreachable', 'x'), FAILURE_TEXT.unreachable],
    [new HostError('unreachable', 'x', true), TIMEOUT_TEXT],
    [new ContourError(409, { error: { code: 'conflict', message: 'busy' } }), FAILURE_TEXT.conflict],
    // words alone decide nothing
    ['401 unauthorized', FAILURE_TEXT.internal],
    [new Error('connection refused'), FAILURE_TEXT.internal],
  ])('%s', (e, text) => {
    expect(describeFailure(e).text).toBe(text);
  });

  it('lets a screen say its own words for a kind, and keeps the detail', () => {
    const e = new ContourError(404, { error: { code: 'not_found', message: 'no registry' } });
    const f = describeFailure(e, { not_found: 'Реестр ещё не выкачен.' });
    expect(f).toEqual({ kind: 'not_found', text: 'Реестр ещё не выкачен.', detail: '404 not_found: no registry' });
    expect(failureKind('text')).toBe('internal');
  });

  it('has a Russian text for every kind, naming no program', () => {
    for (const text of [...Object.values(FAILURE_TEXT), TIMEOUT_TEXT]) expect(text.replace(/Kest/g, '')).not.toMatch(/[A-Za-z]{3,}/);
  });
});
