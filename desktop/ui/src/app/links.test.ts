import { describe, expect, it } from 'vitest';
import { screenOfLinks } from './links';

describe('screenOfLinks', () => {
  it.each([
    [['kest://open/devices'], 'devices'],
    [['kest://open/vscode/'], 'vscode'],
    [['kest://open/overview', 'kest://open/settings'], 'settings'],
    [['kest://open/nowhere'], null],
    [['kest://open/devices?x=1'], null],
    [['kest://auth/callback?code=a&state=b'], null],
    [['https://open/devices'], null],
    [[], null],
  ])('%j → %s', (urls, want) => {
    expect(screenOfLinks(urls)).toBe(want);
  });
});
