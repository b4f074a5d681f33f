import { useEffect, useLayoutEffect, useMemo, useState } from 'preact/hooks';
import { StoreContext, type AppStore } from '../shared/store/index';
import { HostContext } from '../shared/client/context';
import type { KestHost } from '../shared/client/host';
import { pageStorage } from '../shared/storage';
import { Frame } from './Frame';
import { applyTheme, initialTheme, systemPrefersDark, type Theme } from './theme';
import { screenOfLinks } from './links';

export function App({ host, store }: { host: KestHost; store: AppStore }) {
  const [theme, setTheme] = useState<Theme>(() => initialTheme(pageStorage(), systemPrefersDark()));
  // Before the next paint, so a toggle never shows a frame of the old theme.
  useLayoutEffect(() => applyTheme(document.documentElement, pageStorage(), theme), [theme]);
  useEffect(() => {
    void store.boot();
  }, [store]);
  // A kest://open/<screen> address opens that screen, at start or while the window runs.
  useEffect(() => {
    const open = (urls: string[]) => {
      const screen = screenOfLinks(urls);
      if (screen) store.setScreen(screen);
    };
    void host.currentDeepLinks().then(open);
    return host.onDeepLink(open);
  }, [host, store]);
  const toggle = useMemo(() => () => setTheme((t) => (t === 'dark' ? 'light' : 'dark')), []);
  return (
    <HostContext.Provider value={host}>
      <StoreContext.Provider value={store}>
        <Frame theme={theme} onToggleTheme={toggle} />
      </StoreContext.Provider>
    </HostContext.Provider>
  );
}
