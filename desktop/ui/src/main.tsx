import { render } from 'preact';
import './app/fonts.css';
import './app/tokens.css';
import './app/app.css';
import { App } from './app/App';
import { HostApi, pageFetch, shellBridge } from './bridge/host';
import { AppStore } from './store';
import { installSelfTest } from './app/selftest';
import { watchIdle } from './app/idle';
import { initialTheme, pageStorage, systemPrefersDark } from './app/theme';

declare global {
  interface Window {
    __kestApp?: AppStore;
  }
}

// The theme is on the root before the first paint, so the page never flashes the other one.
document.documentElement.setAttribute('data-theme', initialTheme(pageStorage(), systemPrefersDark()));

const bridge = shellBridge();
const host = bridge ? new HostApi(bridge) : null;
const store = new AppStore({ host, fetch: host ? host.fetch : pageFetch });
// Preview mode opens the screen named after "#" ("#signin" for the sign-in screen).
if (!host && location.hash.length > 1) store.previewAt(decodeURIComponent(location.hash.slice(1)));
window.__kestApp = store;
installSelfTest(store);
watchIdle();
render(<App store={store} />, document.getElementById('app')!);
