// The sync server's requests a minute while a device sits idle with its window open: the real
// `kest-sync serve` (with its access log), this device's real daemon (default 30 s interval) and
// 10 linked projects of one chat each; the daemon's status asked every 6 s as the page polls it.
// Counts the server's requests in each minute after the first sync settled and prints them
// beside the target of 15; it asserts nothing. Reuses the page tests' process helpers.
//   node bench/idle_requests.mjs            (BENCH_IDLE_MIN=5 minutes; KEST_SYNC_BIN=...)
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Device, enrolledWithProjects, startServer, stop, tempRoot } from '../desktop/ui/tests/browser/procs.mjs';

const MINUTES = Number(process.env.BENCH_IDLE_MIN || 5);
const PROJECTS = 10;
const POLL_MS = 6000;
const TARGET = 15;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const root = tempRoot();
const admin = 'admin-' + Math.random().toString(36).slice(2) + '-0123456789';
const accessLog = join(root.dir, 'access.log');
const server = await startServer(join(root.dir, 'server'), admin, { accessLog });
const device = new Device(join(root.dir, 'device'), server.url);
try {
  await enrolledWithProjects(device, server, admin, PROJECTS);

  const coords = await device.ensureDaemon();
  const poll = async () => {
    try {
      await fetch(`http://127.0.0.1:${coords.port}/v0/status`, { headers: { Authorization: 'Bearer ' + coords.token } });
    } catch {}
  };
  const timer = setInterval(poll, POLL_MS);
  await poll();
  const lines = () => readFileSync(accessLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const start = lines().length;
  const counts = [];
  const routes = new Map();
  let seen = start;
  for (let m = 0; m < MINUTES; m++) {
    await sleep(60000);
    const all = lines();
    counts.push(all.length - seen);
    for (const j of all.slice(seen)) routes.set(`${j.method} ${j.route}`, (routes.get(`${j.method} ${j.route}`) || 0) + 1);
    seen = all.length;
    console.log(`minute ${m + 1}: ${counts[m]} requests (target ≤ ${TARGET})`);
  }
  clearInterval(timer);
  const worst = Math.max(...counts);
  console.log(`${PROJECTS} projects, ${MINUTES} minutes from the daemon's start: ${counts.join(', ')} a minute; worst ${worst} (${worst <= TARGET ? 'met' : 'missed by ' + (worst - TARGET)})`);
  for (const [r, n] of [...routes].sort((a, b) => b[1] - a[1])) console.log(`  ${n}  ${r}`);
} finally {
  await device.stopDaemon();
  await stop(server.proc);
  root.remove();
}
