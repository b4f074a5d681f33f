// Helpers of the browser tests: the built page served on loopback, Chromium through playwright-core,
// screenshots, and a bridge implemented by the test in place of the desktop host.
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, existsSync } from 'node:fs';
import { extname, join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const distDir = join(uiDir, 'dist');
export const shotDir = resolve(process.env.KEST_UI_SCREENSHOTS || join(uiDir, '../../build/ui-screenshots'));

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
};

// Serves dist/ on 127.0.0.1 with an ephemeral port.
export async function serveDist() {
  if (!existsSync(join(distDir, 'index.html'))) throw new Error('dist/index.html missing: run npm run build first');
  const srv = createServer((req, res) => {
    let p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (p === '/') p = '/index.html';
    const file = join(distDir, p);
    if (!file.startsWith(distDir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[extname(file)] || 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${srv.address().port}/`, close: () => new Promise((r) => srv.close(r)) };
}

export async function launch() {
  const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
  return chromium.launch({ executablePath, args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
}

export async function screenshot(page, name) {
  mkdirSync(shotDir, { recursive: true });
  const path = join(shotDir, name + '.png');
  await page.screenshot({ path });
  console.log('screenshot ' + path);
  return path;
}

// Installs window.kest before the page's scripts: every invoke goes to handle(cmd, args) in the
// test; a handler's thrown text reaches the page as the host's error text.
export async function installBridge(page, handle) {
  await page.exposeFunction('__kestTestInvoke', async (cmd, args) => {
    try {
      return { ok: (await handle(cmd, args)) ?? null };
    } catch (e) {
      return { err: typeof e === 'string' ? e : e.message || String(e) };
    }
  });
  await page.addInitScript(() => {
    const listeners = new Map();
    window.__kestEmit = (event, payload) => {
      for (const cb of listeners.get(event) || []) cb({ event, payload });
    };
    window.kest = {
      invoke: async (cmd, args) => {
        const r = await window.__kestTestInvoke(cmd, args === undefined ? {} : args);
        // As the host does: an Error whose message is the handler's text ({"kind","message"} as JSON).
        if ('err' in r) throw new Error(r.err);
        return r.ok;
      },
      listen(event, cb) {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(cb);
        return () => listeners.get(event).delete(cb);
      },
    };
  });
}

export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__kestEmit(e, p), [event, payload]);

// The shell's HTTP client: {url, method, headers, body} → {status, headers, body}.
export async function shellFetch(args) {
  const r = await fetch(args.url, { method: args.method || 'GET', headers: args.headers || {}, body: args.body, redirect: 'manual' });
  return { status: r.status, headers: [...r.headers.entries()], body: await r.text() };
}

// A tiny runner: named cases, each failure reported, the plain closing line.
export async function run(cases) {
  let passed = 0;
  let failed = 0;
  for (const [name, fn] of cases) {
    const t0 = Date.now();
    try {
      await fn();
      passed++;
      console.log(`ok   ${name} (${Date.now() - t0} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}: ${e && e.stack ? e.stack : e}`);
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  return failed;
}

export function assert(cond, msg) {
  if (!cond) throw new Error('assertion failed: ' + msg);
}

export function assertEq(got, want, msg) {
  const g = JSON.stringify(got);
  const w = JSON.stringify(want);
  if (g !== w) throw new Error(`${msg}: got ${g}, want ${w}`);
}

export async function waitFor(fn, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The contrast ratio (WCAG) of an element's text against what is behind it: its own background
// and its ancestors', composited down to the first opaque one. Colours in any CSS syntax are read
// back through a canvas.
export function contrastOf(page, selector) {
  return page.$eval(selector, (el) => {
    const cv = document.createElement('canvas');
    cv.width = cv.height = 1;
    const g = cv.getContext('2d', { willReadFrequently: true });
    const rgba = (css) => {
      g.clearRect(0, 0, 1, 1);
      g.fillStyle = '#000';
      g.fillStyle = css;
      g.fillRect(0, 0, 1, 1);
      const [r, gr, b, a] = g.getImageData(0, 0, 1, 1).data;
      return [r, gr, b, a / 255];
    };
    const layers = [];
    for (let n = el; n; n = n.parentElement) {
      const c = rgba(getComputedStyle(n).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    let bg = [255, 255, 255];
    for (const [r, gr, b, a] of layers.reverse()) bg = [r * a + bg[0] * (1 - a), gr * a + bg[1] * (1 - a), b * a + bg[2] * (1 - a)];
    const fg = rgba(getComputedStyle(el).color);
    const lum = ([r, gr, b]) =>
      [r, gr, b].map((v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)).reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
    const [hi, lo] = [lum(fg), lum(bg)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  });
}
