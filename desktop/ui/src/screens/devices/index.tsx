import { Laptop, Plus, Unlink } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useAppState } from '../../store';
import { deviceSubline, mayManage, serverHost, thisDeviceId, type DeviceRow } from '../../rules/devices';
import { errorText } from '../../rules/memory';
import { seenTime, timeLeft } from '../../rules/time';
import { serverBase } from '../../app/config';
import { previewDevices, previewPairing } from '../common/preview';
import { RETRY_MS } from '../../rules/failure';
import { CopyButton, Heading, Loading, Note, Spinner, FailureNote } from '../common/ui';

type List = { state: 'loading' } | { state: 'done'; rows: DeviceRow[]; note?: { kind: 'soft' | 'error'; text: string } };

interface Pairing {
  code: string;
  expires: number | string;
}

const statusOf = (e: unknown): number | undefined => {
  const s = (e as { status?: unknown } | null)?.status;
  return typeof s === 'number' ? s : undefined;
};

// The part of a pairing string a person types: the server's code before the key.
export function shortCode(pairing: string): string {
  const dot = pairing.indexOf('.');
  return dot < 0 ? pairing : pairing.slice(0, dot);
}

function asRows(list: unknown[]): DeviceRow[] {
  return list.filter((d): d is DeviceRow => typeof d === 'object' && d !== null && typeof (d as DeviceRow).device_id === 'string');
}

export default function DevicesScreen() {
  const app = useAppState();
  const [list, setList] = useState<List>({ state: 'loading' });
  const [minting, setMinting] = useState(false);
  const [pairing, setPairing] = useState<Pairing | null>(null);
  // A failure the screen names itself (known), or the daemon's words (raw).
  const [pairFailure, setPairFailure] = useState<{ known?: string; raw?: string } | null>(null);
  const [revokeFailure, setRevokeFailure] = useState<string | null>(null);
  const [, setTick] = useState(0);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const host = serverHost(serverBase());
  const client = app.mock ? null : app.client;
  // Any enrolled device adds another; revoking other devices stays with the server's admin.
  const canPair = app.mock || !!client;
  const manage = mayManage(app.status);
  const [confirming, setConfirming] = useState<string | null>(null);

  const reload = async () => {
    if (!client) {
      setList({ state: 'done', rows: app.mock ? previewDevices() : [] });
      return;
    }
    try {
      const rows = asRows(await client.listDevices());
      if (live.current) setList({ state: 'done', rows });
    } catch (e) {
      if (!live.current) return;
      const note =
        statusOf(e) === 404
          ? { kind: 'soft' as const, text: 'Реестр устройств ещё не выкачен на сервер — список появится после обновления ' + host + '.' }
          : { kind: 'error' as const, text: errorText(e) };
      setList({ state: 'done', rows: [], note });
    }
  };
  useEffect(() => {
    void reload();
  }, [client]);
  // A list that failed is asked for again, so the failure goes once its cause does.
  useEffect(() => {
    if (list.state !== 'done' || list.note?.kind !== 'error') return;
    const t = setTimeout(() => void reload(), RETRY_MS);
    return () => clearTimeout(t);
  }, [list]);

  // The pairing card counts down once a second while it is shown.
  useEffect(() => {
    if (!pairing) return;
    const t = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(t);
  }, [pairing]);

  const mint = async () => {
    setMinting(true);
    setPairFailure(null);
    try {
      const p = client ? await client.mintPairing() : previewPairing();
      if (live.current) setPairing({ code: String(p.code ?? ''), expires: (p.expires ?? 0) as number | string });
    } catch (e) {
      if (!live.current) return;
      const s = statusOf(e);
      setPairFailure(
        s === 403
          ? { known: 'Сервер не разрешил этому устройству добавлять другие. Обновите сервер Kest до последней версии.' }
          : s === 404
            ? { known: 'Сервер реестра ещё не выкачен — привязка заработает после обновления ' + host + '.' }
            : { raw: errorText(e) },
      );
    } finally {
      if (live.current) setMinting(false);
    }
  };

  const revoke = async (row: DeviceRow) => {
    setConfirming(null);
    if (list.state === 'done') {
      setList({ ...list, rows: list.rows.map((r) => (r.device_id === row.device_id ? { ...r, status: 'revoked' } : r)) });
    }
    setRevokeFailure(null);
    if (!client) return;
    try {
      await client.revokeDevice(row.device_id);
    } catch (e) {
      if (live.current) setRevokeFailure(errorText(e));
    }
    if (live.current) await reload();
  };

  const rows = list.state === 'done' ? list.rows : [];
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
      {pairFailure?.known && <Note kind="error">{pairFailure.known}</Note>}
      {pairFailure?.raw && <FailureNote lead="Не удалось получить код" error={pairFailure.raw} />}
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
      {list.state === 'loading' && <Loading text=" Загрузка устройств…" />}
      {list.state === 'done' && list.note && (list.note.kind === 'error' ? <FailureNote lead="Не удалось получить устройства" error={list.note.text} /> : <Note kind={list.note.kind}>{list.note.text}</Note>)}
      {revokeFailure && <FailureNote lead="Не удалось отвязать" error={revokeFailure} />}
      {list.state === 'done' && !list.note && rows.length === 0 && (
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
