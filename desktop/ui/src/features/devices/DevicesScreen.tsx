import { Laptop, Plus, Unlink } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { useAppState } from '../../shared/store/index';
import { useLoad } from '../../shared/hooks/useLoad';
import { failureKind, RETRY_MS } from '../../shared/rules/failure';
import { deviceSubline, mayManage, shortCode, thisDeviceId, type DeviceRow } from './rules/devices';
import { devicesApi, type Pairing } from './api';
import { seenTime, timeLeft } from '../../shared/rules/time';
import { serverHost } from '../../shared/config';
import { CopyButton, Heading, Loading, Note, Spinner, FailureNote } from '../../shared/components/ui';

export default function DevicesScreen() {
  const app = useAppState();
  const [minting, setMinting] = useState(false);
  const [pairing, setPairing] = useState<Pairing | null>(null);
  const [pairFailure, setPairFailure] = useState<unknown>(null);
  const [revokeFailure, setRevokeFailure] = useState<unknown>(null);
  const [, setTick] = useState(0);

  const host = serverHost();
  const client = app.client;
  const api = client ? devicesApi(client) : null;
  // Any enrolled device adds another; revoking other devices stays with the server's admin.
  const canPair = !!client;
  const manage = mayManage(app.status);
  const [confirming, setConfirming] = useState<string | null>(null);

  const list = useLoad(async () => (api ? api.list() : []), [client]);
  // A server without the device registry answers 404: said softly, as what will fix it.
  const missing = list.error != null && failureKind(list.error) === 'not_found';
  const failed = list.error != null && !missing;
  // A list that failed is asked for again, so the failure goes once its cause does.
  useEffect(() => {
    if (!failed || list.loading) return;
    const t = setTimeout(() => void list.reload(), RETRY_MS);
    return () => clearTimeout(t);
  }, [failed, list.loading]);

  // The pairing card counts down once a second while it is shown.
  useEffect(() => {
    if (!pairing) return;
    const t = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(t);
  }, [pairing]);

  const mint = async () => {
    if (!api) return;
    setMinting(true);
    setPairFailure(null);
    try {
      setPairing(await api.mintPairing());
    } catch (e) {
      setPairFailure(e);
    } finally {
      setMinting(false);
    }
  };

  const revoke = async (row: DeviceRow) => {
    setConfirming(null);
    list.setData((rows) => rows?.map((r) => (r.device_id === row.device_id ? { ...r, status: 'revoked' } : r)));
    setRevokeFailure(null);
    if (!api) return;
    try {
      await api.revoke(row.device_id);
    } catch (e) {
      setRevokeFailure(e);
    }
    await list.reload();
  };

  const rows = (!list.error && list.data) || [];
  const loaded = !list.loading || list.data !== undefined || list.error != null;
  const mine = thisDeviceId(rows, app.status?.device, app.deviceName);

  return (
    <div class="content screen screen-devices" data-screen="devices">
      <Heading title="Устройства" sub="Компьютеры, подключённые к вашему Kest. Чаты синхронизируются между ними.">
        {canPair && (
          <button type="button" class="btn btn-brand" disabled={minting} onClick={mint} data-action="pair">
            {minting ? <Spinner /> : <Plus size={14} />} Добавить устройство
          </button>
        )}
      </Heading>
      {!manage && canPair && <Note kind="soft">Отвязать другие устройства может владелец сервера Kest.</Note>}
      {pairFailure != null && (
        <FailureNote
          lead="Не удалось получить код"
          error={pairFailure}
          texts={{
            forbidden: 'Сервер не разрешил этому устройству добавлять другие. Обновите сервер Kest до последней версии.',
            not_found: 'Сервер реестра ещё не выкачен — привязка заработает после обновления ' + host + '.',
          }}
        />
      )}
      {pairing && (
        <div class="card pairing" data-pairing>
          <p>{'Откройте Kest на новом устройстве и на экране входа выберите «У меня уже есть Kest на другом устройстве».'}</p>
          <div class="pairing-code mono" data-code>
            {shortCode(pairing.code)}
          </div>
          <p class="pairing-how">{'Этот короткий код можно ввести вручную.'}</p>
          {pairing.code !== shortCode(pairing.code) && (
            <div class="pairing-whole">
              <p class="pairing-how">
                {'Если можете перенести текст (мессенджер, заметки), скопируйте строку целиком и вставьте в то же поле: с ней придёт и ключ шифрования ваших устройств.'}
              </p>
              <div class="pairing-string mono" data-string>
                {pairing.code}
              </div>
            </div>
          )}
          <div class="pairing-foot">
            <CopyButton text={pairing.code} done="Скопировано" holdMs={1500} label="Копировать строку" />
            <span class="pairing-left" data-left>
              {'Одноразовый · истекает через ' + timeLeft(pairing.expires)}
            </span>
          </div>
        </div>
      )}
      {!loaded && <Loading text=" Загрузка устройств…" />}
      {loaded && missing && <Note kind="soft">{'Реестр устройств ещё не выкачен на сервер — список появится после обновления ' + host + '.'}</Note>}
      {loaded && failed && <FailureNote lead="Не удалось получить устройства" error={list.error} />}
      {revokeFailure != null && <FailureNote lead="Не удалось отвязать" error={revokeFailure} />}
      {loaded && list.error == null && rows.length === 0 && (
        <div class="empty">{canPair ? 'Устройств пока нет. Нажмите «Добавить устройство».' : 'Список устройств появится, когда Kest запустится и свяжется с сервером.'}</div>
      )}
      {rows.length > 0 && (
        <div class="card device-list">
          {rows.map((d) => {
            const me = d.device_id === mine;
            const revoked = d.status === 'revoked';
            const seen = seenTime(d.last_seen);
            return (
              <div class="device-row" data-device={d.device_id} data-this={me ? 'yes' : 'no'}>
                <span class="device-icon">
                  <Laptop size={18} />
                </span>
                <span class="row-main">
                  <span class="row-title">
                    {d.name || d.device_id}
                    {me && <span class="chip chip-this">это устройство</span>}
                  </span>
                  <span class="row-sub">{deviceSubline(d, rows)}</span>
                </span>
                {revoked ? (
                  <span class="seen muted">отвязано</span>
                ) : (
                  <span class="seen" data-online={seen.online ? 'yes' : 'no'}>
                    {seen.online && <span class="dot dot-on" />}
                    {seen.text}
                  </span>
                )}
                {manage && !revoked && !me && confirming !== d.device_id && (
                  <button type="button" class="btn btn-small" onClick={() => setConfirming(d.device_id)} data-action="revoke">
                    <Unlink size={13} /> Отвязать
                  </button>
                )}
                {manage && !revoked && !me && confirming === d.device_id && (
                  <span class="confirm" data-confirm>
                    <span class="muted">{'Устройство перестанет синхронизироваться.'}</span>
                    <button type="button" class="btn btn-small btn-danger" onClick={() => revoke(d)} data-action="revoke-confirm">
                      Отвязать
                    </button>
                    <button type="button" class="btn btn-small" onClick={() => setConfirming(null)} data-action="revoke-cancel">
                      Отмена
                    </button>
                  </span>
                )}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
