import { Pencil, Search, Trash } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useStore } from '../../store';
import { CHIPS, errorText, filterByType, memoryErrorText, nothingFound, resolveArgs, type Fact } from '../../rules/memory';
import { asFacts, memoryCall } from '../common/memory';
import { FactCard, Heading, Loading, Spinner, FailureNote } from '../common/ui';

// What the list area shows: a load in flight, a failed load (auth-mapped), a failed change (raw),
// or the facts.
type View = { state: 'loading' } | { state: 'failed'; text: string } | { state: 'done'; facts: Fact[] };

type Mode = { kind: 'none' } | { kind: 'edit'; id: string; text: string } | { kind: 'delete'; id: string };

export default function ContextScreen() {
  const store = useStore();
  const [query, setQuery] = useState('');
  const [chip, setChip] = useState<string | null>(null);
  const [view, setView] = useState<View>({ state: 'loading' });
  const [busy, setBusy] = useState(false);
  const [mode, setMode] = useState<Mode>({ kind: 'none' });
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const load = async (q: string) => {
    setBusy(true);
    setView({ state: 'loading' });
    try {
      const facts = asFacts(await memoryCall(store, 'resolve', resolveArgs(q)));
      if (live.current) setView({ state: 'done', facts });
    } catch (e) {
      if (live.current) setView({ state: 'failed', text: memoryErrorText(e) });
    } finally {
      if (live.current) setBusy(false);
    }
  };

  useEffect(() => {
    void load('');
  }, [store]);

  // A change that fails shows its own text in place of the list.
  const change = async (tool: string, args: Record<string, unknown>) => {
    setBusy(true);
    try {
      await memoryCall(store, tool, args);
    } catch (e) {
      if (!live.current) return;
      setMode({ kind: 'none' });
      setBusy(false);
      setView({ state: 'failed', text: errorText(e) });
      return;
    }
    if (!live.current) return;
    setMode({ kind: 'none' });
    await load(query);
  };

  const shown = view.state === 'done' ? filterByType(view.facts, chip) : [];

  return (
    <div class="content screen screen-context" data-screen="context">
      <Heading title="Контекст" />
      <label class="search">
        <Search size={16} />
        <input
          type="search"
          placeholder="Поиск по фактам…"
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void load(query);
          }}
        />
      </label>
      <div class="chips">
        {CHIPS.map((c) => (
          <button type="button" class={'chip' + (chip === c.type ? ' active' : '')} aria-pressed={chip === c.type} onClick={() => setChip(c.type)}>
            {c.label}
          </button>
        ))}
        <span class="chips-count mono" data-count>{busy ? '…' : shown.length}</span>
      </div>
      {view.state === 'loading' && <Loading text=" Загрузка памяти…" />}
      {view.state === 'failed' && <FailureNote error={view.text} />}
      {view.state === 'done' && shown.length === 0 && <div class="empty">{nothingFound(chip)}</div>}
      {view.state === 'done' && shown.length > 0 && (
        <div class="fact-list">
          {shown.map((fact) => {
            if (mode.kind === 'edit' && mode.id === fact.id) {
              return (
                <FactCard fact={fact}>
                  <textarea
                    class="fact-editor"
                    rows={3}
                    value={mode.text}
                    ref={(el) => el?.focus()}
                    onInput={(e) => setMode({ ...mode, text: (e.target as HTMLTextAreaElement).value })}
                  />
                  <div class="row-actions">
                    <button
                      type="button"
                      class="btn btn-primary-sm"
                      disabled={busy || !mode.text.trim()}
                      onClick={() => change('edit', { id: fact.id, content: mode.text })}
                    >
                      {busy && <Spinner />}
                      Сохранить
                    </button>
                    <button type="button" class="btn" onClick={() => setMode({ kind: 'none' })}>
                      Отмена
                    </button>
                  </div>
                </FactCard>
              );
            }
            if (mode.kind === 'delete' && mode.id === fact.id) {
              return (
                <FactCard fact={fact}>
                  <div class="fact-content">{fact.content}</div>
                  <div class="confirm">Удалить из памяти? Помощники перестанут его видеть.</div>
                  <div class="row-actions">
                    <button type="button" class="btn btn-danger" disabled={busy} onClick={() => change('delete', { id: fact.id })}>
                      Удалить
                    </button>
                    <button type="button" class="btn" onClick={() => setMode({ kind: 'none' })}>
                      Отмена
                    </button>
                  </div>
                </FactCard>
              );
            }
            return (
              <FactCard
                fact={fact}
                actions={
                  <>
                    <button type="button" class="icon-btn" title="Править" aria-label="Править" onClick={() => setMode({ kind: 'edit', id: fact.id, text: fact.content })}>
                      <Pencil size={14} />
                    </button>
                    <button type="button" class="icon-btn" title="Удалить" aria-label="Удалить" onClick={() => setMode({ kind: 'delete', id: fact.id })}>
                      <Trash size={14} />
                    </button>
                  </>
                }
              />
            );
          })}
        </div>
      )}
      <p class="footer-note">
        {'Каждый факт хранит происхождение, уверенность и время. Правка создаёт новую версию, удаление мягкое — ' +
          'историю не стираем. Агенты берут отсюда нужный срез (resolve).'}
      </p>
    </div>
  );
}
