// The screens against the real `kest-sync serve` and `kest-sync daemon` on loopback, through a
// bridge that does what the host's commands do: a chat archived in the sync tree leaves the
// server's list and comes back on restore; a pairing code minted on the devices screen enrols a
// second device; a fact remembered through the server's tools shows in the memory screens, and
// an edit and a delete there reach the memory. Then the states that are not data: a stopped
// server, a revoked device, no daemon — each said in Russian, and each gone once its cause is.
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { assert, assertEq, installBridge, launch, run, screenshot, serveDist, shellFetch, waitFor } from './lib.mjs';
import { mcpCall } from './mcp.mjs';
import { Device, hostError, kindOfStatus, runKest, startServer, stop, tempRoot } from './procs.mjs';

const root = tempRoot();
const site = await serveDist();
const admin = 'admin-' + Math.random().toString(36).slice(2) + '-0123456789';
// The server's access log: a device at work is never refused by it.
const accessLog = join(root.dir, 'access.log');
let server = await startServer(join(root.dir, 'server'), admin, { accessLog });
// This device joined by a code the server's admin minted, as a user's first computer does: it holds
// a device token, not the admin's.
const device = new Device(join(root.dir, 'device'), server.url);
const firstCode = JSON.parse(await runKest(['pair', '--server', server.url, '--admin-token', admin, '--json'], device.env));
const firstEnrolment = await device.enroll(firstCode.pairing);

// A project with one chat, pushed from this device, so the server lists it.
const folder = join(device.home, 'work', 'app');
mkdirSync(folder, { recursive: true });
await runKest(['link', '--id', 'proj-app', '--folder', folder, '--transport-kest', server.url], device.env);
const chatDir = join(device.env.KEST_CLAUDE_DIR, folder.replace(/[^a-zA-Z0-9]/g, '-'));
mkdirSync(chatDir, { recursive: true });
writeFileSync(join(chatDir, 'chat-1.jsonl'), JSON.stringify({ type: 'user', cwd: folder, sessionId: 'chat-1', message: { role: 'user', content: 'hello' } }) + '\n');
await runKest(['sync'], device.env);

const token = () => readFileSync(join(device.home, '.kest', 'token'), 'utf8').trim();
// The server's answers as the host's commands give them: a refusal carries the kind of its status,
// a server out of reach is "unreachable".
async function serverGet(path) {
  let r;
  try {
    r = await fetch(server.url + path, { headers: { Authorization: 'Bearer ' + token() } });
  } catch (e) {
    throw hostError('unreachable', `${path}: ${e.cause?.code || e.message}`);
  }
  const text = await r.text();
  if (!r.ok) throw hostError(kindOfStatus(r.status), `${path} ${r.status}: ${text}`);
  return JSON.parse(text);
}

// While set, the host cannot start a daemon (as when the sidecar fails), and none is running.
let daemonRefused = false;
const serverChats = async () => (await serverGet('/v0/projects/proj-app/chats')).chats.map((c) => c.sid);

async function handle(cmd, args) {
  switch (cmd) {
    case 'has_mcp_cred':
      return true;
    case 'is_enrolled':
      return device.enrolled();
    case 'get_daemon':
      return daemonRefused ? null : device.coords();
    case 'ensure_daemon':
      if (daemonRefused) throw hostError('internal', 'kest-sync daemon did not start');
      return device.ensureDaemon();
    case 'enroll_device':
      return device.enroll(args.code, args.appVersion);
    case 'device_name':
      return 'ui-live-host';
    case 'ensure_hooks':
    case 'clear_mcp_token':
    case 'mcp_bearer':
      return null;
    case 'mcp_call':
      try {
        return await mcpCall(server.url, token(), args.tool, args.args ?? {});
      } catch (e) {
        const status = /^mcp(?: init)? (\d+)/.exec(String(e));
        throw hostError(status ? kindOfStatus(Number(status[1])) : 'unreachable', String(e.message || e));
      }
    case 'list_projects':
      return serverGet('/v0/projects');
    case 'list_chats':
      return serverGet('/v0/projects/' + encodeURIComponent(args.pid) + '/chats');
    case 'local_project_ids': {
      const f = join(device.home, '.kest', 'registry.json');
      return existsSync(f) ? (JSON.parse(readFileSync(f, 'utf8')).projects ?? []).map((p) => p.project_id) : [];
    }
    case 'link_project':
      await runKest(['link', '--id', args.projectId, '--name', args.name, '--folder', args.folder, '--transport-kest', server.url], device.env);
      return { ok: true };
    case 'plugin:http|fetch':
      return shellFetch(args);
  }
  throw `command ${cmd} not found`;
}

