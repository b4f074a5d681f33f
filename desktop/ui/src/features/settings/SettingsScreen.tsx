import { Download, KeyRound, RefreshCw } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { useStore } from '../../shared/store/index';
import { useHost } from '../../shared/client/context';
import { errorDetail } from '../../shared/client/errors';
import { checkForUpdate, installUpdate } from './update';
import { serverHost } from '../../shared/config';
import { Heading, Spinner } from '../../shared/components/ui';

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
      <Heading title="Настройки" />
      <h2 class="section-title">Обновление</h2>
      <div class="card update" data-update={update.state}>
        <div class="update-line">
          {update.state === 'checking' && (
            <span>
              <Spinner /> Проверяем обновления…
            </span>
          )}
          {update.state === 'current' && <span>Установлена последняя версия</span>}
          {update.state === 'available' && <span>{'Доступно обновление · v' + update.version}</span>}
          {update.state === 'installing' && <span>{'Устанавливаем… ' + update.pct + '%'}</span>}
          {update.state === 'error' && <span>Не удалось проверить</span>}
          {(update.state === 'current' || update.state === 'error') && (
            <button type="button" class="btn" onClick={check}>
              <RefreshCw size={14} /> Проверить
            </button>
          )}
          {update.state === 'available' && (
            <button type="button" class="btn btn-brand" onClick={install}>
              <Download size={14} /> Обновиться
            </button>
          )}
        </div>
        <div class="update-installed mono">{'установлено v' + current}</div>
        {update.state === 'available' && update.notes && (
          <div class="update-notes">
            <div class="update-notes-title">Что нового</div>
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
            <div class="update-notes-title">Причина</div>
            <div>{update.text}</div>
          </div>
        )}
        <div class="update-auto">
          <span class="dot dot-on" />
          Автопроверка при запуске включена
        </div>
      </div>
      <p class="footer-note">
        {'Обновления приходят с '}
        <code>{serverHost() + '/v0/update'}</code>
        {' и ставятся собственным обновлятором приложения. Каждый выпуск подписан minisign, ключ подписи хранится у ' +
          'координатора. Нотаризация операционной системы для обновлятора не нужна.'}
      </p>
      <h2 class="section-title" id="account" data-section="account">Аккаунт</h2>
      <div class="card account">
        <div class="account-title">Вход Tamsa ID</div>
        <p>Память подключена по входу. Если пишет «память не подключена» — переподключите вход.</p>
        <button type="button" class="btn" onClick={() => store.logout()} data-action="relogin">
          <KeyRound size={14} /> Переподключить вход
        </button>
      </div>
      <p class="footer-note">
        Откроет экран входа Tamsa ID. Синхронизация устройства при этом не сбрасывается — обновляется только доступ к памяти.
      </p>
    </div>
  );
}
