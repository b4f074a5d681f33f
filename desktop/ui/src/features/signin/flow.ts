import type { HttpFetch } from '../../shared/client/types';
import { makeProof, secureRandom, type RandomBytes } from './rules/pkce';
import { signinTexts as T } from './texts';

export const PENDING_KEY = 'kest.auth.pending';
export const PENDING_TTL_MS = 600_000;
export const FLOW_TIMEOUT_MS = 180_000;
export const REDIRECT_URI = 'kest://auth/callback';

export interface AuthConfig {
  issuer: string;
  clientId: string;
  scopes: string[];
  flow: string;
  configured: boolean;
}

export interface Pending {
  verifier: string;
  state: string;
  cfg: AuthConfig;
  auth: string;
  token: string;
  ts: number;
}

export interface TokenAnswer {
  access_token: string;
  token_type: string;
  tenant?: string;
  user?: string;
  expires_in?: number;
}

interface KeyValue {
  getItem(k: string): string | null;
  setItem(k: string, v: string): void;
  removeItem(k: string): void;
}

export type Phase = 'idle' | 'waiting' | 'exchanging';

export interface FlowDeps {
  http: HttpFetch;
  serverBase: () => string; // without "/v0"
  storage: KeyValue | null;
  openUrl: (url: string) => Promise<unknown>;
  isEnrolled: () => Promise<boolean>;
  enrollJwt: (jwt: string) => Promise<{ ok: true } | { ok: false; error: unknown }>;
  connect: () => Promise<void>;
  login: () => Promise<void>;
  random?: RandomBytes;
  now?: () => number;
  warn?: (...a: unknown[]) => void;
}

export interface FlowState {
  phase: Phase;
  error: string | null;
  cfg: AuthConfig | null;
}

const ACCEPT = { Accept: 'application/json' };

async function getJson(http: HttpFetch, url: string): Promise<unknown> {
  const r = await http({ url, method: 'GET', headers: { ...ACCEPT } });
  if (r.status < 200 || r.status >= 300) throw new Error('HTTP ' + r.status);
  return JSON.parse(r.body);
}

