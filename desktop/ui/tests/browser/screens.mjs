// The main frame's screens in the browser: each screen in preview mode (light and dark
// screenshots), then every screen against a bridge and a daemon played by the test, so that each
// state, text and call can be brought about and checked.
import { assert, assertEq, installBridge, launch, run, screenshot, serveDist, waitFor } from './lib.mjs';

const site = await serveDist();
const browser = await launch();

const SCREENS = [
  ['overview', 'Обзор', '[data-nav="overview"]'],
  ['context', 'Контекст', '[data-nav="context"]'],
  ['tools', 'Инструменты', '[data-nav="tools"]'],
  ['vscode', 'VS Code', '[data-nav="vscode"]'],
  ['devices', 'Устройства', '.device-card'],
  ['settings', 'Настройки', '[aria-label="Настройки"]'],
];

const mainText = (page) => page.textContent('main');
// A failure as the host reports it.
const hostError = (kind, message) => JSON.stringify({ kind, message });
const shows = (page, text, what = text) => waitFor(async () => (await mainText(page)).includes(text), JSON.stringify(what));

// A test double of this device: the host's commands and, behind the shell's HTTP client, the
// daemon's control routes. Every call is recorded.
function fakeDevice({ status, commands = {}, routes = {} }) {
  const dev = { status, calls: [], requests: [] };
  dev.handle = async (cmd, args) => {
    dev.calls.push({ cmd, args });
    if (cmd === 'plugin:http|fetch') {
      const path = new URL(args.url).pathname;
      const key = `${args.method} ${path}`;
      dev.requests.push({ key, body: args.body ? JSON.parse(args.body) : undefined });
      const route = routes[key] ?? Object.entries(routes).find(([k]) => k.endsWith('*') && key.startsWith(k.slice(0, -1)))?.[1];
      const answer = key === 'GET /v0/status' ? { status: 200, body: dev.status } : route ? await route(args, dev) : { status: 200, body: {} };
      return { status: answer.status, headers: [], body: typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body) };
    }
    if (cmd in commands) {
      const v = commands[cmd];
      return typeof v === 'function' ? v(args, dev) : v;
    }
    switch (cmd) {
      case 'has_mcp_cred':
      case 'is_enrolled':
        return true;
      case 'get_daemon':
      case 'ensure_daemon':
        return { port: 47999, token: 'daemon-token' };
      case 'device_name':
        return 'ui-host';
      case 'ensure_hooks':
      case 'clear_mcp_token':
        return null;
      case 'mcp_bearer':
        return null;
      case 'local_project_ids':
        return [];
      case 'list_projects':
        return { projects: [] };
      case 'mcp_call':
        return [];
    }
    throw `command ${cmd} not found`;
  };
  dev.called = (cmd) => dev.calls.filter((c) => c.cmd === cmd);
  dev.sent = (key) => dev.requests.filter((r) => r.key === key);
  return dev;
}

const baseStatus = (over = {}) => ({
  daemon: { healthy: true },
  loggedIn: true,
  device: 'dev-self',
  server: { url: 'http://127.0.0.1:1', reachable: true },
  syncing: false,
  folders: [],
  ...over,
});

async function openWith(dev, screen, opts = {}) {
  const ctx = await browser.newContext({ viewport: { width: 1120, height: 780 }, colorScheme: 'light' });
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: site.url });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (opts.clock) await page.clock.install({ time: opts.clock });
  await page.addInitScript(() => (window.__kestConfig = { serverBase: 'https://sync.kest.dev/' }));
  await installBridge(page, dev.handle);
  await page.goto(site.url);
  await page.waitForSelector('.sidebar');
  await waitFor(() => page.evaluate(() => window.__kestApp.get().status?.device === 'dev-self'), 'the status');
  const nav = SCREENS.find((s) => s[0] === screen)[2];
  await page.click(nav);
  await page.waitForSelector(`[data-screen="${screen}"]`);
  return { page, errors, close: () => ctx.close() };
}

