// The real kest-sync binaries on loopback for the browser tests: a sync server and this device's
// daemon, each with a home of its own under a temporary folder, stopped by the test.
import { spawn, execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { uiDir } from './lib.mjs';

export const kestSync = process.env.KEST_SYNC_BIN || resolve(uiDir, '../../build/kest-sync/cli/kest-sync');

export function tempRoot() {
  const dir = mkdtempSync(join(tmpdir(), 'kest-ui-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

const homeEnv = (home) => ({
  PATH: process.env.PATH,
  HOME: home,
  KEST_HOME: join(home, '.kest'),
  KEST_CLAUDE_DIR: join(home, '.claude'),
  KEST_SERVER: '',
  KEST_TOKEN: '',
});

// Starts a process and resolves with it once a line of its output matches.
function startWaiting(args, env, pattern, what) {
  return new Promise((ok, fail) => {
    const p = spawn(kestSync, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    const timer = setTimeout(() => fail(new Error(`${what} did not start: ${out}`)), 15000);
    const onData = (d) => {
      out += d;
      const m = pattern.exec(out);
      if (m) {
        clearTimeout(timer);
        ok({ proc: p, match: m, output: () => out });
      }
    };
    p.stdout.on('data', onData);
    p.stderr.on('data', onData);
    p.on('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`${what} exited with ${code}: ${out}`));
    });
  });
}

export function stop(proc) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  return new Promise((ok) => {
    proc.removeAllListeners('exit');
    proc.on('exit', () => ok());
    proc.kill('SIGTERM');
    setTimeout(() => proc.kill('SIGKILL'), 5000).unref();
  });
}

// addr: the address to listen on (a server started again keeps its URL); accessLog: a file for
// its access log, else none.
export async function startServer(home, adminToken, { addr = '127.0.0.1:0', accessLog = '' } = {}) {
  const env = { ...homeEnv(home), KEST_SERVE_TOKEN: adminToken };
  const s = await startWaiting(['serve', '--addr', addr, '--access-log', accessLog], env, /→ (http:\/\/127\.0\.0\.1:\d+)/, 'kest-sync serve');
  return { proc: s.proc, url: s.match[1], env, home, addr: s.match[1].replace('http://', '') };
}

// A refusal as the host's bridge answers it: {"kind","message"} as JSON text.
export const hostError = (kind, message) => JSON.stringify({ kind, message });

// The kind of a server's HTTP status, as the host's HTTP client decides it.
export function kindOfStatus(status) {
  if ([400, 413, 422].includes(status)) return 'invalid';
  if (status === 401) return 'unauthorized';
  if (status === 403) return 'forbidden';
  if (status === 404) return 'not_found';
  if (status === 409 || status === 412) return 'conflict';
  if (status >= 502 && status <= 504) return 'unreachable';
  return 'internal';
}

export function runKest(args, env) {
  return new Promise((ok, fail) => {
    execFile(kestSync, args, { env, timeout: 30000 }, (err, stdout, stderr) => {
      if (err) fail(stderr.trim() || err.message);
      else ok(stdout);
    });
  });
}

// This device: its daemon (started on demand, as the host does) and its enrolment.
export class Device {
  constructor(home, serverUrl) {
    this.home = home;
    this.server = serverUrl;
    this.env = homeEnv(home);
    this.daemon = null;
    this.starts = 0;
  }

  enrolled() {
    const f = join(this.home, '.kest', 'token');
    return existsSync(f) && readFileSync(f, 'utf8').trim() !== '';
  }

  coords() {
    const f = join(this.home, '.kest', 'daemon.json');
    if (!existsSync(f)) return null;
    try {
      const j = JSON.parse(readFileSync(f, 'utf8'));
      return typeof j.port === 'number' ? { port: j.port, token: j.token, contour: j.contour } : null;
    } catch {
      return null;
    }
  }

  async ensureDaemon() {
    if (this.daemon && this.daemon.exitCode === null && this.daemon.signalCode === null) return this.coords();
    const d = await startWaiting(['daemon', '--server', this.server], this.env, /"port":(\d+)/, 'kest-sync daemon');
    this.daemon = d.proc;
    const port = Number(d.match[1]);
    for (let i = 0; i < 100 && this.coords()?.port !== port; i++) await new Promise((r) => setTimeout(r, 50));
    this.lastCoords = this.coords();
    this.starts++;
    return this.lastCoords;
  }

  async stopDaemon() {
    await stop(this.daemon);
    this.daemon = null;
  }

  async enroll(code, appVersion) {
    const args = ['enroll', '--server', this.server, '--code', code, '--name', 'ui-test-host', '--json'];
    if (appVersion) args.push('--app-version', appVersion);
    return JSON.parse(await runKest(args, this.env));
  }
}

// A device enrolled with the server (the admin mints its code) and n linked projects of one chat
// each, synced once: the benchmarks' idle device.
export async function enrolledWithProjects(device, server, adminToken, n) {
  const code = JSON.parse(await runKest(['pair', '--server', server.url, '--admin-token', adminToken, '--json'], device.env));
  await device.enroll(code.pairing);
  for (let i = 0; i < n; i++) {
    const folder = join(device.home, 'work', 'project-' + i);
    mkdirSync(folder, { recursive: true });
    await runKest(['link', '--id', 'proj-' + i, '--folder', folder, '--transport-kest', server.url], device.env);
    const chats = join(device.env.KEST_CLAUDE_DIR, folder.replace(/[^a-zA-Z0-9]/g, '-'));
    mkdirSync(chats, { recursive: true });
    const line = { type: 'user', cwd: folder, sessionId: `chat-${i}`, message: { role: 'user', content: 'hello ' + i } };
    writeFileSync(join(chats, `chat-${i}.jsonl`), JSON.stringify(line) + '\n');
  }
  await runKest(['sync'], device.env);
}
