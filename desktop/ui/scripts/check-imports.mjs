#!/usr/bin/env node
// The page's import rule: app → features → shared, never back. A feature imports shared and its own
// files; another feature only through that feature's index; shared imports neither app nor a
// feature. Reads the import lines of every source under the given folder (default src/) and
// prints each back arrow; exits 1 when there is one.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, posix, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const SOURCE = /\.(ts|tsx|mts|js|mjs|jsx)$/;

function sources(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...sources(p));
    else if (SOURCE.test(name)) out.push(p);
  }
  return out;
}

// The module names a file imports: static imports and re-exports (over several lines too), bare
// imports of a style sheet, and dynamic imports. Comments are dropped first.
export function importsOf(text) {
  const code = text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
  const found = [];
  const patterns = [
    /^\s*(?:import|export)\b[^;'"]*?\bfrom\s*['"]([^'"]+)['"]/gm,
    /^\s*import\s*['"]([^'"]+)['"]/gm,
    /\bimport\(\s*['"]([^'"]+)['"]\s*\)/g,
  ];
  for (const re of patterns) for (const m of code.matchAll(re)) found.push(m[1]);
  return found;
}

// Where a path under src/ sits: app (with main.tsx), a feature, shared, or elsewhere.
function place(rel) {
  const parts = rel.split('/');
  if (parts[0] === 'app' || (parts.length === 1 && /^main\./.test(parts[0]))) return { layer: 'app' };
  if (parts[0] === 'shared') return { layer: 'shared' };
  if (parts[0] === 'features' && parts.length >= 2) {
    const rest = parts.slice(2).join('/');
    return { layer: 'feature', name: parts[1], index: rest === '' || /^index(\.[a-z]+)?$/.test(rest) };
  }
  return { layer: 'other' };
}

// Every back arrow under srcDir, as "file: import 'spec' (why)".
export function checkImports(srcDir) {
  const root = resolve(srcDir);
  const problems = [];
  for (const file of sources(root)) {
    const rel = relative(root, file).split(sep).join('/');
    const from = place(rel);
    for (const spec of importsOf(readFileSync(file, 'utf8'))) {
      if (!spec.startsWith('.')) continue; // a package
      const target = posix.normalize(posix.join(posix.dirname(rel), spec));
      if (target.startsWith('..')) continue; // outside src
      const to = place(target);
      let why = null;
      if (from.layer === 'shared' && (to.layer === 'app' || to.layer === 'feature')) why = `shared imports ${to.layer === 'app' ? 'app' : 'a feature'}`;
      else if (from.layer === 'feature' && to.layer === 'app') why = 'a feature imports app';
      else if (to.layer === 'feature' && !to.index && !(from.layer === 'feature' && from.name === to.name))
        why = `reaches into features/${to.name} past its index`;
      if (why) problems.push(`${rel}: import '${spec}' (${why})`);
    }
  }
  return problems;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const dir = process.argv[2] || join(dirname(fileURLToPath(import.meta.url)), '..', 'src');
  const problems = checkImports(dir);
  for (const p of problems) console.error(p);
  console.log(`page imports: ${problems.length ? problems.length + ' against app → features → shared' : 'app → features → shared kept'}`);
  process.exit(problems.length ? 1 : 0);
}
