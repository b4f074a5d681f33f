// The built page against a real daemon and sync server on loopback, through a bridge that does
// what the host's commands do: pairing from the pane enrols the device, the status shows, a manual
// sync runs and its events arrive, and a stopped daemon is picked up again.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, assertEq, emit, installBridge, launch, run, screenshot, serveDist, shellFetch, waitFor } from './lib.mjs';
import { Device, runKest, startServer, stop, tempRoot } from './procs.mjs';

const root = tempRoot();
const site = await serveDist();
const admin = 'admin-' + Math.random().toString(36).slice(2);
const server = await startServer(join(root.dir, 'server'), admin);
const device = new Device(join(root.dir, 'device'), server.url);
const browser = await launch();
const calls = [];
const fetched = [];

async function handle(cmd, args) {
  calls.push(cmd);
  switch (cmd) {
    case 'has_mcp_cred':
      return false;
    case 'is_enrolled':
      return device.enrolled();
    case 'get_daemon':
      return device.coords();
    case 'ensure_daemon':
      return device.ensureDaemon();
    case 'enroll_device':
      return device.enroll(args.code, args.appVersion);
    case 'device_name':
      return 'ui-test-host';
    case 'ensure_hooks':
    case 'clear_mcp_token':
      return null;
    case 'plugin:http|fetch': {
      const r = await shellFetch(args);
      fetched.push({ method: args.method, url: args.url, status: r.status });
      return r;
    }
  }
  throw `command ${cmd} not found`;
}

// The daemon's event stream, read by the test itself (the page only polls the status).
async function collectEvents(coords, into, signal) {
  const r = await fetch(`http://127.0.0.1:${coords.port}/v0/events`, { headers: { Authorization: 'Bearer ' + coords.token }, signal });
  const reader = r.body.getReader();
  const dec = new TextDecoder();
  let buf = '';
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buf += dec.decode(value, { stream: true });
      for (const m of buf.matchAll(/^event: ?(.+)$/gm)) if (!into.includes(m[1])) into.push(m[1]);
      for (const m of buf.matchAll(/"type":"([^"]+)"/g)) if (!into.includes(m[1])) into.push(m[1]);
    }
  } catch {
    // aborted at the end of the case
  }
}

const context = await browser.newContext({ viewport: { width: 1120, height: 740 } });
const page = await context.newPage();
page.on('console', (m) => m.type() === 'error' && console.log('page console: ' + m.text()));
await installBridge(page, handle);

const failed = await run([
  [
    'a first start shows the sign-in screen without calling the daemon',
    async () => {
      await page.goto(site.url);
      await page.waitForSelector('.pane-signin');
      assert(!calls.includes('get_daemon') && !calls.includes('ensure_daemon'), 'no daemon asked: ' + calls);
      assertEq(fetched.filter((f) => f.url.includes('127.0.0.1') && f.url.includes('/v0/status')), [], 'no status request');
    },
  ],
  [
    'a pairing string minted by kest-sync pair enrols the device from the pane',
    async () => {
      const minted = JSON.parse(await runKest(['pair', '--server', server.url, '--json'], server.env));
      const [code, key] = minted.pairing.split('.');
      await page.click('text=У меня уже есть Kest на другом устройстве');
      const field = page.getByLabel('Код с другого устройства');
      await field.fill('zzzz-zzzz');
      await page.click('.pair-submit');
      const refused = await (await page.waitForSelector('.pane-pair .signin-error')).textContent();
      assert(refused.trim() !== '' && !device.enrolled(), 'an unknown code is refused with the host\'s text: ' + refused);
      await field.fill(minted.pairing.toLowerCase());
      assertEq(await field.inputValue(), `${code.toUpperCase()}.${key}`, 'field keeps code and key');
      await screenshot(page, 'live-pairing');
      await page.click('.pair-submit');
      await page.waitForSelector('.sidebar', { timeout: 30000 });
      assert(device.enrolled(), 'device token written');
      assertEq(readFileSync(join(device.home, '.kest', 'tenant.key'), 'utf8').trim(), key, 'tenant key written on this device');
    },
  ],
  [
    'the status shows once the host has started the daemon',
    async () => {
      await waitFor(async () => (await page.textContent('.device-card')).includes('Kest на связи'), 'daemon on line');
      assertEq(device.starts, 1, 'daemon started once');
      assertEq(await page.textContent('.device-card-name'), 'ui-test-host', 'device name from the host');
      const polled = fetched.filter((f) => f.url.endsWith('/v0/status'));
      assert(polled.length >= 1 && polled.every((f) => f.status === 200), 'status answered: ' + JSON.stringify(polled));
      await screenshot(page, 'live-frame');
    },
  ],
  [
    'a manual sync runs and its events arrive',
    async () => {
      const events = [];
      const abort = new AbortController();
      const reading = collectEvents(device.coords(), events, abort.signal);
      await new Promise((r) => setTimeout(r, 300));
      await page.evaluate(() => window.__kestApp.syncNow());
      await waitFor(() => events.includes('sync.start') && events.includes('sync.done'), 'sync events, got ' + events.join(','));
      abort.abort();
      await reading;
      const posts = fetched.filter((f) => f.method === 'POST' && f.url.endsWith('/v0/sync'));
      assertEq(posts.map((p) => p.status >= 200 && p.status < 300), [true], 'one sync request answered');
      await waitFor(() => page.evaluate(() => !window.__kestApp.get().syncing), 'syncing cleared');
      assertEq(await page.evaluate(() => window.__kestApp.get().error), null, 'no error');
    },
  ],
  [
    'a daemon that does not answer is named so, and the text clears once it answers again',
    async () => {
      await waitFor(async () => (await page.textContent('.device-card')).includes('Kest на связи'), 'on line first', 30000);
      const pid = device.daemon.pid;
      process.kill(pid, 'SIGSTOP');
      try {
        await waitFor(async () => (await page.textContent('.device-card')).includes('Служба не отвечает'), 'the hung daemon named', 30000);
        await screenshot(page, 'live-daemon-hung');
      } finally {
        process.kill(pid, 'SIGCONT');
      }
      await waitFor(async () => (await page.textContent('.device-card')).includes('Kest на связи'), 'on line again', 30000);
    },
  ],
  [
    'a stopped daemon is picked up again',
    async () => {
      const before = device.coords();
      await device.stopDaemon();
      await waitFor(() => device.starts === 2, 'the page asks the host for a daemon again', 20000);
      const after = device.lastCoords;
      await waitFor(
        () => page.evaluate((port) => window.__kestApp.get().client?.base === 'http://127.0.0.1:' + port && window.__kestApp.get().error === null, after.port),
        'the page on the new daemon',
      );
      assert(after.token !== before.token || after.port !== before.port, 'a new daemon');
      await waitFor(
        () => fetched.some((f) => f.url === `http://127.0.0.1:${after.port}/v0/status` && f.status === 200),
        'a status from the new daemon: ' + JSON.stringify(fetched.slice(-4)),
      );
      assert((await page.textContent('.device-card')).includes('Kest на связи'), 'still on line');
    },
  ],
]);

await browser.close();
await device.stopDaemon();
await stop(server.proc);
await site.close();
root.remove();
void emit;
process.exit(failed ? 1 : 0);
