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
                  Подключить
                </button>
              )}
              {on && tile.kind === 'consumer' && (
                <button type="button" class="btn" disabled={running} onClick={() => configure(tile, entry)}>
                  Настроить
                </button>
              )}
              {on && (
                <button type="button" class="btn" disabled={running} onClick={() => disconnect(tile)}>
                  {running && <Spinner />}
                  Отключить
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
      <Heading title="Инструменты" />
      {load.loading && (
        <div class="state-line" data-state="loading">
          <Spinner />
        </div>
      )}
      {!load.loading && load.error != null && <FailureNote lead="Не удалось получить подключения" error={load.error} texts={MEMORY_FAILURES} />}
      {failure != null && <FailureNote error={failure} />}
      <div class="group-label">Источники — Kest берёт из них контекст</div>
      {tiles('source')}
      <p class="explain">
        {'Подключите помощника — и он берёт ваш контекст из Kest через MCP. Настройка покажет строку для его конфига.'}
      </p>
      <div class="group-label">ИИ-помощники — подключите к своей памяти Kest</div>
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
        <button type="button" class="icon-btn dialog-close" aria-label="Закрыть" onClick={onClose}>
          <X size={16} />
        </button>
        <h2>{'Подключить ' + tile.name + ' к памяти'}</h2>
        <p class="sub">{'Вставьте это в MCP-настройки ' + tile.name + ' — и он берёт ваш контекст из Kest.'}</p>
        {fresh ? (
          <Note kind="soft">Токен подключения показан один раз — скопируйте его сейчас: больше Kest его не покажет.</Note>
        ) : token ? (
          <Note kind="soft">Ниже — токен этого подключения.</Note>
        ) : (
          <Note kind="soft">
            Токен подключения Kest показывает один раз, при подключении. Если он потерян, отключите помощника и подключите снова. Ниже — шаблон с местом для токена.
          </Note>
        )}
        <div class="code-block" data-block="cli">
          <div class="code-head">
            <span>Команда CLI</span>
            <CopyButton text={cli} done="Готово" holdMs={1600} />
          </div>
          <pre class="mono">{cli}</pre>
        </div>
        <div class="code-block" data-block="json">
          <div class="code-head">
            <span>JSON-конфиг</span>
            <CopyButton text={json} done="Готово" holdMs={1600} />
          </div>
          <pre class="mono">{json}</pre>
        </div>
      </div>
    </div>
  );
}
