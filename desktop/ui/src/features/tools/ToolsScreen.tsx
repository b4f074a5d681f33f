import { X } from 'lucide-preact';
import { useState } from 'preact/hooks';
import { useHost } from '../../shared/client/context';
import { useLoad } from '../../shared/hooks/useLoad';
import { MEMORY_FAILURES } from '../context';
import {
  cliCommand, connectionKey, isConnected, jsonConfig, mcpEndpoint, TILES, type Connection, type Tile,
} from './rules/tools';
import { toolsApi } from './api';
import { serverBase } from '../../shared/config';
import { CopyButton, Heading, Note, Spinner, FailureNote } from '../../shared/components/ui';
import { toolsTexts as T } from './texts';

// The setup dialog's token: fresh (shown once, now), kept by the connection, or none.
type Setup = { tile: Tile; token: string | null; fresh: boolean };

export default function ToolsScreen() {
  const api = toolsApi(useHost());
  const load = useLoad(() => api.connections(), []);
  const [busy, setBusy] = useState<string | null>(null); // key of the tile whose call runs
  const [failure, setFailure] = useState<unknown>(null);
  const [setup, setSetup] = useState<Setup | null>(null);

  const connect = async (tile: Tile) => {
    const key = connectionKey(tile.kind, tile.provider);
    setBusy(key);
    setFailure(null);
    try {
      const token = await api.connect(tile);
      await load.reload();
      if (tile.kind === 'consumer') setSetup({ tile, token: token ?? (await api.bearer()), fresh: token !== null });
    } catch (e) {
      setFailure(e);
    } finally {
      setBusy(null);
    }
  };

  const disconnect = async (tile: Tile) => {
    setBusy(connectionKey(tile.kind, tile.provider));
    setFailure(null);
    try {
      await api.disconnect(tile);
      await load.reload();
    } catch (e) {
      setFailure(e);
    } finally {
      setBusy(null);
    }
  };

  const configure = async (tile: Tile, entry: Connection | undefined) => {
    const ref = typeof entry?.token_ref === 'string' && entry.token_ref ? entry.token_ref : null;
    setSetup({ tile, token: ref ?? (await api.bearer()), fresh: false });
  };
  const index = load.data;

  const tiles = (kind: 'source' | 'consumer') => (
    <div class="grid-2 tiles">
      {TILES.filter((t) => t.kind === kind).map((tile) => {
        const key = connectionKey(tile.kind, tile.provider);
        const entry = index?.get(key);
        const on = isConnected(entry);
        const running = busy === key;
        return (
          <div class="card tile" data-tile={tile.provider} data-connected={on ? 'yes' : 'no'}>
            <span class="tile-mark" style={{ background: tile.color }}>
              {tile.mark}
            </span>
            <span class="tile-text">
              <span class="tile-name">{tile.name}</span>
              <span class="tile-sub">{tile.subtitle}</span>
            </span>
            <span class="tile-actions">
              {!on && (
                <button type="button" class="btn" disabled={running} onClick={() => connect(tile)}>
                  {running && <Spinner />}
                  {T.connect}
                </button>
              )}
              {on && tile.kind === 'consumer' && (
                <button type="button" class="btn" disabled={running} onClick={() => configure(tile, entry)}>
                  {T.configure}
                </button>
              )}
              {on && (
                <button type="button" class="btn" disabled={running} onClick={() => disconnect(tile)}>
                  {running && <Spinner />}
                  {T.disconnect}
                </button>
              )}
            </span>
          </div>
        );
      })}
    </div>
  );

  return (
    <div class="content screen screen-tools" data-screen="tools">
      <Heading title={T.title} />
      {load.loading && (
        <div class="state-line" data-state="loading">
          <Spinner />
        </div>
      )}
      {!load.loading && load.error != null && <FailureNote lead={T.loadFailed} error={load.error} texts={MEMORY_FAILURES} />}
      {failure != null && <FailureNote error={failure} />}
      <div class="group-label">{T.sources}</div>
      {tiles('source')}
      <p class="explain">
        {T.explain}
      </p>
      <div class="group-label">{T.assistants}</div>
      {tiles('consumer')}
      {setup && <SetupDialog setup={setup} onClose={() => setSetup(null)} />}
    </div>
  );
}

function SetupDialog({ setup: { tile, token, fresh }, onClose }: { setup: Setup; onClose: () => void }) {
  const endpoint = mcpEndpoint(serverBase());
  const cli = cliCommand(endpoint, token);
  const json = jsonConfig(endpoint, token);
  return (
    <div class="dialog-backdrop" onClick={onClose} data-dialog-backdrop>
      <div class="dialog card" role="dialog" aria-modal="true" onClick={(e) => e.stopPropagation()} data-dialog="setup">
        <button type="button" class="icon-btn dialog-close" aria-label={T.close} onClick={onClose}>
          <X size={16} />
        </button>
        <h2>{T.setupTitle(tile.name)}</h2>
        <p class="sub">{T.setupSub(tile.name)}</p>
        {fresh ? (
          <Note kind="soft">{T.tokenOnce}</Note>
        ) : token ? (
          <Note kind="soft">{T.tokenKept}</Note>
        ) : (
          <Note kind="soft">
            {T.tokenLost}
          </Note>
        )}
        <div class="code-block" data-block="cli">
          <div class="code-head">
            <span>{T.cli}</span>
            <CopyButton text={cli} done={T.copied} holdMs={1600} />
          </div>
          <pre class="mono">{cli}</pre>
        </div>
        <div class="code-block" data-block="json">
          <div class="code-head">
            <span>{T.json}</span>
            <CopyButton text={json} done={T.copied} holdMs={1600} />
          </div>
          <pre class="mono">{json}</pre>
        </div>
      </div>
    </div>
  );
}
