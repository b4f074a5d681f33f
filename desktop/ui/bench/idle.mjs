// What the real kest-desktop window costs while nobody uses it, against the real `kest-sync serve`
// (on the built-in default address, 127.0.0.1:8470, with its access log) and this device's daemon,
// with 10 projects of one chat each. Under Xvfb:
//   1. a cold start with --self-test: the page's own load time beside the time to its first data
//      (the daemon's status, the daemon started by the host);
//   2. the window left open on each screen (opened by kest://open/<screen>; what the opening cost
//      until the window went quiet is its own row) for BENCH_IDLE_S (60 s): the CPU of the host
//      and its web processes, and the server's requests in that minute;
//   3. the resident memory of the host and its web processes after that first minute idle.
// Prints each figure beside its target; it asserts nothing.
//   KEST_DESKTOP_BIN=... KEST_SYNC_BIN=... node bench/idle.mjs
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { uiDir } from '../tests/browser/lib.mjs';
import { Device, enrolledWithProjects, startServer, stop, tempRoot } from '../tests/browser/procs.mjs';

const desktopBin = process.env.KEST_DESKTOP_BIN || resolve(uiDir, '../../build/desktop/host/kest-desktop');
const IDLE_S = Number(process.env.BENCH_IDLE_S || 60);
const PROJECTS = 10;
const SCREENS = (process.env.BENCH_SCREENS || 'overview,context,tools,vscode,devices,settings').split(',');
const TARGET_CPU = 2; // % of one core
const TARGET_MB = 300;
const TARGET_REQ = 15; // server requests a minute
const TICK = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim() || 100);

if (!existsSync(desktopBin)) throw new Error('no kest-desktop at ' + desktopBin);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const root = tempRoot();
const admin = 'admin-' + Math.random().toString(36).slice(2) + '-0123456789';
const accessLog = join(root.dir, 'access.log');
const children = [];

// --- the server, this device and its 10 projects -------------------------------------------
const server = await startServer(join(root.dir, 'server'), admin, { addr: '127.0.0.1:8470', accessLog });
const device = new Device(join(root.dir, 'device'), server.url);
await enrolledWithProjects(device, server, admin, PROJECTS);

// --- a display and a session bus (a second start hands its kest:// address to the first) ----
function startXvfb() {
  for (let n = 150 + (process.pid % 40); n < 250; n++) {
    if (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) continue;
    const p = spawn('/usr/bin/Xvfb', [`:${n}`, '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
    children.push(p);
    return { display: `:${n}`, proc: p };
  }
  throw new Error('no free display');
}
const xvfb = startXvfb();
for (let i = 0; i < 100 && !existsSync(`/tmp/.X11-unix/X${xvfb.display.slice(1)}`); i++) await sleep(50);
const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
children.push(bus);
const busAddress = await new Promise((ok) => bus.stdout.once('data', (d) => ok(String(d).trim())));

const env = {
  ...device.env,
  DISPLAY: xvfb.display,
  GDK_BACKEND: 'x11',
  NO_AT_BRIDGE: '1',
  DBUS_SESSION_BUS_ADDRESS: busAddress,
  XDG_CACHE_HOME: join(root.dir, 'cache'),
  XDG_DATA_HOME: join(root.dir, 'data'),
  XDG_CONFIG_HOME: join(root.dir, 'config'),
  XDG_RUNTIME_DIR: join(root.dir, 'run'),
};
mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });

