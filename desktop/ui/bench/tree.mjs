// The sync tree with 200 projects and 20,000 chats in Chromium: how long the screen takes to show
// every project opened, and the frame times while the list scrolls in wheel-sized steps and while
// it jumps about, with the same page standing still for comparison. Prints the figures beside the
// 50 ms frame reference; it asserts nothing.
//   npm run build && node bench/tree.mjs
import { installBridge, launch, serveDist } from '../tests/browser/lib.mjs';

const PROJECTS = Number(process.env.BENCH_PROJECTS || 200);
const CHATS_PER_PROJECT = 100;
const REFERENCE_MS = 50;

const now = Date.now();
const projects = Array.from({ length: PROJECTS }, (_, i) => ({
  project_id: `p-${String(i).padStart(4, '0')}`,
  name: `project-${i}`,
  folder: `/home/dev/code/group-${i % 10}/project-${i}`,
  sessions: CHATS_PER_PROJECT,
}));
const chatsOf = (pid) =>
  Array.from({ length: CHATS_PER_PROJECT }, (_, j) => ({
    sid: `${pid}-chat-${String(j).padStart(4, '0')}-0000-0000`,
    title: `Чат ${j} проекта ${pid}`,
    held: j % 17 === 0,
    ...(j % 17 === 0 ? { byDevice: 'dev-other', deviceName: 'laptop' } : {}),
    updatedAt: new Date(now - j * 600_000).toISOString(),
  }));
const status = {
  daemon: { healthy: true },
  device: 'dev-self',
  admin: true,
  loggedIn: true,
  syncing: false,
  server: { reachable: true },
  folders: [{ path: '/home/dev/code', projects: projects.map((p, i) => ({ id: p.project_id, sessionsLocal: i % 3 ? 100 : 60, sessionsRemote: 100, state: 'ok' })) }],
};

async function handle(cmd, args) {
  switch (cmd) {
    case 'has_mcp_cred':
    case 'is_enrolled':
      return true;
    case 'get_daemon':
    case 'ensure_daemon':
      return { port: 47999, token: 't' };
    case 'list_projects':
      return { projects };
    case 'local_project_ids':
      return projects.map((p) => p.project_id);
    case 'list_chats':
      return { chats: chatsOf(args.pid) };
    case 'mcp_call':
      return [];
    case 'plugin:http|fetch':
      return { status: 200, headers: [], body: new URL(args.url).pathname === '/v0/status' ? JSON.stringify(status) : '{}' };
    default:
      return null;
  }
}

const site = await serveDist();
const browser = await launch();
const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
await installBridge(page, handle);
await page.goto(site.url);
await page.waitForSelector('.sidebar');

const rowsWanted = PROJECTS * (CHATS_PER_PROJECT + 1);
const t0 = Date.now();
await page.click('[data-nav="vscode"]');
await page.waitForFunction((n) => Number(document.querySelector('[data-tree] .windowed')?.dataset.rows) === n, rowsWanted, { timeout: 120000 });
await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const openMs = Date.now() - t0;
const drawn = await page.$$eval('.tree-row', (els) => els.length);

// Frames of the same page standing still: what this machine gives when nothing moves.
const idle = await page.evaluate(async () => {
  const deltas = [];
  let last = performance.now();
  for (let i = 0; i < 120; i++) {
    await new Promise((r) => requestAnimationFrame(r));
    const t = performance.now();
    deltas.push(t - last);
    last = t;
  }
  return deltas.slice(1);
});

// Frame times while the list moves: wheel-like steps through a stretch of the list, then jumps
// across the whole of it (each jump replaces every drawn row).
const frames = await page.evaluate(async () => {
  const main = document.querySelector('main');
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const measure = async (steps, place) => {
    const deltas = [];
    let last = performance.now();
    for (let i = 0; i < steps; i++) {
      main.scrollTop = place(i);
      await frame();
      const t = performance.now();
      deltas.push(t - last);
      last = t;
    }
    return deltas.slice(1);
  };
  const start = main.scrollHeight / 3;
  return {
    wheel: await measure(400, (i) => start + i * 120),
    jumps: await measure(200, (i) => (((i * 7919) % 100) / 100) * main.scrollHeight),
  };
});
const stats = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  return `${list.length} frames, worst ${sorted.at(-1).toFixed(1)} ms, p95 ${sorted[Math.floor(sorted.length * 0.95)].toFixed(1)} ms`;
};

console.log(`sync tree: ${PROJECTS} projects, ${PROJECTS * CHATS_PER_PROJECT} chats, ${rowsWanted} rows, ${drawn} drawn at a time`);
console.log(`open with every project expanded: ${openMs} ms`);
console.log(`still: ${idle.length} frames, worst ${Math.max(...idle).toFixed(1)} ms (this machine at rest)`);
console.log(`scroll by 120 px: ${stats(frames.wheel)} (reference: worst frame under ${REFERENCE_MS} ms)`);
console.log(`jumps across the list: ${stats(frames.jumps)} (reference: worst frame under ${REFERENCE_MS} ms)`);

await browser.close();
await site.close();
