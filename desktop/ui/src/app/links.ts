// "kest://open/<screen>" opens a screen of the running window (from a notification, a script or
// a second start of the program); other kest:// addresses are the sign-in's.
export const LINKED_SCREENS = ['overview', 'context', 'tools', 'vscode', 'devices', 'settings'] as const;

// The screen the last such address in one deep-link event names, if any.
export function screenOfLinks(urls: string[]): string | null {
  let found: string | null = null;
  for (const u of urls) {
    const m = /^kest:\/\/open\/([a-z]+)\/?$/.exec(u);
    if (m && (LINKED_SCREENS as readonly string[]).includes(m[1])) found = m[1];
  }
  return found;
}