// --- /proc -----------------------------------------------------------------------------------
function procStat(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(f[1]), cpu: Number(f[11]) + Number(f[12]), comm: s.slice(s.indexOf('(') + 1, s.lastIndexOf(')')) };
  } catch {
    return null;
  }
}
// The host and every process under it, by name: WebKit's web and network processes and the
// daemon the host started (the daemon detaches, so it is found by its own pid file too).
function tree(rootPid) {
  const all = readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number);
  const st = new Map(all.map((p) => [p, procStat(p)]).filter(([, s]) => s));
  const out = [rootPid];
  for (let grew = true; grew; ) {
    grew = false;
    for (const [p, s] of st) if (!out.includes(p) && out.includes(s.ppid)) out.push(p), (grew = true);
  }
  return out.map((p) => ({ pid: p, ...st.get(p) })).filter((p) => p.comm);
}
const isDaemon = (p) => p.comm.startsWith('kest-sync');
// The daemon the host started runs on its own (its pid is in the daemon file), not under the host.
function daemonCpu() {
  try {
    return procStat(JSON.parse(readFileSync(join(device.home, '.kest', 'daemon.json'), 'utf8')).pid)?.cpu ?? 0;
  } catch {
    return 0;
  }
}
function kb(pid, field, file = 'status') {
  try {
    const m = new RegExp('^' + field + ':\\s+(\\d+) kB', 'm').exec(readFileSync(`/proc/${pid}/${file}`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}
const requests = () => (existsSync(accessLog) ? readFileSync(accessLog, 'utf8').split('\n').filter((l) => l.trim()) : []);
const pathOf = (line) => {
  try {
    const j = JSON.parse(line);
    return `${j.method} ${j.route} ${j.status}`;
  } catch {
    return line.slice(0, 60);
  }
};

const fmt = (v, d = 1) => (v === null || v === undefined ? '—' : Number(v).toFixed(d));
const rows = [];
const row = (what, figure, target, verdict) => {
  rows.push([what, figure, target, verdict]);
  console.log(`${what.padEnd(46)} ${String(figure).padEnd(34)} target ${String(target).padEnd(10)} ${verdict}`);
};

try {
  // 1. A cold start: no daemon yet, the host starts it.
  const shots = join(root.dir, 'shots');
  mkdirSync(shots, { recursive: true });
  const t0 = Date.now();
  const st = spawnSync('/usr/bin/timeout', ['120', desktopBin, '--self-test', shots], { env, encoding: 'utf8' });
  const wall = Date.now() - t0;
  const page = /^page (.*)$/m.exec(st.stdout || '');
  const results = page ? JSON.parse(page[1]) : {};
  console.log(`cold start (self-test, exit ${st.status}, ${wall} ms to its end, screenshots included)`);
  row('window: page loaded (its own start)', `${fmt(results.load_ms, 0)} ms`, '—', '');
  row('time to first data (the daemon\'s status)', `${fmt(results.first_data_ms, 0)} ms`, '—', results.first_data_ms ? `${fmt(results.first_data_ms - results.load_ms, 0)} ms after the page` : 'none came');

  // 2. The window open and idle, one screen a minute.
  const host = spawn(desktopBin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(host);
  let hostOut = '';
  host.stdout.on('data', (d) => (hostOut += d));
  host.stderr.on('data', (d) => (hostOut += d));
  await sleep(8000); // loads, the daemon, the first sync's requests
  let memory = null;
  const perScreen = [];
  for (const screen of SCREENS) {
    const procs = () => tree(host.pid).filter((p) => !isDaemon(p));
    const ticksNow = () => procs().reduce((s, p) => s + p.cpu, 0);
    const open0 = ticksNow();
    const opened = Date.now();
    spawnSync(desktopBin, [`kest://open/${screen}`], { env, timeout: 20000 });
    // The screen's own loads and its first paints, which in software GL (no GPU under Xvfb) take
    // seconds for a screen that scrolls: idle starts once two seconds in a row cost under 10 % of a
    // core (at least 3 s, at most 30 s). What the opening cost is shown on its own.
    await sleep(1000);
    for (let quiet = 0, last = ticksNow(); Date.now() - opened < 30000 && (quiet < 2 || Date.now() - opened < 3000); ) {
      await sleep(1000);
      const now = ticksNow();
      quiet = (100 * (now - last)) / TICK < 10 ? quiet + 1 : 0;
      last = now;
    }
    row(`opening ${screen}`, `${fmt((ticksNow() - open0) / TICK, 2)} s of CPU, idle after ${fmt((Date.now() - opened) / 1000)} s`, '—', '');
    const cpu0 = new Map(procs().map((p) => [p.pid, p.cpu]));
    const daemon0 = daemonCpu();
    const req0 = requests().length;
    const t = Date.now();
    await sleep(IDLE_S * 1000);
    const secs = (Date.now() - t) / 1000;
    const now = procs();
    const ticks = now.reduce((s, p) => s + (p.cpu - (cpu0.get(p.pid) ?? 0)), 0);
    const daemonTicks = daemonCpu() - daemon0;
    const lines = requests().slice(req0);
    const pct = (100 * ticks) / TICK / secs;
    const perMin = (lines.length * 60) / secs;
    perScreen.push({ screen, pct, perMin, lines });
    row(`idle CPU, ${screen}`, `${fmt(pct, 2)} % of a core (daemon ${fmt((100 * daemonTicks) / TICK / secs, 2)} %)`, `< ${TARGET_CPU} %`, pct < TARGET_CPU ? 'met' : `missed by ${fmt(pct - TARGET_CPU, 2)} points`);
    const each = now.map((p) => `${p.comm} ${fmt((100 * (p.cpu - (cpu0.get(p.pid) ?? 0))) / TICK / secs, 2)} %`);
    console.log('    ' + each.join(', '));
    row(`server requests a minute, ${screen}`, fmt(perMin, 1), `≤ ${TARGET_REQ}`, perMin <= TARGET_REQ ? 'met' : `missed by ${fmt(perMin - TARGET_REQ, 1)}`);
    if (memory === null) {
      const ps = now.map((p) => ({ ...p, rss: kb(p.pid, 'VmRSS'), pss: kb(p.pid, 'Pss', 'smaps_rollup'), anon: kb(p.pid, 'RssAnon') }));
      memory = ps;
      const rss = ps.reduce((s, p) => s + p.rss, 0) / 1024;
      const pss = ps.reduce((s, p) => s + p.pss, 0) / 1024;
      row('memory after a minute idle (RSS; PSS)', `${fmt(rss)} MB; ${fmt(pss)} MB`, `< ${TARGET_MB} MB`, rss < TARGET_MB ? 'met' : `missed by ${fmt(rss - TARGET_MB)} MB (PSS ${pss < TARGET_MB ? 'met' : 'missed'})`);
      // RssAnon is the process's own heap; the rest of its RSS is libraries and files it maps.
      for (const p of ps) console.log(`    ${p.comm.padEnd(18)} pid ${p.pid}: RSS ${fmt(p.rss / 1024)} MB (own heap ${fmt(p.anon / 1024)} MB), PSS ${fmt(p.pss / 1024)} MB`);
    }
  }
  const all = perScreen.flatMap((s) => s.lines);
  const byPath = new Map();
  for (const l of all) byPath.set(pathOf(l), (byPath.get(pathOf(l)) ?? 0) + 1);
  console.log(`server requests while idle, ${all.length} in ${SCREENS.length} minutes, by route:`);
  for (const [p, n] of [...byPath].sort((a, b) => b[1] - a[1])) console.log(`    ${String(n).padStart(5)}  ${p}`);
  host.kill('SIGTERM');
  await sleep(1000);
  if (/error|critical/i.test(hostOut)) console.log('host output:\n' + hostOut.slice(-2000));
} finally {
  for (const p of children.reverse()) p.kill('SIGTERM');
  // The daemon the host started outlives it by design; it is ours to stop here.
  const dj = join(device.home, '.kest', 'daemon.json');
  if (existsSync(dj)) {
    try {
      process.kill(JSON.parse(readFileSync(dj, 'utf8')).pid, 'SIGTERM');
    } catch {
      // already gone
    }
  }
  await stop(server.proc);
  await sleep(500);
  root.remove();
}
