import { createHash } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { HttpRequest, HttpResponse } from '../../shared/client/types';
import { base64url, makeProof, sha256 } from './rules/pkce';
import {
  discover,
  parseAuthConfig,
  PENDING_KEY,
  SignInFlow,
  type FlowDeps,
} from './flow';
import { signinTexts as T } from './texts';

class MemStorage {
  m = new Map<string, string>();
  getItem(k: string) {
    return this.m.has(k) ? this.m.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.m.set(k, v);
  }
  removeItem(k: string) {
    this.m.delete(k);
  }
}

const BASE = 'https://sync.test';
const ISSUER = 'https://id.test/realm/';

// The hosted service and the identity provider in one fake network.
class Net {
  requests: HttpRequest[] = [];
  flow = 'public';
  discovery = true;
  idToken: string | null = 'id-token-1';
  accessToken = 'access-1';
  fetch = async (req: HttpRequest): Promise<HttpResponse> => {
    this.requests.push(req);
    const ok = (v: unknown) => ({ status: 200, body: JSON.stringify(v) });
    switch (req.url) {
      case BASE + '/v0/auth/config':
        return ok({ issuer: ISSUER, client_id: 'kest-web', client_id_desktop: 'kest-desktop', scopes: 'openid  email', flow: this.flow, configured: true });
      case 'https://id.test/realm/.well-known/openid-configuration':
        return this.discovery ? ok({ authorization_endpoint: 'https://id.test/oauth/auth', token_endpoint: 'https://id.test/oauth/token' }) : { status: 404, body: '' };
      case 'https://id.test/oauth/token':
        return ok(this.idToken ? { id_token: this.idToken } : {});
      case BASE + '/v0/auth/verify':
      case BASE + '/v0/auth/exchange':
        return ok({ access_token: this.accessToken, tenant: 't1' });
    }
    return { status: 404, body: '' };
  };
  to(url: string) {
    return this.requests.filter((r) => r.url === url);
  }
}

function harness(over: Partial<FlowDeps> = {}) {
  const net = new Net();
  const storage = new MemStorage();
  let now = 1_000_000;
  const opened: string[] = [];
  const calls = { connect: 0, login: 0, enroll: [] as string[], warn: [] as unknown[][] };
  const deps: FlowDeps = {
    http: net.fetch,
    serverBase: () => BASE,
    storage,
    openUrl: async (u) => opened.push(u),
    isEnrolled: async () => false,
    enrollJwt: async (jwt) => {
      calls.enroll.push(jwt);
      return { ok: true };
    },
    connect: async () => void calls.connect++,
    login: async () => void calls.login++,
    now: () => now,
    warn: (...a) => calls.warn.push(a),
    ...over,
  };
  const make = () => new SignInFlow(deps);
  return { net, storage, opened, calls, deps, make, tick: (ms: number) => (now += ms) };
}

