import { describe, expect, it } from 'vitest';
import { applyTheme, initialTheme, THEME_KEY } from './theme';

describe('theme', () => {
  const store = (v: string | null) => {
    const m = new Map<string, string>();
    if (v !== null) m.set(THEME_KEY, v);
    return { m, getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, x: string) => void m.set(k, x) };
  };
  it.each([
    ['dark', false, 'dark'],
    ['light', true, 'light'],
    ['blue', true, 'dark'],
    [null, false, 'light'],
  ])('stored %j, system dark %j → %s', (stored, prefersDark, want) => {
    expect(initialTheme(store(stored), prefersDark)).toBe(want);
  });
  it('sets the root attribute and stores the choice', () => {
    const s = store(null);
    const attrs: Record<string, string> = {};
    applyTheme({ setAttribute: (n, v) => (attrs[n] = v) }, s, 'dark');
    expect(attrs['data-theme']).toBe('dark');
    expect(s.m.get('kest-theme')).toBe('dark');
  });
});