async function postJson(http: HttpFetch, url: string, body: unknown): Promise<unknown> {
  const r = await http({ url, method: 'POST', headers: { ...ACCEPT, 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  if (r.status < 200 || r.status >= 300) throw new Error('HTTP ' + r.status);
  return JSON.parse(r.body);
}

export function parseAuthConfig(v: unknown): AuthConfig | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const text = (x: unknown) => (typeof x === 'string' ? x : '');
  const scopes = Array.isArray(o.scopes)
    ? o.scopes.filter((s): s is string => typeof s === 'string')
    : typeof o.scopes === 'string'
      ? o.scopes.split(/\s+/).filter(Boolean)
      : [];
  return {
    issuer: text(o.issuer),
    clientId: text(o.client_id_desktop) || text(o.client_id),
    scopes,
    flow: text(o.flow) || 'public',
    configured: o.configured === true,
  };
}

export async function fetchAuthConfig(http: HttpFetch, base: string): Promise<AuthConfig | null> {
  try {
    return parseAuthConfig(await getJson(http, base + '/v0/auth/config'));
  } catch {
    return null;
  }
}

// The provider's two endpoints, with the conventional paths when discovery fails.
export async function discover(http: HttpFetch, issuer: string): Promise<{ auth: string; token: string }> {
  const iss = issuer.replace(/\/+$/, '');
  const out = { auth: iss + '/authorize', token: iss + '/token' };
  try {
    const d = (await getJson(http, iss + '/.well-known/openid-configuration')) as Record<string, unknown>;
    if (d && typeof d.authorization_endpoint === 'string') out.auth = d.authorization_endpoint;
    if (d && typeof d.token_endpoint === 'string') out.token = d.token_endpoint;
  } catch {
    // the conventional paths
  }
  return out;
}

export function authorizeUrl(p: Pending, challenge: string): string {
  const q = new URLSearchParams({
    response_type: 'code',
    client_id: p.cfg.clientId,
    redirect_uri: REDIRECT_URI,
    scope: p.cfg.scopes.join(' '),
    state: p.state,
    code_challenge: challenge,
    code_challenge_method: 'S256',
  });
  return p.auth + (p.auth.includes('?') ? '&' : '?') + q.toString();
}

// A pending record from storage: none when missing, incomplete or older than ten minutes (an old
// one is removed).
export function loadPending(storage: KeyValue | null, now: number): Pending | null {
  if (!storage) return null;
  let raw: string | null;
  try {
    raw = storage.getItem(PENDING_KEY);
  } catch {
    return null;
  }
  if (!raw) return null;
  let p: Partial<Pending>;
  try {
    p = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!p || typeof p !== 'object') return null;
  if (typeof p.ts === 'number' && now - p.ts > PENDING_TTL_MS) {
    try {
      storage.removeItem(PENDING_KEY);
    } catch {
      // nothing to drop
    }
    return null;
  }
  const ok =
    typeof p.verifier === 'string' &&
    typeof p.state === 'string' &&
    typeof p.auth === 'string' &&
    typeof p.token === 'string' &&
    typeof p.ts === 'number' &&
    !!p.cfg &&
    typeof p.cfg === 'object';
  return ok ? (p as Pending) : null;
}

export interface Callback {
  code: string | null;
  state: string | null;
  error: string | null;
}

// The first "kest://" address with a query in one deep-link event.
export function parseCallback(urls: string[]): Callback | null {
  const url = urls.find((u) => typeof u === 'string' && u.startsWith('kest://') && u.includes('?'));
  if (!url) return null;
  const q = new URLSearchParams(url.slice(url.indexOf('?') + 1).split('#')[0]);
  return { code: q.get('code'), state: q.get('state'), error: q.get('error') };
}

export function parseTokenAnswer(v: unknown): TokenAnswer | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (typeof o.access_token !== 'string' || o.access_token === '') return null;
  return {
    access_token: o.access_token,
    token_type: typeof o.token_type === 'string' && o.token_type ? o.token_type : 'Bearer',
    tenant: typeof o.tenant === 'string' ? o.tenant : undefined,
    user: typeof o.user === 'string' ? o.user : undefined,
    expires_in: typeof o.expires_in === 'number' ? o.expires_in : undefined,
  };
}

// Trades the code for the service's token: through the hosted exchange for the confidential flow,
// else at the provider's token endpoint and then the hosted verification of the ID token.
export async function exchangeCode(http: HttpFetch, base: string, p: Pending, code: string): Promise<TokenAnswer | null> {
  try {
    if (p.cfg.flow === 'confidential') {
      return parseTokenAnswer(await postJson(http, base + '/v0/auth/exchange', { code, code_verifier: p.verifier, redirect_uri: REDIRECT_URI }));
    }
    const form = new URLSearchParams({
      grant_type: 'authorization_code',
      code,
      code_verifier: p.verifier,
      redirect_uri: REDIRECT_URI,
      client_id: p.cfg.clientId,
    });
    const r = await http({
      url: p.token,
      method: 'POST',
      headers: { ...ACCEPT, 'Content-Type': 'application/x-www-form-urlencoded' },
      body: form.toString(),
    });
    if (r.status < 200 || r.status >= 300) return null;
    const t = JSON.parse(r.body) as { id_token?: unknown };
    if (!t || typeof t.id_token !== 'string' || t.id_token === '') return null;
    return parseTokenAnswer(await postJson(http, base + '/v0/auth/verify', { id_token: t.id_token }));
  } catch {
    return null;
  }
}

type Listener = (s: FlowState) => void;

// The sign-in flow: idle → waiting (browser open) → exchanging → connect; any failure, the timer
// or cancelling goes back to idle.
export class SignInFlow {
  private st: FlowState = { phase: 'idle', error: null, cfg: null };
  private pending: Pending | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private listeners = new Set<Listener>();

  constructor(private readonly d: FlowDeps) {}

  get state(): FlowState {
    return this.st;
  }

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(patch: Partial<FlowState>): void {
    this.st = { ...this.st, ...patch };
    for (const fn of this.listeners) fn(this.st);
  }

  private now(): number {
    return this.d.now ? this.d.now() : Date.now();
  }

  async loadConfig(): Promise<AuthConfig | null> {
    const cfg = await fetchAuthConfig(this.d.http, this.d.serverBase());
    this.set({ cfg });
    return cfg;
  }

  private startTimer(): void {
    this.stopTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.st.phase !== 'idle') this.set({ phase: 'idle', error: T.timeout });
    }, FLOW_TIMEOUT_MS);
  }

  private stopTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private drop(): void {
    this.pending = null;
    try {
      this.d.storage?.removeItem(PENDING_KEY);
    } catch {
      // nothing stored
    }
  }

  private fail(message: string | null): void {
    this.drop();
    this.stopTimer();
    this.set({ phase: 'idle', error: message });
  }

  private starting = false;

  async start(): Promise<void> {
    if (this.st.phase !== 'idle' || this.starting) return;
    this.starting = true;
    try {
      await this.begin();
    } finally {
      this.starting = false;
    }
  }

  private async begin(): Promise<void> {
    this.set({ error: null });
    const cfg = this.st.cfg;
    if (!cfg || !cfg.configured) {
      await this.d.login();
      return;
    }
    const proof = makeProof(this.d.random || secureRandom);
    const ends = await discover(this.d.http, cfg.issuer);
    const pending: Pending = { verifier: proof.verifier, state: proof.state, cfg, auth: ends.auth, token: ends.token, ts: this.now() };
    this.pending = pending;
    try {
      this.d.storage?.setItem(PENDING_KEY, JSON.stringify(pending));
    } catch {
      // kept in memory only
    }
    this.set({ phase: 'waiting' });
    this.startTimer();
    try {
      await this.d.openUrl(authorizeUrl(pending, proof.challenge));
    } catch {
      // the timer and the cancel link cover a browser that did not open
    }
  }

  // The link the application was started with: the host keeps the last one, which may belong to
  // an earlier sign-in, so only a callback for the sign-in pending now is taken.
  async handleLaunchLink(urls: string[]): Promise<void> {
    const cb = parseCallback(urls);
    const pending = this.pending || loadPending(this.d.storage, this.now());
    if (cb && pending && cb.state === pending.state) await this.handleDeepLink(urls);
  }

  cancel(): void {
    this.fail(null);
  }

  async handleDeepLink(urls: string[]): Promise<void> {
    const cb = parseCallback(urls);
    if (!cb) return;
    const pending = this.pending || loadPending(this.d.storage, this.now());
    if (!pending || this.now() - pending.ts > PENDING_TTL_MS) return;
    if (cb.error) return this.fail(T.denied + cb.error);
    if (!cb.code || cb.state !== pending.state) return this.fail(T.notConfirmed);
    this.pending = pending;
    this.set({ phase: 'exchanging', error: null });
    this.startTimer();
    const answer = await exchangeCode(this.d.http, this.d.serverBase(), pending, cb.code);
    if (this.st.phase !== 'exchanging') return; // cancelled or timed out meanwhile
    if (!answer) return this.fail(T.notCompleted);
    this.drop();
    if (!(await this.d.isEnrolled())) {
      const r = await this.d.enrollJwt(answer.access_token);
      if (!r.ok) (this.d.warn || console.warn)(T.enrollWarn, r.error);
    }
    this.stopTimer();
    await this.d.connect();
    this.set({ phase: 'idle' });
  }

  dispose(): void {
    this.stopTimer();
    this.listeners.clear();
  }
}