async function started(h: ReturnType<typeof harness>) {
  const flow = h.make();
  await flow.loadConfig();
  await flow.start();
  const url = new URL(h.opened.at(-1)!);
  return { flow, url, state: url.searchParams.get('state')! };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('proof key', () => {
  it('matches SHA-256 for lengths around the block boundaries', () => {
    for (const n of [0, 1, 55, 56, 63, 64, 65, 119, 1000]) {
      const data = new Uint8Array(n).map((_, i) => (i * 31 + 7) & 0xff);
      expect(Buffer.from(sha256(data)).toString('hex'), `length ${n}`).toBe(createHash('sha256').update(data).digest('hex'));
    }
  });

  it('makes a 64-character verifier, its S256 challenge and a 22-character state', () => {
    const p = makeProof();
    expect(p.verifier).toMatch(/^[A-Za-z0-9_-]{64}$/);
    expect(p.state).toMatch(/^[A-Za-z0-9_-]{22}$/);
    expect(p.challenge).toBe(createHash('sha256').update(p.verifier).digest('base64url'));
    expect(base64url(new Uint8Array([251, 255, 191]))).toBe('-_-_');
  });
});

describe('sign-in configuration', () => {
  it.each([
    [{ issuer: 'i', client_id: 'a', scopes: ['openid', 'email'], configured: true }, { clientId: 'a', scopes: ['openid', 'email'], flow: 'public', configured: true }],
    [{ issuer: 'i', client_id: 'a', client_id_desktop: 'd', scopes: ' openid\temail ', flow: 'confidential', configured: 'yes' }, { clientId: 'd', scopes: ['openid', 'email'], flow: 'confidential', configured: false }],
  ])('%j', (raw, want) => {
    expect(parseAuthConfig(raw)).toMatchObject(want);
  });

  it('falls back to the conventional endpoints when discovery fails', async () => {
    const net = new Net();
    net.discovery = false;
    expect(await discover(net.fetch, ISSUER)).toEqual({ auth: 'https://id.test/realm/authorize', token: 'https://id.test/realm/token' });
    expect(net.requests[0].headers.Accept).toBe('application/json');
  });

  it('signs in through the health check when the service is not configured', async () => {
    const h = harness({ http: async () => ({ status: 500, body: '' }) });
    const flow = h.make();
    expect(await flow.loadConfig()).toBeNull();
    await flow.start();
    expect(h.calls.login).toBe(1);
    expect(h.opened).toEqual([]);
  });
});

describe('sign-in flow', () => {
  it('opens the authorization page and keeps the pending record', async () => {
    const h = harness();
    const { flow, url, state } = await started(h);
    expect(flow.state.phase).toBe('waiting');
    expect(url.origin + url.pathname).toBe('https://id.test/oauth/auth');
    expect(Object.fromEntries(url.searchParams)).toMatchObject({
      response_type: 'code',
      client_id: 'kest-desktop',
      redirect_uri: 'kest://auth/callback',
      scope: 'openid email',
      code_challenge_method: 'S256',
    });
    const pending = JSON.parse(h.storage.getItem(PENDING_KEY)!);
    expect(pending).toMatchObject({ state, auth: 'https://id.test/oauth/auth', token: 'https://id.test/oauth/token', ts: 1_000_000 });
    expect(url.searchParams.get('code_challenge')).toBe(createHash('sha256').update(pending.verifier).digest('base64url'));
    // pressing again while waiting does nothing, nor does a double press during discovery
    await flow.start();
    expect(h.opened).toHaveLength(1);
    flow.cancel();
    await Promise.all([flow.start(), flow.start()]);
    expect(h.opened).toHaveLength(2);
  });

  it('exchanges at the token endpoint, verifies, enrols and connects', async () => {
    const h = harness();
    const { flow, state } = await started(h);
    const verifier = JSON.parse(h.storage.getItem(PENDING_KEY)!).verifier;
    await flow.handleDeepLink(['https://other', `kest://auth/callback?code=c0de&state=${state}`]);
    const [tok] = h.net.to('https://id.test/oauth/token');
    expect(Object.fromEntries(new URLSearchParams(tok.body))).toEqual({
      grant_type: 'authorization_code',
      code: 'c0de',
      code_verifier: verifier,
      redirect_uri: 'kest://auth/callback',
      client_id: 'kest-desktop',
    });
    expect(tok.headers['Content-Type']).toBe('application/x-www-form-urlencoded');
    expect(JSON.parse(h.net.to(BASE + '/v0/auth/verify')[0].body!)).toEqual({ id_token: 'id-token-1' });
    expect(h.net.to(BASE + '/v0/auth/exchange')).toEqual([]);
    expect(h.calls.enroll).toEqual(['access-1']);
    expect(h.calls.connect).toBe(1);
    expect(h.storage.getItem(PENDING_KEY)).toBeNull();
    expect(flow.state).toMatchObject({ phase: 'idle', error: null });
  });

  it('sends the code to the hosted exchange in the confidential flow', async () => {
    const h = harness({ isEnrolled: async () => true });
    h.net.flow = 'confidential';
    const { flow, state } = await started(h);
    const verifier = JSON.parse(h.storage.getItem(PENDING_KEY)!).verifier;
    await flow.handleDeepLink([`kest://auth/callback?state=${state}&code=xyz`]);
    expect(JSON.parse(h.net.to(BASE + '/v0/auth/exchange')[0].body!)).toEqual({ code: 'xyz', code_verifier: verifier, redirect_uri: 'kest://auth/callback' });
    expect(h.net.to('https://id.test/oauth/token')).toEqual([]);
    expect(h.calls.enroll).toEqual([]); // already enrolled
    expect(h.calls.connect).toBe(1);
  });

  it.each([
    ['a refusal', (s: string) => `kest://auth/callback?error=access_denied&state=${s}`, T.denied + 'access_denied'],
    ['a foreign state', (_s: string) => 'kest://auth/callback?code=c&state=forged', T.notConfirmed],
    ['no code', (s: string) => `kest://auth/callback?state=${s}`, T.notConfirmed],
  ])('drops the sign-in on %s without a token request', async (_n, link, message) => {
    const h = harness();
    const { flow, state } = await started(h);
    await flow.handleDeepLink([link(state)]);
    expect(flow.state).toMatchObject({ phase: 'idle', error: message });
    expect(h.net.to('https://id.test/oauth/token')).toEqual([]);
    expect(h.storage.getItem(PENDING_KEY)).toBeNull();
    expect(h.calls.connect).toBe(0);
  });

  it('fails with a message when no usable token comes back, and warns when enrolment fails', async () => {
    const h = harness();
    h.net.idToken = null;
    const { flow, state } = await started(h);
    await flow.handleDeepLink([`kest://auth/callback?code=c&state=${state}`]);
    expect(flow.state).toMatchObject({ phase: 'idle', error: T.notCompleted });
    expect(h.net.to(BASE + '/v0/auth/verify')).toEqual([]);

    const h2 = harness({ enrollJwt: async () => ({ ok: false, error: 'server said no' }) });
    const s2 = await started(h2);
    await s2.flow.handleDeepLink([`kest://auth/callback?code=c&state=${s2.state}`]);
    expect(h2.calls.warn).toEqual([[T.enrollWarn, 'server said no']]);
    expect(h2.calls.connect).toBe(1);
  });

  it.each([
    ['completes after a reload within 10 minutes', 9 * 60_000, 1],
    ['ignores a callback after 10 minutes', 11 * 60_000, 0],
  ])('%s', async (_n, later, connects) => {
    const h = harness();
    const { state } = await started(h);
    h.tick(later);
    const reloaded = h.make(); // a new page: nothing in memory
    await reloaded.handleDeepLink([`kest://auth/callback?code=c&state=${state}`]);
    expect(h.calls.connect).toBe(connects);
    expect(h.net.to('https://id.test/oauth/token')).toHaveLength(connects);
    expect(h.storage.getItem(PENDING_KEY)).toBeNull();
  });

  it('takes the launch link only for the sign-in pending now', async () => {
    const h = harness();
    const { state } = await started(h);
    const reloaded = h.make();
    await reloaded.handleLaunchLink(['kest://auth/callback?code=old&state=earlier']);
    expect(reloaded.state).toMatchObject({ phase: 'idle', error: null });
    expect(h.storage.getItem(PENDING_KEY)).not.toBeNull();
    await reloaded.handleLaunchLink([`kest://auth/callback?code=c&state=${state}`]);
    expect(h.calls.connect).toBe(1);
  });

  it('ignores callbacks when nothing is pending, and incomplete records', async () => {
    const h = harness();
    const flow = h.make();
    await flow.handleDeepLink(['kest://auth/callback?code=c&state=s']);
    h.storage.setItem(PENDING_KEY, JSON.stringify({ state: 's', ts: 1_000_000 }));
    await flow.handleDeepLink(['kest://auth/callback?code=c&state=s']);
    expect(flow.state).toMatchObject({ phase: 'idle', error: null });
    expect(h.net.requests).toEqual([]);
  });

  it('gives up after 180 seconds, and cancels at once', async () => {
    const h = harness();
    const { flow } = await started(h);
    await vi.advanceTimersByTimeAsync(179_999);
    expect(flow.state.phase).toBe('waiting');
    await vi.advanceTimersByTimeAsync(1);
    expect(flow.state).toMatchObject({ phase: 'idle', error: T.timeout });

    const h2 = harness();
    const s2 = await started(h2);
    s2.flow.cancel();
    expect(s2.flow.state).toMatchObject({ phase: 'idle', error: null });
    expect(h2.storage.getItem(PENDING_KEY)).toBeNull();
    await vi.advanceTimersByTimeAsync(180_000);
    expect(s2.flow.state.error).toBeNull();
  });
});
