import { Download, KeyRound, RefreshCw } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { useStore } from '../../shared/store/index';
import { useHost } from '../../shared/client/context';
import { errorDetail } from '../../shared/client/errors';
import { checkForUpdate, installUpdate } from './update';
import { serverHost } from '../../shared/config';
import { Heading, Spinner } from '../../shared/components/ui';
import { settingsTexts as T } from './texts';

type Update =
  | { state: 'checking' }
  | { state: 'current' }
  | { state: 'available'; version: string; notes: string }
  | { state: 'installing'; pct: number }
  | { state: 'error'; text: string };

const FALLBACK_VERSION = '0.1.0';

export default function SettingsScreen() {
  const store = useStore();
  const host = useHost();
  const [update, setUpdate] = useState<Update>({ state: 'checking' });
  const [current, setCurrent] = useState(FALLBACK_VERSION);

  const check = async () => {
    setUpdate({ state: 'checking' });
    try {
      const c = await checkForUpdate(host);
      setCurrent(c.current);
      setUpdate(c.available ? { state: 'available', version: c.version ?? '', notes: c.notes ?? '' } : { state: 'current' });
    } catch (e) {
      setUpdate({ state: 'error', text: errorDetail(e) });
    }
  };
  useEffect(() => {
    void check();
  }, [host]);

  const install = async () => {
    setUpdate({ state: 'installing', pct: 0 });
    try {
      await installUpdate(host, (pct) => setUpdate({ state: 'installing', pct }));
    } catch (e) {
      setUpdate({ state: 'error', text: errorDetail(e) });
    }
  };

  return (
    <div class="content screen screen-settings" data-screen="settings">
      <Heading title={T.title} />
      <h2 class="section-title">{T.update}</h2>
      <div class="card update" data-update={update.state}>
        <div class="update-line">
          {update.state === 'checking' && (
            <span>
              <Spinner /> {T.checking}
            </span>
          )}
          {update.state === 'current' && <span>{T.current}</span>}
          {update.state === 'available' && <span>{T.available + update.version}</span>}
          {update.state === 'installing' && <span>{T.installing + update.pct + '%'}</span>}
          {update.state === 'error' && <span>{T.checkFailed}</span>}
          {(update.state === 'current' || update.state === 'error') && (
            <button type="button" class="btn" onClick={check}>
              <RefreshCw size={14} /> {T.check}
            </button>
          )}
          {update.state === 'available' && (
            <button type="button" class="btn btn-brand" onClick={install}>
              <Download size={14} /> {T.install}
            </button>
          )}
        </div>
        <div class="update-installed mono">{T.installed + current}</div>
        {update.state === 'available' && update.notes && (
          <div class="update-notes">
            <div class="update-notes-title">{T.notes}</div>
            <div>{update.notes}</div>
          </div>
        )}
        {update.state === 'installing' && (
          <div class="progress-bar">
            <div class="progress-fill" style={{ width: update.pct + '%' }} />
          </div>
        )}
        {update.state === 'error' && (
          <div class="update-notes">
            <div class="update-notes-title">{T.reason}</div>
            <div>{update.text}</div>
          </div>
        )}
        <div class="update-auto">
          <span class="dot dot-on" />
          {T.autoCheck}
        </div>
      </div>
      <p class="footer-note">
        {T.updatesFrom}
        <code>{serverHost() + '/v0/update'}</code>
        {T.updatesHow}
      </p>
      <h2 class="section-title" id="account" data-section="account">
        {T.account}
      </h2>
      <div class="card account">
        <div class="account-title">{T.signIn}</div>
        <p>{T.signInHow}</p>
        <button type="button" class="btn" onClick={() => store.logout()} data-action="relogin">
          <KeyRound size={14} /> {T.relogin}
        </button>
      </div>
      <p class="footer-note">
        {T.reloginHow}
      </p>
    </div>
  );
}