const browser = await launch();
const context = await browser.newContext({ viewport: { width: 1120, height: 780 } });
const page = await context.newPage();
page.on('pageerror', (e) => console.log('page error: ' + e));
await installBridge(page, handle);
await page.goto(site.url);
await page.waitForSelector('.sidebar');
await waitFor(async () => (await page.textContent('.device-card')).includes('Kest на связи'), 'the daemon on line', 30000);
const UNREACHABLE = 'Нет связи с сервером Kest. Проверьте интернет — Kest повторит сам, как только связь появится.';
const REFUSED_SHORT = 'Сервер не принимает это устройство';
const REVOKED = 'Сервер больше не принимает это устройство: его отвязали на другом устройстве или сервер сбросили. Подключите его заново кодом с другого устройства.';
const open = async (nav, screen) => {
  await page.click(nav);
  await page.waitForSelector(`[data-screen="${screen}"]`);
};

const failed = await run([
  [
    'a chat archived in the sync tree leaves the server and comes back after a restore',
    async () => {
      await open('[data-nav="vscode"]', 'vscode');
      await page.waitForSelector('[data-chat="chat-1"]', { timeout: 20000 });
      assertEq(await page.textContent('[data-project="proj-app"] [data-pill]'), '100%', 'the project is complete here');
      assertEq(await serverChats(), ['chat-1'], 'the server lists the chat');
      await page.click('[data-chat="chat-1"] [aria-label="В архив"]');
      await waitFor(async () => (await serverChats()).length === 0, 'the chat gone from the server');
      await page.click('[role="switch"]');
      await page.waitForSelector('[data-chat="chat-1"][data-archived="yes"]');
      await screenshot(page, 'live-vscode-archived');
      await page.click('[data-chat="chat-1"] [title="Восстановить"]');
      await waitFor(async () => (await serverChats()).includes('chat-1'), 'the chat back on the server');
      await page.waitForSelector('[data-chat="chat-1"][data-archived="no"]', { timeout: 15000 });
      assert(!(await page.$('main .note-error')), 'no error note');
    },
  ],
  [
    'a device enrolled by code adds two more: one types the short code, one pastes the whole string into the app',
    async () => {
      await open('.device-card', 'devices');
      await page.waitForSelector('[data-action="pair"]');
      const mint = async (before) => {
        await page.click('[data-action="pair"]');
        await waitFor(async () => (await page.$('[data-code]')) && (await page.textContent('[data-code]')).trim() !== before, 'a new code', 15000);
        return [(await page.textContent('[data-code]')).trim(), (await page.textContent('[data-string]')).trim()];
      };
      const [short, whole] = await mint('');
      assert(/^[A-Z0-9]{4}-[A-Z0-9]{4}$/.test(short), 'the short code: ' + short);
      assert(new RegExp('^' + short + '\\.[0-9a-f]{64}$').test(whole), 'the whole string: ' + whole);
      assert((await page.textContent('[data-pairing]')).includes('Этот короткий код можно ввести вручную.'), 'the card says what the code is for');
      assert(/истекает через \d+:\d\d$/.test(await page.textContent('[data-left]')), 'time left shown');
      assertEq(await page.$$('[data-action="revoke"]').then((l) => l.length), 0, 'no revoking other devices without the admin token');

      const second = new Device(join(root.dir, 'second'), server.url);
      const enrolled = JSON.parse(await runKest(['enroll', '--server', server.url, '--code', short.toLowerCase(), '--name', 'second-pc', '--json'], second.env));
      assertEq(enrolled.ok, true, 'enrolment with the short code');

      // The third device enrols from its own sign-in screen with the pasted string.
      const [short3, whole3] = await mint(short);
      const third = new Device(join(root.dir, 'third'), server.url);
      const page3 = await context.newPage();
      await installBridge(page3, async (cmd, args) => {
        switch (cmd) {
          case 'has_mcp_cred':
            return false;
          case 'is_enrolled':
            return third.enrolled();
          case 'enroll_device':
            return third.enroll(args.code, args.appVersion);
          case 'get_daemon':
            return third.coords();
          case 'ensure_daemon':
            return third.ensureDaemon();
          case 'device_name':
            return 'third-pc';
          case 'ensure_hooks':
          case 'clear_mcp_token':
          case 'mcp_bearer':
            return null;
          case 'plugin:http|fetch':
            return shellFetch(args);
        }
        throw `command ${cmd} not found`;
      });
      try {
        await page3.goto(site.url);
        await page3.click('text=У меня уже есть Kest на другом устройстве');
        const field = page3.getByLabel('Код с другого устройства');
        await field.fill(whole3);
        assertEq(await field.inputValue(), whole3, 'the field keeps the whole string');
        assertEq(await page3.textContent('[data-part="code"]'), 'Код: ' + short3, 'the code part');
        assert((await page3.textContent('[data-part="key"]')).endsWith('— целиком'), 'the key part');
        await screenshot(page3, 'live-pairing-whole-string');
        await page3.click('.pair-submit');
        await page3.waitForSelector('.sidebar', { timeout: 30000 });
        assert(third.enrolled(), 'the third device holds a token');
        assertEq(readFileSync(join(third.home, '.kest', 'tenant.key'), 'utf8').trim(), whole3.split('.')[1], 'and the tenant key');
      } finally {
        await page3.close();
        await third.stopDaemon();
      }

      await open('[data-nav="overview"]', 'overview');
      await open('.device-card', 'devices');
      await page.waitForSelector(`[data-device="${enrolled.device_id}"]`, { timeout: 15000 });
      const row = await page.textContent(`[data-device="${enrolled.device_id}"]`);
      assert(row.includes('second-pc') && row.includes('добавлено с «ui-test-host»'), 'the new device listed with who added it: ' + row);
      assertEq(await page.$$('[data-device]').then((l) => l.length), 3, 'this device and the two it added');
      await screenshot(page, 'live-devices');
    },
  ],
  [
    'a fact remembered through the server shows in Overview and Context; an edit and a delete reach the memory',
    async () => {
      const made = await mcpCall(server.url, admin, 'remember', { subject: 'user', type: 'rules', content: 'Отвечать коротко и по делу' });
      assert(typeof made[0]?.id === 'string', 'remembered: ' + JSON.stringify(made));
      await open('[data-nav="overview"]', 'overview');
      await waitFor(async () => (await page.textContent('main')).includes('Отвечать коротко и по делу'), 'the fact on the overview');
      assertEq(await page.textContent('[data-figure="Фактов в памяти"] .figure-value'), '1', 'one fact');

      await open('[data-nav="context"]', 'context');
      await page.waitForSelector(`[data-fact="${made[0].id}"]`);
      await page.click(`[data-fact="${made[0].id}"] [aria-label="Править"]`);
      await page.fill('.fact-editor', 'Отвечать подробно, с примерами');
      await page.click('button:has-text("Сохранить")');
      await waitFor(async () => (await page.textContent('main')).includes('Отвечать подробно, с примерами'), 'the edited fact listed');
      const resolved = await mcpCall(server.url, admin, 'resolve', { subject: 'user' });
      assertEq(resolved.map((f) => f.content), ['Отвечать подробно, с примерами'], 'the next resolve sees the edit');

      await page.click(`[data-fact="${resolved[0].id}"] [aria-label="Удалить"]`);
      await page.click('.btn-danger');
      await waitFor(async () => (await page.textContent('main')).includes('Ничего не найдено.'), 'the list empty after the delete');
      assertEq(await mcpCall(server.url, admin, 'resolve', { subject: 'user' }), [], 'the delete hides the fact');
    },
  ],
  [
    'every request of the enrolled device and its daemon carries a token the server accepts',
    async () => {
      const refused = readFileSync(accessLog, 'utf8')
        .split('\n')
        .filter((l) => /"status":40[13],/.test(l));
      assertEq(refused, [], 'no request refused');
    },
  ],
  [
    'a stopped server is named in Russian on the devices screen and the sync tree, and the text clears by itself once it is back',
    async () => {
      await open('[data-nav="overview"]', 'overview');
      await open('.device-card', 'devices');
      await page.waitForSelector('[data-device]', { timeout: 15000 });
      await stop(server.proc);
      try {
        await open('[data-nav="vscode"]', 'vscode');
        const tree = await page.waitForSelector('main [data-failure="unreachable"]', { timeout: 20000 });
        assert((await tree.textContent()).startsWith('Не удалось получить проекты. ' + UNREACHABLE), 'the sync tree says so: ' + (await tree.textContent()));
        await open('.device-card', 'devices');
        // The daemon answers the devices screen; its word for a server out of reach is the same.
        const note = await page.waitForSelector('main [data-failure="unreachable"]', { timeout: 20000 });
        assert((await note.textContent()).includes(UNREACHABLE), 'the devices screen says so: ' + (await note.textContent()));
        assertEq(await page.$$('[data-device]').then((l) => l.length), 0, 'no device listed while the server is away');
        await screenshot(page, 'live-server-stopped');
      } finally {
        server = await startServer(server.home, admin, { addr: server.addr, accessLog });
      }
      // The screen asks again on its own (every 10 s) and the note goes.
      await page.waitForSelector('[data-device]', { timeout: 30000 });
      assertEq(await page.$$('main [data-failure]').then((l) => l.length), 0, 'the note gone');
    },
  ],
  [
    'a device the server revoked is told so on the overview, the sidebar and Devices, and offered to pair again; a new code brings it back and the words go by themselves',
    async () => {
      const r = await fetch(`${server.url}/v0/devices/${encodeURIComponent(firstEnrolment.device_id)}`, { method: 'DELETE', headers: { Authorization: 'Bearer ' + admin } });
      assertEq(r.status, 200, 'revoked by the admin: ' + (await r.text()));
      await open('[data-nav="overview"]', 'overview');
      await open('[data-nav="vscode"]', 'vscode');
      const note = await page.waitForSelector('main [data-failure="unauthorized"]', { timeout: 20000 });
      assert((await note.textContent()).includes(REVOKED), 'the page says the server no longer accepts it: ' + (await note.textContent()));
      await screenshot(page, 'live-device-revoked');

      // The status says so too (the refused call made the daemon ask the server again).
      await open('[data-nav="overview"]', 'overview');
      const said = await page.waitForSelector('main [data-refused]', { timeout: 20000 });
      assertEq((await said.textContent()).replace('Подключить заново', '').trim(), REVOKED, 'the overview says it');
      await waitFor(async () => (await page.textContent('.device-card')).includes(REFUSED_SHORT), 'the sidebar says it');
      assert(!(await page.textContent('.device-card')).includes('Kest на связи'), 'not "on line" while refused');
      await open('[data-nav="vscode"]', 'vscode');
      await waitFor(async () => (await page.textContent('.sync-facts')).includes('Сервер не принимает это устройство'), 'the sync tree facts say it');
      await open('.device-card', 'devices');
      await page.waitForSelector('main [data-refused]');
      assert((await page.textContent('main [data-refused]')).includes(REVOKED), 'Devices says it');
      assertEq(await page.$$('[data-action="pair"]').then((l) => l.length), 0, 'no pairing code offered by a refused device');
      await waitFor(async () => !(await page.$('main [data-state="loading"]')), 'the list asked');
      assertEq(await page.$$('main [data-failure="unauthorized"]').then((l) => l.length), 0, 'said once, not again as the list failure');
      await screenshot(page, 'live-device-refused-devices');

      await page.click('main [data-refused] [data-action="pair-again"]');
      await page.waitForSelector('.pane-signin');
      const code = JSON.parse(await runKest(['pair', '--server', server.url, '--admin-token', admin, '--json'], device.env));
      await page.click('text=У меня уже есть Kest на другом устройстве');
      await page.getByLabel('Код с другого устройства').fill(code.pairing);
      await page.click('.pair-submit');
      await page.waitForSelector('.sidebar', { timeout: 30000 });
      await open('[data-nav="overview"]', 'overview');
      await waitFor(async () => !(await page.$('main [data-refused]')), 'the overview note gone by itself', 20000);
      await waitFor(async () => (await page.textContent('.device-card')).includes('Kest на связи'), 'the sidebar on line again', 20000);
      await open('.device-card', 'devices');
      await page.waitForSelector('[data-device]', { timeout: 20000 });
      assertEq(await page.$$('main [data-refused], main [data-failure]').then((l) => l.length), 0, 'nothing refused on Devices');
      await open('[data-nav="vscode"]', 'vscode');
      await page.waitForSelector('[data-project="proj-app"]', { timeout: 20000 });
      assertEq(await page.$$('main [data-failure]').then((l) => l.length), 0, 'no failure once paired again');
    },
  ],
  [
    'without a daemon no sample data shows: only that Kest is not running and the button that starts it',
    async () => {
      daemonRefused = true;
      await device.stopDaemon();
      await page.reload();
      await page.waitForSelector('[data-daemon-absent]', { timeout: 20000 });
      assertEq((await page.textContent('[data-absent-text]')).trim(), 'Kest не запущен на этом компьютере: пока он не работает, чаты не синхронизируются и список устройств недоступен.', 'the truth');
      assert((await page.textContent('.device-card')).includes('Kest не запущен'), 'the device card agrees');
      await open('.device-card', 'devices');
      assertEq(await page.$$('[data-device]').then((l) => l.length), 0, 'no device rows');
      assertEq(await page.$$('[data-action="pair"]').then((l) => l.length), 0, 'no pairing without a daemon');
      assert((await page.textContent('main')).includes('Список устройств появится, когда Kest запустится'), 'the devices screen says why it is empty');
      await open('[data-nav="vscode"]', 'vscode');
      assertEq((await page.textContent('[data-sync-title]')).trim(), 'Kest не запущен — синхронизации нет', 'the sync tree title');
      assert(await page.$eval('[data-action="sync-now"]', (b) => b.disabled), 'no sync without a daemon');
      const text = await page.textContent('body');
      for (const sample of ['MacBook-Pro-Anna', 'workstation', 'kest-docs', 'landing', '/Users/anna']) assert(!text.includes(sample), 'no sample data: ' + sample);
      await screenshot(page, 'live-no-daemon');

      await page.click('[data-action="start-daemon"]');
      await page.waitForSelector('[data-start-failed]');
      daemonRefused = false;
      await page.click('[data-action="start-daemon"]');
      await waitFor(async () => (await page.textContent('.device-card')).includes('Kest на связи'), 'on line once started', 30000);
      assertEq(await page.$$('[data-daemon-absent]').then((l) => l.length), 0, 'the note gone');
      assert(!(await page.$eval('[data-action="sync-now"]', (b) => b.disabled)), 'sync offered again');
    },
  ],
]);

await browser.close();
await device.stopDaemon();
await stop(server.proc);
await site.close();
root.remove();
process.exit(failed ? 1 : 0);
