import { X } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useStore } from '../../store';
import { errorText, memoryErrorText } from '../../rules/memory';
import {
  cliCommand, connectionKey, connectToken, indexConnections, isConnected, jsonConfig, mcpEndpoint, readConnections,
  TILES, type Connection, type Tile,
} from '../../rules/tools';
import { serverBase } from '../../app/config';
import { memoryCall } from '../common/memory';
import { previewConnections } from '../common/preview';
import { CopyButton, Heading, Note, Spinner, FailureNote } from '../common/ui';

type Load = { state: 'loading' } | { state: 'failed'; text: string } | { state: 'done'; index: Map<string, Connection> };

export default function ToolsScreen() {
  const store = useStore();
  const [load, setLoad] = useState<Load>({ state: 'loading' });
  const [busy, setBusy] = useState<string | null>(null); // key of the tile whose call runs
  const [failure, setFailure] = useState<string | null>(null);
  const [setup, setSetup] = useState<{ tile: Tile; token: string | null } | null>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const mock = store.get().mock || !store.env.host;
  const call = (tool: string, args: Record<string, unknown>) =>
    mock && tool === 'connections_list' ? Promise.resolve(previewConnections as unknown[]) : memoryCall(store, tool, args);

  const reload = async () => {
    try {
      const index = indexConnections(readConnections(await call('connections_list', {})));
      if (live.current) setLoad({ state: 'done', index });
    } catch (e) {
      if (live.current) setLoad({ state: 'failed', text: memoryErrorText(e) });
    }
  };
  useEffect(() => {
    void reload();
  }, [store]);

  const bearer = async (): Promise<string | null> => (store.env.host ? store.env.host.mcpBearer() : null);

  const connect = async (tile: Tile) => {
    const key = connectionKey(tile.kind, tile.provider);
    setBusy(key);
    setFailure(null);
    try {
      const answer = await call('connections_connect', { kind: tile.kind, provider: tile.provider, display_name: tile.name });
      await reload();
      if (tile.kind === 'consumer') {
        const token = connectToken(answer) ?? (await bearer());
        if (live.current) setSetup({ tile, token });
      }
    } catch (e) {
      if (live.current) setFailure(errorText(e));
    } finally {
      if (live.current) setBusy(null);
    }
  };

  const disconnect = async (tile: Tile) => {
    setBusy(connectionKey(tile.kind, tile.provider));
    setFailure(null);
    try {
      await call('connections_disconnect', { kind: tile.kind, provider: tile.provider });
      await reload();
    } catch (e) {
      if (live.current) setFailure(errorText(e));
    } finally {
      if (live.current) setBusy(null);
    }
  };

  const configure = async (tile: Tile, entry: Connection | undefined) => {
    const ref = typeof entry?.token_ref === 'string' && entry.token_ref ? entry.token_ref : null;
    setSetup({ tile, token: ref ?? (await bearer()) });
  };

  const tiles = (kind: 'source' | 'consumer') => (
    <div class="grid-2 tiles">
      {TILES.filter((t) => t.kind === kind).map((tile) => {
        const key = connectionKey(tile.kind, tile.provider);
        const entry = load.state === 'done' ? load.index.get(key) : undefined;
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
      {load.state === 'loading' && (
        <div class="state-line" data-state="loading">
          <Spinner />
        </div>
      )}
      {load.state === 'failed' && <FailureNote lead="Не удалось получить подключения" error={load.text} />}
      {failure && <FailureNote error={failure} />}
      <div class="group-label">Источники — Kest берёт из них контекст</div>
      {tiles('source')}
      <p class="explain">
        {'Подключите помощника — и он берёт ваш контекст из Kest через MCP. Настройка покажет строку для его конфига.'}
      </p>
      <div class="group-label">ИИ-помощники — подключите к своей памяти Kest</div>
      {tiles('consumer')}
      {setup && <SetupDialog tile={setup.tile} token={setup.token} onClose={() => setSetup(null)} />}
    </div>
  );
}

function SetupDialog({ tile, token, onClose }: { tile: Tile; token: string | null; onClose: () => void }) {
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
        {token ? (
          <Note kind="soft">Токен подключения показан один раз — скопируйте его сейчас: позже Kest его не покажет.</Note>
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
