import { Laptop, Plus, Unlink } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useAppState } from '../../store';
import { deviceSubline, mayManage, serverHost, thisDeviceId, type DeviceRow } from '../../rules/devices';
import { errorText } from '../../rules/memory';
import { seenTime, timeLeft } from '../../rules/time';
import { serverBase } from '../../app/config';
import { previewDevices, previewPairing } from '../common/preview';
import { CopyButton, Heading, Loading, Note, Spinner } from '../common/ui';

type List = { state: 'loading' } | { state: 'done'; rows: DeviceRow[]; note?: { kind: 'soft' | 'error'; text: string } };

interface Pairing {
  code: string;
  expires: number | string;
}

const statusOf = (e: unknown): number | undefined => {
  const s = (e as { status?: unknown } | null)?.status;
  return typeof s === 'number' ? s : undefined;
};

function asRows(list: unknown[]): DeviceRow[] {
  return list.filter((d): d is DeviceRow => typeof d === 'object' && d !== null && typeof (d as DeviceRow).device_id === 'string');
}

export default function DevicesScreen() {
  const app = useAppState();
  const [list, setList] = useState<List>({ state: 'loading' });
  const [minting, setMinting] = useState(false);
  const [pairing, setPairing] = useState<Pairing | null>(null);
  const [pairFailure, setPairFailure] = useState<string | null>(null);
  const [revokeFailure, setRevokeFailure] = useState<string | null>(null);
  const [, setTick] = useState(0);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const host = serverHost(serverBase());
  const client = app.mock ? null : app.client;
  const manage = mayManage(app.status);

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
          ? 'Добавлять устройства можно только с основного Мака.'
          : s === 404
            ? 'Сервер реестра ещё не выкачен — привязка заработает после обновления ' + host + '.'
            : errorText(e),
      );
    } finally {
      if (live.current) setMinting(false);
    }
  };

  const revoke = async (row: DeviceRow) => {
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
      <Heading title="Устройства" sub="Маки, подключённые к вашему Kest. Чаты синхронизируются между ними.">
        {manage && (
          <button type="button" class="btn btn-brand" disabled={minting} onClick={mint} data-action="pair">
            {minting ? <Spinner /> : <Plus size={14} />} Добавить устройство
          </button>
        )}
      </Heading>
      {!manage && <Note kind="soft">Список для просмотра. Добавлять и отвязывать устройства можно с основного Мака.</Note>}
      {pairFailure && <Note kind="error">{pairFailure}</Note>}
      {pairing && (
        <div class="card pairing" data-pairing>
          <p>{'Откройте Kest на новом устройстве и на экране входа выберите «У меня уже есть Kest на другом устройстве». Введите этот код.'}</p>
          <div class="pairing-code mono" data-code>
            {pairing.code}
          </div>
          <div class="pairing-foot">
            <CopyButton text={pairing.code} done="Скопировано" holdMs={1500} />
            <span class="pairing-left" data-left>
              {'Одноразовый · истекает через ' + timeLeft(pairing.expires)}
            </span>
          </div>
        </div>
      )}
      {list.state === 'loading' && <Loading text=" Загрузка устройств…" />}
      {list.state === 'done' && list.note && <Note kind={list.note.kind}>{list.note.text}</Note>}
      {revokeFailure && <Note kind="error">{revokeFailure}</Note>}
      {list.state === 'done' && !list.note && rows.length === 0 && (
        <div class="empty">Устройств пока нет. Нажмите «Добавить устройство».</div>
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
                  <span class="row-sub">{deviceSubline(d)}</span>
                </span>
                {revoked ? (
                  <span class="seen muted">отвязано</span>
                ) : (
                  <span class="seen" data-online={seen.online ? 'yes' : 'no'}>
                    {seen.online && <span class="dot dot-on" />}
                    {seen.text}
                  </span>
                )}
                {manage && !revoked && !me && (
                  <button type="button" class="btn btn-small" onClick={() => revoke(d)} data-action="revoke">
                    <Unlink size={13} /> Отвязать
                  </button>
                )}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
