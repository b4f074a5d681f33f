import { render } from 'preact';
import './app/fonts.css';
import './app/tokens.css';
import './app/app.css';
import { App } from './app/App';
import { HostApi, pageFetch, shellBridge } from './bridge/host';
import { AppStore } from './store';
import { installSelfTest } from './app/selftest';

const bridge = shellBridge();
const host = bridge ? new HostApi(bridge) : null;
const store = new AppStore({ host, fetch: host ? host.fetch : pageFetch });
installSelfTest(store);
render(<App store={store} />, document.getElementById('app')!);
