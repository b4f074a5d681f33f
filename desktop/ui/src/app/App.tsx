import { useEffect, useMemo, useState } from 'preact/hooks';
import { StoreContext, type AppStore } from '../store';
import { Frame } from './Frame';
import { applyTheme, initialTheme, pageStorage, systemPrefersDark, type Theme } from './theme';

export function App({ store }: { store: AppStore }) {
  const [theme, setTheme] = useState<Theme>(() => initialTheme(pageStorage(), systemPrefersDark()));
  useEffect(() => applyTheme(document.documentElement, pageStorage(), theme), [theme]);
  useEffect(() => {
    void store.boot();
  }, [store]);
  const toggle = useMemo(() => () => setTheme((t) => (t === 'dark' ? 'light' : 'dark')), []);
  return (
    <StoreContext.Provider value={store}>
      <Frame theme={theme} onToggleTheme={toggle} />
    </StoreContext.Provider>
  );
}
