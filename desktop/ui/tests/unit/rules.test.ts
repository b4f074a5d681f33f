import { describe, expect, it } from 'vitest';
import { applyTheme, initialTheme, THEME_KEY } from '../../src/app/theme';
import { ContourError, DaemonClient } from '../../src/daemon/client';
import type { HttpRequest } from '../../src/bridge/types';
import { canSubmitCode, pairParts, parsePairInput } from '../../src/rules/paircode';
import { DownloadProgress, type DownloadEvent } from '../../src/rules/progress';

const KEY = 'ab'.repeat(32);

describe('pairing code field', () => {
  it.each([
    ['k7qd m2xp', 'K7QD-M2XP', null, true],
    ['k7qd-m2x', 'K7QD-M2X', null, false],
    ['ab1', 'AB1', null, false],
    ['abcd', 'ABCD', null, false],
    ['ABCD-EFGH-IJ', 'ABCD-EFGH', null, true],
    ['  а-b_c!d e f g h', 'BCDE-FGH', null, false],
    [`abcd-efgh.${KEY}`, `ABCD-EFGH.${KEY}`, KEY, true],
    [`ABCD-EFGH.${KEY.toUpperCase()}`, `ABCD-EFGH.${KEY}`, KEY, true],
    // a key being typed stays, and the code waits for it to be whole
    ['abcd-efgh.abc123', 'ABCD-EFGH.abc123', null, false],
    ['ABCD-EFGH.', 'ABCD-EFGH.', null, false],
    [`ABCD-EFGH.${KEY}ff`, `ABCD-EFGH.${KEY}`, KEY, true],
    [`  ABCD-EFGH.${KEY}\n`, `ABCD-EFGH.${KEY}`, KEY, true],
    [`.${KEY}`, `.${KEY}`, KEY, false],
  ])('%j shows %j', (typed, shown, key, ok) => {
    const p = parsePairInput(typed);
    expect(p.display).toBe(shown);
    expect(p.key).toBe(key);
    expect(canSubmitCode(p)).toBe(ok);
    // the shown text reads back as itself, so editing it keeps both parts
    expect(parsePairInput(p.display)).toEqual(p);
  });

  it.each([
    ['abcd-efgh', 'Код: ABCD-EFGH', /^Ключ шифрования: нет/],
    ['abcd', 'Код: 4 из 8 знаков', /^Ключ шифрования: нет/],
    ['abcd-efgh.abab', 'Код: ABCD-EFGH', /^Ключ шифрования: 4 из 64 знаков/],
    [`abcd-efgh.${KEY}`, 'Код: ABCD-EFGH', /^Ключ шифрования: abab…abab — целиком$/],
  ])('%j names both parts', (typed, code, key) => {
    const parts = pairParts(parsePairInput(typed));
    expect(parts.code).toBe(code);
    expect(parts.key).toMatch(key);
  });
});

describe('update progress', () => {
  const run = (events: DownloadEvent[]) => {
    const p = new DownloadProgress();
    return events.map((e) => p.feed(e));
  };
  it.each([
    ['chunks of a known total', [{ event: 'Started', data: { contentLength: 200 } }, { event: 'Progress', data: { chunkLength: 1 } }, { event: 'Progress', data: { chunkLength: 99 } }, { event: 'Progress', data: { chunkLength: 100 } }], [0, 1, 50, 100]],
    ['halves round upward', [{ event: 'Started', data: { contentLength: 8 } }, { event: 'Progress', data: { chunkLength: 1 } }, { event: 'Progress', data: { chunkLength: 2 } }], [0, 13, 38]],
    ['never above 100', [{ event: 'Started', data: { contentLength: 10 } }, { event: 'Progress', data: { chunkLength: 25 } }], [0, 100]],
    ['nothing without a total', [{ event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 5 } }], [null, null]],
  ] as [string, DownloadEvent[], (number | null)[]][])('%s', (_n, events, want) => {
    expect(run(events)).toEqual(want);
  });
});

describe('theme', () => {
  const store = (v: string | null) => {
    const m = new Map<string, string>();
    if (v !== null) m.set(THEME_KEY, v);
    return { m, getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, x: string) => void m.set(k, x) };
  };
  it.each([
    ['dark', false, 'dark'],
    ['light', true, 'light'],
    ['blue', true, 'dark'],
    [null, false, 'light'],
  ])('stored %j, system dark %j → %s', (stored, prefersDark, want) => {
    expect(initialTheme(store(stored), prefersDark)).toBe(want);
  });
  it('sets the root attribute and stores the choice', () => {
    const s = store(null);
    const attrs: Record<string, string> = {};
    applyTheme({ setAttribute: (n, v) => (attrs[n] = v) }, s, 'dark');
    expect(attrs['data-theme']).toBe('dark');
    expect(s.m.get('kest-theme')).toBe('dark');
  });
});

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
});
