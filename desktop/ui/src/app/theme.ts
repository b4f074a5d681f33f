import type { KeyValue } from '../shared/storage';

export type Theme = 'light' | 'dark';
export const THEME_KEY = 'kest-theme';

// The stored choice, else the system's preference.
export function initialTheme(storage: KeyValue | null, prefersDark: boolean): Theme {
  let stored: string | null = null;
  try {
    stored = storage ? storage.getItem(THEME_KEY) : null;
  } catch {
    stored = null;
  }
  if (stored === 'light' || stored === 'dark') return stored;
  return prefersDark ? 'dark' : 'light';
}

export function applyTheme(root: { setAttribute(n: string, v: string): void }, storage: KeyValue | null, theme: Theme): void {
  root.setAttribute('data-theme', theme);
  try {
    storage?.setItem(THEME_KEY, theme);
  } catch {
    // A page without storage keeps the theme for this run only.
  }
}

export function systemPrefersDark(): boolean {
  return typeof window !== 'undefined' && !!window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
}