const failed = await run([
  [
    'the sidebar: help explains the screens, account opens the settings at the account',
    async () => {
      const { page, close } = await openWith(fakeDevice({ status: baseStatus() }), 'overview');
      await page.click('[data-action="help"]');
      await page.waitForSelector('[data-dialog="help"]');
      assert((await page.textContent('[data-dialog="help"]')).includes('«Добавить устройство» даёт код'), 'help text');
      await page.click('[data-dialog="help"] button:has-text("Понятно")');
      await waitFor(async () => !(await page.$('[data-dialog="help"]')), 'help closed');
      await page.click('[data-action="account"]');
      await page.waitForSelector('[data-screen="settings"]');
      await waitFor(() => page.$eval('#account', (e) => e.getBoundingClientRect().top >= 0 && e.getBoundingClientRect().bottom <= innerHeight), 'the account section in view');
      await close();
    },
  ],
  [
    'no daemon: only what is true, no sample data, and no action that cannot work',
    async () => {
      const none = fakeDevice({ status: baseStatus(), commands: { get_daemon: null, ensure_daemon: null } });
      const ctx = await browser.newContext({ viewport: { width: 1120, height: 780 } });
      const page = await ctx.newPage();
      await installBridge(page, none.handle);
      await page.goto(site.url);
      await page.waitForSelector('.sidebar');
      await waitFor(async () => (await page.textContent('.device-card')).includes('Kest не запущен'), 'the daemon named as not running');
      assertEq(await page.textContent('.device-card-name'), 'ui-host', 'this computer by its own name');
      await page.click('[data-nav="vscode"]');
      await page.waitForSelector('[data-screen="vscode"]');
      await waitFor(async () => (await page.textContent('[data-sync-title]')).includes('Kest не запущен'), 'no automatic sync claimed');
      const text = await page.textContent('body');
      for (const untrue of ['MacBook-Pro-Anna', 'Сервер на связи', 'Синхронизируется автоматически', 'Служба активна'])
        assert(!text.includes(untrue), 'nothing untrue: ' + untrue);
      assert(await page.$eval('[data-action="sync-now"]', (b) => b.disabled), 'no sync without a daemon');
      await page.click('.device-card');
      await page.waitForSelector('[data-screen="devices"]');
      await waitFor(async () => (await mainText(page)).includes('Список устройств появится, когда Kest запустится'), 'what fixes it');
      assertEq(await page.$$('[data-action="pair"]').then((l) => l.length), 0, 'no add button that cannot work');
      assertEq(none.called('plugin:http|fetch').length, 0, 'no daemon asked');
      await ctx.close();
    },
  ],
  [
    'every screen in preview mode, light and dark',
    async () => {
      for (const scheme of ['light', 'dark']) {
        const ctx = await browser.newContext({ viewport: { width: 1120, height: 780 }, colorScheme: scheme });
        const page = await ctx.newPage();
        const errors = [];
        page.on('pageerror', (e) => errors.push(String(e)));
        await page.goto(site.url);
        await page.waitForSelector('.sidebar');
        assertEq(await page.getAttribute('html', 'data-theme'), scheme, 'theme');
        for (const [id, title, nav] of SCREENS) {
          await page.click(nav);
          await page.waitForSelector(`[data-screen="${id}"] h1`);
          assertEq((await page.textContent(`[data-screen="${id}"] h1`)).trim(), title, id + ' heading');
          await page.waitForFunction(() => !document.querySelector('main [data-state="loading"]'));
          await page.waitForTimeout(150);
          await screenshot(page, `screen-${id}-${scheme}`);
        }
        assertEq(errors, [], 'page errors');
        await ctx.close();
      }
    },
  ],
  [
    'overview: figures, the five freshest facts, links; an empty memory shows four zeros',
    async () => {
      const facts = Array.from({ length: 7 }, (_, i) => ({
        id: 'f' + i, subject_id: i === 6 ? 'other' : 'user', type: ['rules', 'profile', 'rules'][i % 3],
        scope: i % 2 ? 'personal' : 'work', confidence: 0.5, time: '2026-01-0' + (i + 1) + 'T00:00:00Z', content: 'факт ' + i, verbatim: i === 0 ? 'дословно' : '',
      }));
      let answer = facts;
      const dev = fakeDevice({ status: baseStatus(), commands: { mcp_call: () => answer } });
      const { page, errors, close } = await openWith(dev, 'overview');
      await shows(page, 'факт 0');
      assertEq(await page.$$eval('.figure-value', (els) => els.map((e) => e.textContent)), ['7', '2', '3', '4'], 'figures');
      assertEq(await page.$$eval('.fact', (els) => els.length), 5, 'five cards');
      assertEq(await page.textContent('[data-fact="f0"] .fact-tags'), 'правилорабочееувер. 0.502026-01-01', 'tags of a card');
      assert((await page.textContent('[data-fact="f0"]')).includes('«дословно»'), 'verbatim in quotes');
      assertEq(await page.$$eval('[data-fact] .icon-btn', (els) => els.length), 0, 'no actions on the overview');
      assertEq(dev.called('mcp_call')[0].args, { tool: 'resolve', args: { subject: 'user', limit: 200 } }, 'the call');
      await page.click('[data-link="context"]');
      await page.waitForSelector('[data-screen="context"]');
      answer = [];
      await page.click('[data-nav="overview"]');
      await shows(page, 'Память пока пуста — она наполнится, когда помощники начнут её вести.');
      assertEq(await page.$$eval('.figure-value', (els) => els.map((e) => e.textContent)), ['0', '0', '0', '0'], 'four zeros');
      await page.click('[data-link="vscode"]');
      await page.waitForSelector('[data-screen="vscode"]');
      assertEq(errors, [], 'page errors');
      await close();
    },
  ],
  [
    'memory failures: by their kind, auth failures get the reconnect text, others their own',
    async () => {
      let failure = hostError('unauthorized', 'mcp: no credential accepted');
      const dev = fakeDevice({ status: baseStatus(), commands: { mcp_call: () => { throw failure; } } });
      const { page, close } = await openWith(dev, 'overview');
      await shows(page, 'Не удалось загрузить память. Память не подключена — переподключите вход в настройках.');
      assertEq(await page.$$eval('.figure-value', (els) => els.map((e) => e.textContent)), ['—', '—', '—', '—'], 'dashes without an answer');
      await page.click('[data-nav="context"]');
      await shows(page, 'Память не подключена — переподключите вход в настройках.');
      failure = hostError('unreachable', 'mcp: connection refused');
      await page.click('[data-nav="tools"]');
      await shows(page, 'Не удалось получить подключения. Нет связи с сервером Kest.');
      await page.click('[data-action="failure-detail"]');
      await shows(page, 'mcp: connection refused', 'the words behind it on demand');
      // Words alone decide nothing: a plain text naming 401 is not a refused sign-in.
      failure = 'mcp 401: words only';
      await page.click('[data-nav="overview"]');
      await shows(page, 'Не удалось загрузить память. Что-то пошло не так внутри Kest.');
      await close();
    },
  ],
  [
    'context: a slow answer to an older search never replaces the newer one',
    async () => {
      const facts = [
        { id: 'slow', type: 'rules', content: 'старый ответ' },
        { id: 'fast', type: 'rules', content: 'новый ответ' },
      ];
      let slowDone;
      const slowAnswered = new Promise((r) => (slowDone = r));
      const dev = fakeDevice({
        status: baseStatus(),
        commands: {
          mcp_call: async ({ args }) => {
            if (args.query === 'старый') {
              await new Promise((r) => setTimeout(r, 700));
              slowDone();
              return [facts[0]];
            }
            return args.query === 'новый' ? [facts[1]] : facts;
          },
        },
      });
      const { page, errors, close } = await openWith(dev, 'context');
      await shows(page, 'старый ответ');
      await page.fill('input[type="search"]', 'старый');
      await page.press('input[type="search"]', 'Enter');
      await page.fill('input[type="search"]', 'новый');
      await page.press('input[type="search"]', 'Enter');
      await shows(page, 'новый ответ');
      await slowAnswered;
      await page.waitForTimeout(200);
      assertEq(await page.$$eval('[data-fact]', (els) => els.map((e) => e.dataset.fact)), ['fast'], 'the newer search shown');
      assertEq(errors, [], 'page errors');
      await close();
    },
  ],
  [
    'context: search, chips, edit and delete through the memory tools',
    async () => {
      const facts = [
        { id: 'a', type: 'rules', scope: 'work', content: 'Коммиты короткие' },
        { id: 'b', type: 'profile', scope: 'personal', content: 'Живёт в Лиссабоне' },
      ];
      const dev = fakeDevice({
        status: baseStatus(),
        commands: {
          mcp_call: ({ tool, args }) => {
            if (tool === 'resolve') return args.query ? facts.filter((f) => f.content.toLowerCase().includes(args.query.toLowerCase())) : facts;
            if (tool === 'edit') return [{ ...facts[0], id: 'a2', content: args.content }];
            if (tool === 'delete') throw 'mcp error: {"code":-32602,"message":"no such fact"}';
            return [];
          },
        },
      });
      const { page, close } = await openWith(dev, 'context');
      await shows(page, 'Живёт в Лиссабоне');
      assertEq(await page.textContent('[data-count]'), '2', 'count');
      assertEq(await page.getAttribute('input[type="search"]', 'placeholder'), 'Поиск по фактам…', 'placeholder');
      await page.click('.chip:has-text("Правила")');
      assertEq(await page.textContent('[data-count]'), '1', 'filtered on the client');
      await page.fill('input[type="search"]', 'нет такого');
      await page.press('input[type="search"]', 'Enter');
      await shows(page, 'Ничего не найдено в разделе «правило».');
      assertEq(dev.called('mcp_call').at(-1).args, { tool: 'resolve', args: { subject: 'user', query: 'нет такого', limit: 50 } }, 'search call');
      await page.click('.chip:has-text("Все")');
      await shows(page, 'Ничего не найдено.');

      await page.fill('input[type="search"]', 'коммиты');
      await page.press('input[type="search"]', 'Enter');
      await shows(page, 'Коммиты короткие');
      await page.click('[data-fact="a"] [aria-label="Править"]');
      assert(await page.evaluate(() => document.activeElement?.tagName === 'TEXTAREA'), 'editor focused');
      await page.fill('.fact-editor', '   ');
      assert(await page.isDisabled('button:has-text("Сохранить")'), 'blank text cannot be saved');
      await page.fill('.fact-editor', 'Коммиты короткие, по-английски');
      await page.click('button:has-text("Сохранить")');
      await waitFor(async () => !(await page.$('.fact-editor')), 'editor closed');
      const calls = dev.called('mcp_call').map((c) => c.args);
      assertEq(calls.at(-2), { tool: 'edit', args: { id: 'a', content: 'Коммиты короткие, по-английски' } }, 'edit call');
      assertEq(calls.at(-1), { tool: 'resolve', args: { subject: 'user', query: 'коммиты', limit: 50 } }, 'reload with the search text');

      await page.click('[data-fact="a"] [aria-label="Удалить"]');
      await shows(page, 'Удалить из памяти? Помощники перестанут его видеть.');
      await page.click('.fact button:has-text("Отмена")');
      assert(!(await mainText(page)).includes('Удалить из памяти?'), 'cancel leaves the confirmation');
      await page.click('[data-fact="a"] [aria-label="Удалить"]');
      await page.click('.btn-danger');
      await shows(page, 'Что-то пошло не так внутри Kest.', 'a delete that failed');
      await page.click('[data-action="failure-detail"]');
      await shows(page, 'mcp error: {"code":-32602,"message":"no such fact"}', 'the raw failure of a delete on demand');
      assertEq(dev.called('mcp_call').at(-1).args, { tool: 'delete', args: { id: 'a' } }, 'delete call');
      await close();
    },
  ],
  [
    'tools: tiles, connect opens the setup dialog with the placeholder, copy, disconnect',
    async () => {
      const connections = [{ kind: 'consumer', provider: 'ai.google.gemini', status: 'connected', token_ref: 'tok-gemini' }];
      const dev = fakeDevice({
        status: baseStatus(),
        commands: {
          mcp_call: ({ tool, args }) => {
            if (tool === 'connections_list') return [{ connections }];
            if (tool === 'connections_connect') {
              connections.push({ kind: args.kind, provider: args.provider, status: 'connected' });
              return [{ ok: true }];
            }
            if (tool === 'connections_disconnect') {
              connections.splice(connections.findIndex((c) => c.provider === args.provider), 1);
              return [];
            }
            return [];
          },
        },
      });
      const { page, close } = await openWith(dev, 'tools');
      await page.waitForSelector('[data-tile="ai.google.gemini"][data-connected="yes"]');
      const text = await mainText(page);
      for (const t of ['Источники — Kest берёт из них контекст', 'ИИ-помощники — подключите к своей памяти Kest', 'Notion', 'Заметки и базы', 'WhatsApp, Telegram (Pleex)', 'Продукты Tamsa', 'Moonshot', 'Anysphere']) {
        assert(text.includes(t), 'tools show ' + t);
      }
      assertEq(await page.$$eval('.tile', (els) => els.length), 9, 'nine tiles');

      await page.click('[data-tile="ai.anthropic.claude"] button:has-text("Подключить")');
      await page.waitForSelector('[data-dialog="setup"]');
      assertEq(dev.called('mcp_call').find((c) => c.args.tool === 'connections_connect').args.args,
        { kind: 'consumer', provider: 'ai.anthropic.claude', display_name: 'Claude' }, 'connect call');
      const dialog = await page.textContent('[data-dialog="setup"]');
      for (const t of ['Подключить Claude к памяти', 'Вставьте это в MCP-настройки Claude — и он берёт ваш контекст из Kest.',
        'Токен подключения Kest показывает один раз, при подключении. Если он потерян, отключите помощника и подключите снова. Ниже — шаблон с местом для токена.', 'Команда CLI', 'JSON-конфиг']) {
        assert(dialog.includes(t), 'dialog shows ' + t);
      }
      const cli = await page.textContent('[data-block="cli"] pre');
      assertEq(cli, 'claude mcp add kest --transport http https://sync.kest.dev/mcp --header "Authorization: Bearer <токен-подключения>"', 'CLI block');
      assertEq(JSON.parse(await page.textContent('[data-block="json"] pre')),
        { mcpServers: { kest: { url: 'https://sync.kest.dev/mcp', headers: { Authorization: 'Bearer <токен-подключения>' } } } }, 'JSON block');
      await screenshot(page, 'screen-tools-setup-light');
      await page.click('[data-block="json"] [data-copy]');
      await waitFor(async () => (await page.textContent('[data-block="json"] [data-copy]')).includes('Готово'), 'Готово');
      assertEq(await page.evaluate(() => navigator.clipboard.readText()), await page.textContent('[data-block="json"] pre'), 'clipboard');
      await waitFor(async () => (await page.textContent('[data-block="json"] [data-copy]')).includes('Копировать'), 'back to Копировать', 4000);
      await page.mouse.click(5, 5); // the dimmed background
      await waitFor(async () => !(await page.$('[data-dialog="setup"]')), 'dialog closed by the background');

      await page.click('[data-tile="ai.google.gemini"] button:has-text("Настроить")');
      await page.waitForSelector('[data-dialog="setup"]');
      assert((await page.textContent('[data-block="cli"] pre')).endsWith('"Authorization: Bearer tok-gemini"'), 'the stored token');
      await page.click('.dialog-close');
      await page.click('[data-tile="ai.google.gemini"] button:has-text("Отключить")');
      await page.waitForSelector('[data-tile="ai.google.gemini"][data-connected="no"]');
      await close();
    },
  ],
  [
    'sync tree: nesting, progress, the group without a path, linking to folders here and one sync, picking a folder, archive, delete, restore',
    async () => {
      const projects = [
        { project_id: 'p-app', name: 'app', folder: '/home/u/code/app', sessions: 4 },
        { project_id: 'p-web', name: 'web', folder: '/home/u/code/app/web', sessions: 2 },
        { project_id: 'p-api', name: 'api', folder: '/home/u/code/app/web/api', sessions: 0 },
        { project_id: 'p-off', name: 'offline', folder: '/home/u/off', sessions: 1 },
        { project_id: 'p-new', name: 'fresh', folder: '/home/u/fresh', sessions: 1 },
        { project_id: 'p-loose', name: 'loose', sessions: 5 },
      ];
      const chats = {
        'p-app': [
          { sid: 's-here', title: 'Держу здесь', held: true, byDevice: 'dev-self', updatedAt: new Date(Date.now() - 120_000).toISOString() },
          { sid: 's-away', title: 'На ноутбуке', held: true, byDevice: 'dev-2', deviceName: 'laptop', updatedAt: new Date().toISOString() },
          { sid: 's-free-0001', title: '', held: false, updatedAt: new Date(Date.now() - 3 * 3600_000).toISOString() },
        ],
      };
      const status = baseStatus({
        folders: [{ path: '/home/u/code', projects: [
          { id: 'p-app', sessionsLocal: 3, sessionsRemote: 4, state: 'ok', leasedChats: [{ sessionId: 's-here', byDevice: 'dev-self' }, { sessionId: 's-away', byDevice: 'dev-2' }] },
          { id: 'p-web', sessionsLocal: 0, sessionsRemote: 0, state: 'ok' },
          { id: 'p-off', sessionsLocal: 1, sessionsRemote: -1, state: 'ok' },
        ] }],
      });
      let releaseLink;
      const linkGate = new Promise((r) => (releaseLink = () => r(null)));
      let chosen = null;
      const dev = fakeDevice({
        status,
        commands: {
          list_projects: { projects },
          local_project_ids: ['p-app', 'p-web', 'p-off'],
          link_project: () => linkGate, // held until the test has seen the pill before linking
          choose_folder: () => chosen,
          list_chats: ({ pid }) => ({ chats: chats[pid] ?? [] }),
        },
        routes: {
          'POST /v0/projects/*': () => ({ status: 200, body: { ok: true } }),
          // The daemon's matching found a folder here for api; fresh exists only on another device.
          'GET /v0/store/projects': () => ({ status: 200, body: { projects: [
            { project_id: 'p-api', name: 'api', linked: false, suggested_folder: '/home/u/src/api', devices: [] },
            { project_id: 'p-new', name: 'fresh', linked: false, devices: [{ device_id: 'dev-2', device_name: 'laptop', folder: '/home/u/fresh' }] },
          ] } }),
        },
      });
      const { page, errors, close } = await openWith(dev, 'vscode');
      await page.waitForSelector('[data-chat="s-away"]');
      const head = await mainText(page);
      for (const t of ['Фича вокруг ядра', 'Ваши рабочие сессии Claude Code — синхронизируются между устройствами сами.', 'Синхронизируется автоматически', 'авто', 'показать архив', 'Папка', 'Сервер на связи', 'Служба активна', 'Устройство ui-host']) {
        assert(head.includes(t), 'head shows ' + t);
      }
      assertEq(await page.textContent('[data-overall]'), '75% · 3 из 4', 'overall label');
      assertEq(await page.textContent('.ring text'), '75%', 'ring');
      const order = await page.$$eval('[data-project], [data-chat]', (els) => els.map((e) => e.dataset.project || e.dataset.chat));
      assertEq(order, ['p-app', 'p-web', 's-here', 's-away', 's-free-0001', 'p-new', 'p-off', 'p-loose'], 'roots open, children before chats, then the group');
      const pill = (pid) => page.textContent(`[data-project="${pid}"] [data-pill]`);
      assertEq([await pill('p-app'), await pill('p-web'), await pill('p-off'), await pill('p-loose')], ['75%', 'нет данных', 'нет связи', 'нет пути'], 'pills');
      await waitFor(async () => (await pill('p-new')) === 'на других устройствах', 'a project of other devices only');
      assertEq(await page.textContent('[data-project="p-app"] [data-count]'), '3 из 4 · 1 на другом устройстве', 'counts of a project known to the status');
      assertEq(await page.textContent('[data-project="p-new"] [data-count]'), '1 чат.', 'count of a project the status does not know');
      assertEq(await page.textContent('[data-project="p-app"] .row-sub'), '~/code/app', 'shortened folder');
      assertEq(await page.textContent('[data-chat="s-here"] .holder'), 'открыт здесь', 'held here');
      assertEq(await page.textContent('[data-chat="s-away"] .holder'), ' открыт на laptop', 'held elsewhere');
      assertEq(await page.textContent('[data-chat="s-free-0001"] .row-title'), 's-free-0', 'untitled chat');
      assertEq(await page.textContent('[data-chat="s-free-0001"] .row-sub'), '3 ч назад', 'relative time');
      const nopath = await page.textContent('[data-group="nopath"]');
      for (const t of ['Без пути', 'loose', '5 чат.', 'нет пути на диске']) assert(nopath.includes(t), 'group shows ' + t);

      // The frame itself syncs once at start (this device lacks a chat); the tree adds one more.
      await page.waitForTimeout(300);
      const before = dev.sent('POST /v0/sync').length;
      releaseLink();
      await waitFor(() => dev.sent('POST /v0/sync').length === before + 1, 'one sync after linking');
      assertEq(dev.called('link_project').map((c) => c.args.projectId), ['p-api'], 'the projects with a folder here, and only those');
      assertEq(dev.called('link_project')[0].args, { projectId: 'p-api', name: 'api', folder: '/home/u/src/api' }, 'linked to the folder here, not the server\'s');
      assertEq(dev.sent('POST /v0/sync').at(-1).body, {}, 'a sync of all projects');
      // The project only other devices have is placed by the user, in the host's folder dialog; a
      // cancelled dialog links nothing.
      await page.click('[data-project="p-new"] [data-pick]');
      await waitFor(() => dev.called('choose_folder').length === 1, 'folder dialog');
      await page.waitForTimeout(200);
      assertEq(dev.called('link_project').length, 1, 'nothing linked on cancel');
      chosen = '/home/u/work/fresh';
      await page.click('[data-project="p-new"] [data-pick]');
      await waitFor(() => dev.called('link_project').length === 2, 'picked folder linked');
      assertEq(dev.called('link_project')[1].args, { projectId: 'p-new', name: 'fresh', folder: '/home/u/work/fresh' }, 'link arguments');
      await waitFor(async () => (await pill('p-new')) === 'готовится…', 'linked project prepares');

      await page.click('[data-project="p-web"] .turn');
      await page.waitForSelector('[data-project="p-api"]');
      assert(!(await page.$('[data-project="p-api"] .turn')), 'no turn button without children or chats');

      await page.click('[data-chat="s-here"] [aria-label="В архив"]');
      await waitFor(async () => !(await page.$('[data-chat="s-here"]')), 'archived chat leaves at once');
      assertEq(dev.sent('POST /v0/projects/p-app/chats/s-here/archive').map((r) => r.body), [{ action: 'archived' }], 'archive route');
      await page.click('[data-chat="s-away"] [aria-label="Удалить"]');
      assert((await page.textContent('[data-chat="s-away"]')).includes('Удалить? '), 'inline confirmation');
      await page.click('[data-chat="s-away"] button:has-text("нет")');
      assertEq(dev.sent('POST /v0/projects/p-app/chats/s-away/archive').length, 0, 'no call on нет');
      await page.click('[data-chat="s-away"] [aria-label="Удалить"]');
      await page.click('[data-chat="s-away"] button:has-text("да")');
      await waitFor(() => dev.sent('POST /v0/projects/p-app/chats/s-away/archive').length === 1, 'delete sent');
      assertEq(dev.sent('POST /v0/projects/p-app/chats/s-away/archive')[0].body, { action: 'deleted' }, 'delete is an archive with "deleted"');

      assert(!(await page.$('[data-chat="s-here"]')), 'archived chats hidden with the switch off');
      await page.click('[role="switch"]');
      assert((await page.textContent('[role="switch"]')).includes('скрыть архив'), 'switch label');
      await page.waitForSelector('[data-chat="s-here"][data-archived="yes"]');
      assertEq(await page.textContent('[data-chat="s-here"] .row-sub'), 'в архиве', 'archived chat row');
      await screenshot(page, 'screen-vscode-archive-light');
      const listsBefore = dev.called('list_chats').length;
      await page.click('[data-chat="s-here"] [title="Восстановить"]');
      await waitFor(() => dev.sent('POST /v0/projects/p-app/chats/s-here/restore').length === 1, 'restore route');
      await waitFor(() => dev.called('list_chats').length === listsBefore + 1, 'the project chats reloaded');
      await page.waitForSelector('[data-chat="s-here"][data-archived="no"]');
      assertEq(errors, [], 'page errors');
      await close();
    },
  ],
  [
    'sync tree: new chats notice once, the folder dialog, empty and failed lists',
    async () => {
      const project = (local) => ({ folders: [{ path: '/p', projects: [{ id: 'p1', sessionsLocal: local, sessionsRemote: 4, state: 'ok' }] }] });
      let folderAnswer = () => ({ status: 200, body: {} });
      const dev = fakeDevice({
        status: baseStatus(project(3)),
        commands: {
          list_projects: { projects: [{ project_id: 'p1', name: 'one', folder: '/p/one', sessions: 4 }] },
          local_project_ids: ['p1'],
          list_chats: () => { throw 'projects 500: boom'; },
          choose_folder: () => '/home/u/new-folder',
        },
        routes: { 'POST /v0/folders': () => folderAnswer() },
      });
      const { page, close } = await openWith(dev, 'vscode');
      await page.waitForSelector('[data-row="failed"]');
      assertEq(await page.textContent('[data-row="failed"]'), 'не удалось получить чаты', 'failed chat list');
      const notice = ' Новые чаты приехали. Они появятся в Claude Code после переоткрытия окна в этой папке.';
      dev.status = baseStatus(project(4));
      await page.evaluate(() => window.__kestApp.refresh());
      await shows(page, notice.trim());
      assert((await mainText(page)).includes('всё синхронно'), 'overall complete');
      await page.click('.note button:has-text("ок")');
      assert(!(await mainText(page)).includes('Новые чаты приехали'), 'ок hides the notice');
      await page.evaluate(() => window.__kestApp.refresh());
      await page.waitForTimeout(200);
      assert(!(await mainText(page)).includes('Новые чаты приехали'), 'shown once');

      // "Папка": the host's dialog, the daemon adds it, and the tree shows it at once.
      const lists = dev.called('list_projects').length;
      await page.click('[data-action="add-folder"]');
      await waitFor(() => dev.sent('POST /v0/folders').length === 1, 'folder added');
      assertEq(dev.sent('POST /v0/folders')[0].body, { path: '/home/u/new-folder' }, 'folder body');
      await page.waitForSelector('[data-project="folder:/home/u/new-folder"]');
      assert((await page.textContent('[data-project="folder:/home/u/new-folder"]')).includes('new-folder'), 'the new folder in the tree');
      await waitFor(() => dev.called('list_projects').length === lists + 1, 'the project list asked for again');
      // A folder the daemon refuses says why, by its kind.
      folderAnswer = () => ({ status: 409, body: { error: { code: 'conflict', message: 'several store projects match' } } });
      await page.click('[data-action="add-folder"]');
      await shows(page, 'Это уже сделано на другом устройстве или данные изменились одновременно.');
      await close();

      const empty = fakeDevice({ status: baseStatus() });
      const e = await openWith(empty, 'vscode');
      await shows(e.page, 'Проектов пока нет — они появятся, когда вы поработаете в Claude Code.');
      assertEq(await e.page.textContent('[data-overall]'), 'нет данных', 'no overall progress');
      assertEq(await e.page.textContent('.ring text'), '—', 'empty ring');
      await e.close();

      const broken = fakeDevice({ status: baseStatus(), commands: { list_projects: () => { throw hostError('unreachable', 'projects: connection refused'); } } });
      const b = await openWith(broken, 'vscode');
      await shows(b.page, 'Не удалось получить проекты. Нет связи с сервером Kest.');
      await b.close();
    },
  ],
  [
    'devices: this device by id, seen times, pairing card counting down, copy, revoke',
    async () => {
      const now = Date.parse('2026-12-16T10:00:00Z');
      const unix = (agoSec) => Math.floor(now / 1000) - agoSec;
      let devices = [
        { device_id: 'dev-self', name: 'ui-host-renamed', platform: 'linux', app_version: '0.1.21', last_project: 'kest', status: 'active', last_seen: unix(240) },
        { device_id: 'dev-2', name: 'ui-host', platform: 'darwin', status: 'active', last_seen: unix(7200) },
        { device_id: 'dev 3/x', name: 'never', platform: 'darwin', status: 'active' },
        { device_id: 'dev-4', name: 'gone', platform: 'darwin', status: 'revoked', last_seen: unix(99999) },
      ];
      const dev = fakeDevice({
        status: baseStatus(),
        routes: {
          'GET /v0/devices': () => ({ status: 200, body: { devices } }),
          // The code lives 90 s from the moment the page asks for it, by the page's clock.
          'POST /v0/pairing': async () => ({ status: 200, body: { code: 'ABCD-EFGH.00ff', expires: (await pageNow()) / 1000 + 90 } }),
          'DELETE /v0/devices/*': () => ({ status: 200, body: { ok: true } }),
        },
      });
      let pageNow;
      const { page, close } = await openWith(dev, 'devices', { clock: now });
      pageNow = () => page.evaluate(() => Date.now());
      await page.waitForSelector('[data-device="dev-2"]');
      assertEq(await page.getAttribute('[data-device="dev-self"]', 'data-this'), 'yes', 'this device by id');
      assertEq(await page.getAttribute('[data-device="dev-2"]', 'data-this'), 'no', 'a namesake of the computer is not this device');
      assert((await page.textContent('[data-device="dev-self"]')).includes('это устройство'), 'chip');
      assertEq(await page.textContent('[data-device="dev-self"] .row-sub'), 'linux · Kest 0.1.21 · kest', 'subline');
      const seen = async (id) => [await page.textContent(`[data-device="${id}"] .seen`), await page.getAttribute(`[data-device="${id}"] .seen`, 'data-online')];
      assertEq(await seen('dev-self'), ['в сети', 'yes'], '4 minutes ago');
      assertEq(await seen('dev-2'), ['2 ч назад', 'no'], 'hours');
      assertEq(await seen('dev 3/x'), ['никогда', 'no'], 'never seen');
      assertEq(await page.textContent('[data-device="dev-4"] .seen'), 'отвязано', 'revoked');
      const revokable = await page.$$eval('[data-action="revoke"]', (els) => els.map((e) => e.closest('[data-device]').dataset.device));
      assertEq(revokable, ['dev-2', 'dev 3/x'], 'revoke on others that are not revoked');

      await page.click('[data-action="pair"]');
      await page.waitForSelector('[data-pairing]');
      assertEq(await page.textContent('[data-code]'), 'ABCD-EFGH', 'the short code to type');
      assertEq(await page.textContent('[data-string]'), 'ABCD-EFGH.00ff', 'the string as the daemon gave it');
      assertEq(await page.textContent('[data-left]'), 'Одноразовый · истекает через 1:30', 'time left');
      await page.clock.pauseAt((await pageNow()) + 300);
      for (const text of ['Откройте Kest на новом устройстве и на экране входа выберите «У меня уже есть Kest на другом устройстве».', 'Этот короткий код можно ввести вручную.', 'скопируйте строку целиком и вставьте в то же поле'])
        assert((await page.textContent('[data-pairing]')).includes(text), 'card text: ' + text);
      await screenshot(page, 'screen-devices-pairing-light');
      await page.click('[data-pairing] [data-copy]');
      await waitFor(async () => (await page.textContent('[data-pairing] [data-copy]')).includes('Скопировано'), 'Скопировано');
      assertEq(await page.evaluate(() => navigator.clipboard.readText()), 'ABCD-EFGH.00ff', 'clipboard');
      await page.clock.runFor(30_000);
      assertEq(await page.textContent('[data-left]'), 'Одноразовый · истекает через 1:00', 'redrawn every second');
      assert((await page.textContent('[data-pairing] [data-copy]')).includes('Копировать'), 'copy label back');
      await page.clock.runFor(60_000);
      assertEq(await page.textContent('[data-left]'), 'Одноразовый · истекает через истёк', 'expired');

      devices = devices.map((d) => (d.device_id === 'dev 3/x' ? { ...d, status: 'revoked' } : d));
      await page.click('[data-device="dev 3/x"] [data-action="revoke"]');
      await page.click('[data-device="dev 3/x"] [data-action="revoke-cancel"]');
      assertEq(dev.requests.filter((r) => r.key.startsWith('DELETE')).length, 0, 'cancelled: nothing revoked');
      await page.click('[data-device="dev 3/x"] [data-action="revoke"]');
      assert((await page.textContent('[data-device="dev 3/x"] [data-confirm]')).includes('Устройство перестанет синхронизироваться.'), 'asks first');
      await page.click('[data-device="dev 3/x"] [data-action="revoke-confirm"]');
      await page.waitForSelector('[data-device="dev 3/x"] .seen:has-text("отвязано")');
      assertEq(dev.requests.filter((r) => r.key.startsWith('DELETE')).map((r) => r.key), ['DELETE /v0/devices/dev%203%2Fx'], 'revoke route with the encoded id');
      await close();
    },
  ],
  [
    'devices: a device without the admin token adds but does not revoke others, 403 and 404 from the registry, an empty list',
    async () => {
      const viewer = fakeDevice({ status: baseStatus({ admin: false }), routes: { 'GET /v0/devices': () => ({ status: 200, body: { devices: [{ device_id: 'x', name: 'x', status: 'active' }] } }) } });
      const v = await openWith(viewer, 'devices');
      await shows(v.page, 'Отвязать другие устройства может владелец сервера Kest.');
      await v.page.waitForSelector('[data-device="x"]');
      assertEq(await v.page.$$('[data-action="pair"]').then((l) => l.length), 1, 'adds');
      assertEq(await v.page.$$('[data-action="revoke"]').then((l) => l.length), 0, 'does not revoke');
      await v.close();

      const err = (status, message) => () => ({ status, body: { error: { code: 'x', message } } });
      const missing = fakeDevice({ status: baseStatus({ admin: true }), routes: { 'GET /v0/devices': err(404, 'not found'), 'POST /v0/pairing': err(403, 'admin token required') } });
      const m = await openWith(missing, 'devices');
      await shows(m.page, 'Реестр устройств ещё не выкачен на сервер — список появится после обновления sync.kest.dev.');
      assert(!(await mainText(m.page)).includes('Устройств пока нет'), 'no empty text after a failure');
      await m.page.click('[data-action="pair"]');
      await shows(m.page, 'Сервер не разрешил этому устройству добавлять другие. Обновите сервер Kest до последней версии.');
      await m.close();

      const other = fakeDevice({ status: baseStatus(), routes: { 'GET /v0/devices': () => ({ status: 200, body: {} }), 'POST /v0/pairing': err(404, 'nope') } });
      const o = await openWith(other, 'devices');
      await shows(o.page, 'Устройств пока нет. Нажмите «Добавить устройство».');
      await o.page.click('[data-action="pair"]');
      await shows(o.page, 'Сервер реестра ещё не выкачен — привязка заработает после обновления sync.kest.dev.');
      await o.close();

      // The daemon answers 503 when the server is out of reach: the failure shows, and goes by
      // itself once the list can be had again.
      let reachable = false;
      const broken = fakeDevice({
        status: baseStatus(),
        routes: {
          'GET /v0/devices': () =>
            reachable
              ? { status: 200, body: { devices: [{ device_id: 'dev-self', name: 'ui-host', status: 'active' }] } }
              : { status: 503, body: { error: { code: 'upstream', message: 'devices: server unreachable' } } },
        },
      });
      const b = await openWith(broken, 'devices', { clock: Date.now() });
      await shows(b.page, 'Не удалось получить устройства. Нет связи с сервером Kest.');
      assertEq(await b.page.getAttribute('[data-failure]', 'data-failure'), 'unreachable', 'the kind on the note');
      reachable = true;
      await b.page.clock.runFor(10_000);
      await b.page.waitForSelector('[data-device="dev-self"]');
      assertEq(await b.page.$$('[data-failure]').then((l) => l.length), 0, 'the failure cleared');
      await b.close();
    },
  ],
  [
    'settings: update states with progress, and reconnecting the sign-in',
    async () => {
      let update = null;
      const dev = fakeDevice({
        status: baseStatus(),
        commands: {
          'plugin:app|info': { version: '0.1.21' },
          'plugin:updater|check': () => update,
          'plugin:updater|download_and_install': async () => {
            await page.evaluate(() => window.__kestEmit('updater://progress', { downloaded: 0, total: 200 }));
            await page.evaluate(() => window.__kestEmit('updater://progress', { downloaded: 101, total: 200 }));
            await new Promise((r) => setTimeout(r, 400));
            throw 'signature mismatch';
          },
          'plugin:process|restart': null,
        },
      });
      const { page, close } = await openWith(dev, 'settings');
      await shows(page, 'Установлена последняя версия');
      assert((await mainText(page)).includes('установлено v0.1.21'), 'current version');
      assert((await mainText(page)).includes('Автопроверка при запуске включена'), 'auto check line');
      update = { available: true, version: '0.1.22', notes: 'Быстрее дерево.' };
      await page.click('button:has-text("Проверить")');
      await shows(page, 'Доступно обновление · v0.1.22');
      assert((await mainText(page)).includes('Что новогоБыстрее дерево.'), 'notes');
      await page.click('button:has-text("Обновиться")');
      await shows(page, 'Устанавливаем… 51%');
      assert(await page.$('.progress-bar'), 'progress bar');
      await shows(page, 'Не удалось проверить');
      assert((await mainText(page)).includes('Причинаsignature mismatch'), 'reason');
      assertEq(dev.called('plugin:process|restart').length, 0, 'no relaunch after a failure');

      await page.click('[data-action="relogin"]');
      await page.waitForSelector('.pane-signin');
      assert(dev.called('clear_mcp_token').length >= 1, 'memory token cleared');
      await close();
    },
  ],
]);

await browser.close();
await site.close();
process.exit(failed ? 1 : 0);
