import { render } from 'preact';
import './app/fonts.css';
import './app/tokens.css';
import './app/app.css';
import { App } from './app/App';
import { PreviewBridge } from './app/preview/bridge';
import { HostApi, shellBridge } from './shared/client/host';
import { AppStore } from './shared/store/index';
import { installSelfTest } from './app/selftest';
import { watchIdle } from './app/idle';
import { initialTheme, systemPrefersDark } from './app/theme';
import { pageStorage } from './shared/storage';

declare global {
  interface Window {
    __kestApp?: AppStore;
  }
}

// The theme is on the root before the first paint, so the page never flashes the other one.
document.documentElement.setAttribute('data-theme', initialTheme(pageStorage(), systemPrefersDark()));

// The one choice of host: the shell's bridge, else (a plain browser) the preview's sample data.
// Preview mode opens the screen named after "#" ("#signin" for the sign-in screen).
const shell = shellBridge();
const wanted = location.hash.length > 1 ? decodeURIComponent(location.hash.slice(1)) : '';
const host = new HostApi(shell ?? new PreviewBridge(wanted !== 'signin'));
const store = new AppStore({ host });
if (!shell && wanted && wanted !== 'signin') store.setScreen(wanted);
window.__kestApp = store;
installSelfTest(store, host);
watchIdle();
render(<App host={host} store={store} />, document.getElementById('app')!);
