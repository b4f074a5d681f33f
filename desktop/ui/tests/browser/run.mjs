// Runs every browser test script in turn (each starts its own servers) and sums their results.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
if (!existsSync(chromium)) {
  console.log(`skipped: no Chromium at ${chromium} (apt-get install chromium, or scripts/setup.sh)`);
  process.exit(77);
}

const here = dirname(fileURLToPath(import.meta.url));
const only = process.argv.slice(2);
const scripts = (only.length ? only : ['preview', 'signin', 'live']).map((n) => join(here, n.endsWith('.mjs') ? n : n + '.mjs'));
let passed = 0;
let failed = 0;
for (const s of scripts) {
  console.log('== ' + s);
  const r = spawnSync(process.execPath, [s], { encoding: 'utf8', timeout: 240000 });
  process.stdout.write(r.stdout || '');
  process.stderr.write(r.stderr || '');
  const m = /^(\d+) passed, (\d+) failed$/m.exec(r.stdout || '');
  if (m) {
    passed += Number(m[1]);
    failed += Number(m[2]);
  }
  if (r.status !== 0 && (!m || Number(m[2]) === 0)) failed++; // crashed before its summary
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
