import { Laptop, Plus, Unlink } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { useAppState } from '../../shared/store/index';
import { useLoad } from '../../shared/hooks/useLoad';
import { failureKind, RETRY_MS } from '../../shared/rules/failure';
import { deviceSubline, mayManage, shortCode, thisDeviceId, type DeviceRow } from './rules/devices';
import { devicesApi, type Pairing } from './api';
import { seenTime, timeLeft } from '../../shared/rules/time';
import { serverHost } from '../../shared/config';
import { serverRefused } from '../../shared/client/status';
import { CopyButton, Heading, Loading, Note, Spinner, FailureNote, RefusedNote } from '../../shared/components/ui';
import { devicesTexts as T } from './texts';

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
  // Any enrolled device adds another, unless the server no longer accepts it; revoking other
  // devices stays with the server's admin.
  const refused = serverRefused(app.status);
  const canPair = !!client && !refused;
  const manage = mayManage(app.status);
  const [confirming, setConfirming] = useState<string | null>(null);

  const list = useLoad(async () => (api ? api.list() : []), [client]);
  // A server without the device registry answers 404: said softly, as what will fix it.
  const missing = list.error != null && failureKind(list.error) === 'not_found';
  const failed = list.error != null && !missing;
  // The refusal is said once, by the note above, not again as the list's failure.
  const refusedToo = refused && failureKind(list.error) === 'unauthorized';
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
      <Heading title={T.title} sub={T.sub}>
        {canPair && (
          <button type="button" class="btn btn-brand" disabled={minting} onClick={mint} data-action="pair">
            {minting ? <Spinner /> : <Plus size={14} />} {T.add}
          </button>
        )}
      </Heading>
      <RefusedNote />
      {!manage && canPair && <Note kind="soft">{T.ownerRevokes}</Note>}
      {pairFailure != null && (
        <FailureNote
          lead={T.codeFailed}
          error={pairFailure}
          texts={{
            forbidden: T.pairForbidden,
            not_found: T.pairMissing(host),
          }}
        />
      )}
      {pairing && (
        <div class="card pairing" data-pairing>
          <p>{T.pairHow}</p>
          <div class="pairing-code mono" data-code>
            {shortCode(pairing.code)}
          </div>
          <p class="pairing-how">{T.pairShort}</p>
          {pairing.code !== shortCode(pairing.code) && (
            <div class="pairing-whole">
              <p class="pairing-how">
                {T.pairWhole}
              </p>
              <div class="pairing-string mono" data-string>
                {pairing.code}
              </div>
            </div>
          )}
          <div class="pairing-foot">
            <CopyButton text={pairing.code} done={T.copied} holdMs={1500} label={T.copyString} />
            <span class="pairing-left" data-left>
              {T.expiresIn + timeLeft(pairing.expires)}
            </span>
          </div>
        </div>
      )}
      {!loaded && <Loading text={T.loading} />}
      {loaded && missing && <Note kind="soft">{T.listMissing(host)}</Note>}
      {loaded && failed && !refusedToo && <FailureNote lead={T.listFailed} error={list.error} />}
      {revokeFailure != null && <FailureNote lead={T.revokeFailed} error={revokeFailure} />}
      {loaded && list.error == null && rows.length === 0 && (
        <div class="empty">{client ? T.empty : T.noDaemon}</div>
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
                    {me && <span class="chip chip-this">{T.thisOne}</span>}
                  </span>
                  <span class="row-sub">{deviceSubline(d, rows)}</span>
                </span>
                {revoked ? (
                  <span class="seen muted">{T.revoked}</span>
                ) : (
                  <span class="seen" data-online={seen.online ? 'yes' : 'no'}>
                    {seen.online && <span class="dot dot-on" />}
                    {seen.text}
                  </span>
                )}
                {manage && !revoked && !me && confirming !== d.device_id && (
                  <button type="button" class="btn btn-small" onClick={() => setConfirming(d.device_id)} data-action="revoke">
                    <Unlink size={13} /> {T.revoke}
                  </button>
                )}
                {manage && !revoked && !me && confirming === d.device_id && (
                  <span class="confirm" data-confirm>
                    <span class="muted">{T.revokeAsk}</span>
                    <button type="button" class="btn btn-small btn-danger" onClick={() => revoke(d)} data-action="revoke-confirm">
                      {T.revoke}
                    </button>
                    <button type="button" class="btn btn-small" onClick={() => setConfirming(null)} data-action="revoke-cancel">
                      {T.cancel}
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
