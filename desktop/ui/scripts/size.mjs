// The page's size as shipped, gzip-compressed, fonts excluded; fails above the budget.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { gzipSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';

const BUDGET = 300 * 1024;
const dist = fileURLToPath(new URL('../dist', import.meta.url));
const files = [];
const walk = (d) => {
  for (const n of readdirSync(d)) {
    const p = join(d, n);
    if (statSync(p).isDirectory()) walk(p);
    else files.push(p);
  }
};
walk(dist);
let total = 0;
for (const f of files.sort()) {
  if (/\.(woff2?|ttf|otf)$/.test(f)) continue;
  const raw = readFileSync(f);
  const gz = gzipSync(raw, { level: 9 }).length;
  total += gz;
  console.log(`${relative(dist, f).padEnd(40)} ${String(raw.length).padStart(8)} B  gzip ${String(gz).padStart(7)} B`);
}
console.log(`bundle gzip (fonts excluded): ${(total / 1024).toFixed(1)} KB of ${BUDGET / 1024} KB`);
if (total > BUDGET) {
  console.error('bundle over budget');
  process.exit(1);
}
