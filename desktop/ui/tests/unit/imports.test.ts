import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';

const script = join(__dirname, '..', '..', 'scripts', 'check-imports.mjs');
const roots: string[] = [];
afterAll(() => roots.forEach((r) => rmSync(r, { recursive: true, force: true })));

// The import rule's script on a small src/ tree: its exit status and the arrows it names.
function check(files: Record<string, string>): { ok: boolean; out: string } {
  const root = mkdtempSync(join(tmpdir(), 'kest-imports-'));
  roots.push(root);
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  const r = spawnSync(process.execPath, [script, root], { encoding: 'utf8' });
  return { ok: r.status === 0, out: r.stderr };
}

// Files every case has, so that each import below points at something real.
const base = {
  'main.tsx': "import { App } from './app/App';\n",
  'app/App.tsx': "import { OverviewScreen } from '../features/overview';\nimport { Spinner } from '../shared/ui';\n",
  'features/overview/index.ts': "export { default as OverviewScreen } from './OverviewScreen';\n",
  'features/overview/OverviewScreen.tsx': "import { Spinner } from '../../shared/ui';\nimport { figures } from './rules/figures';\n",
  'features/overview/rules/figures.ts': 'export const figures = 1;\n',
  'features/context/index.ts': "export { FactCard } from './FactCard';\n",
  'features/context/FactCard.tsx': "import { useState } from 'preact/hooks';\nimport './fact.css';\n",
  'shared/ui.tsx': "import { time } from './rules/time';\n",
  'shared/rules/time.ts': 'export const time = 1;\n',
};

describe('the import rule: app → features → shared', () => {
  it.each([
    ['the layers as they should be', {}, null],
    ['a feature through another feature\'s index', { 'features/overview/cards.tsx': "import { FactCard } from '../context';\n" }, null],
    ['an import named in a comment', { 'shared/x.ts': "// import { OverviewScreen } from '../features/overview';\n" }, null],
    ['shared importing a feature', { 'shared/x.ts': "import { FactCard } from '../features/context';\n" }, "shared/x.ts: import '../features/context' (shared imports a feature)"],
    ['shared importing app, over several lines', { 'shared/y.ts': "import {\n  App,\n} from '../app/App';\n" }, "shared/y.ts: import '../app/App' (shared imports app)"],
    ['a feature importing app', { 'features/context/theme.ts': "export { Theme } from '../../app/theme';\n" }, "features/context/theme.ts: import '../../app/theme' (a feature imports app)"],
    ['a feature reaching into another', { 'features/overview/cards.tsx': "import { FactCard } from '../context/FactCard';\n" }, "features/overview/cards.tsx: import '../context/FactCard' (reaches into features/context past its index)"],
    ['app reaching into a feature', { 'app/Frame.tsx': "import { figures } from '../features/overview/rules/figures';\n" }, "app/Frame.tsx: import '../features/overview/rules/figures' (reaches into features/overview past its index)"],
    ['a dynamic import back', { 'shared/lazy.ts': "export const load = () => import('../features/overview');\n" }, "shared/lazy.ts: import '../features/overview' (shared imports a feature)"],
  ])('%s', (_, extra, arrow) => {
    const r = check({ ...base, ...extra });
    expect(r.ok).toBe(arrow === null);
    expect(r.out.trim()).toBe(arrow ?? '');
  });

  it('holds in the page itself', () => {
    const r = spawnSync(process.execPath, [script], { encoding: 'utf8' });
    expect(r.stderr).toBe('');
    expect(r.status).toBe(0);
  });
});
