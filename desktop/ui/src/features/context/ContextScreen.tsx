import { Pencil, Search, Trash } from 'lucide-preact';
import { useState } from 'preact/hooks';
import { useHost } from '../../shared/client/context';
import { useLoad } from '../../shared/hooks/useLoad';
import { CHIPS, filterByType, MEMORY_FAILURES, nothingFound } from './rules/memory';
import { memoryApi } from './api';
import { FactCard } from './FactCard';
import { Heading, Loading, Spinner, FailureNote } from '../../shared/components/ui';
import { contextTexts as T } from './texts';

type Mode = { kind: 'none' } | { kind: 'edit'; id: string; text: string } | { kind: 'delete'; id: string };

export default function ContextScreen() {
  const api = memoryApi(useHost());
  const [query, setQuery] = useState('');
  // The search text of the list shown: Enter loads another.
  const [searched, setSearched] = useState('');
  const [chip, setChip] = useState<string | null>(null);
  const [changing, setChanging] = useState(false);
  // A change that failed shows in place of the list until the next load.
  const [changeFailure, setChangeFailure] = useState<unknown>(null);
  const [mode, setMode] = useState<Mode>({ kind: 'none' });
  const list = useLoad(() => {
    // A new load stands in for the change that failed.
    setChangeFailure(null);
    return api.resolve(searched);
  }, [searched]);
  const busy = changing || list.loading;

  const search = () => {
    if (query === searched) void list.reload();
    else setSearched(query);
  };

  const change = async (run: () => Promise<unknown>) => {
    setChanging(true);
    try {
      await run();
    } catch (e) {
      setMode({ kind: 'none' });
      setChangeFailure(e);
      return;
    } finally {
      setChanging(false);
    }
    setMode({ kind: 'none' });
    search();
  };

  const failure = changeFailure ?? list.error;
  const facts = list.loading || failure ? undefined : list.data;
  const shown = facts ? filterByType(facts, chip) : [];

  return (
    <div class="content screen screen-context" data-screen="context">
      <Heading title={T.title} />
      <label class="search">
        <Search size={16} />
        <input
          type="search"
          placeholder={T.searchPlaceholder}
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') search();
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
      {list.loading && <Loading text={T.loading} />}
      {!list.loading && failure != null && <FailureNote error={failure} texts={changeFailure ? undefined : MEMORY_FAILURES} />}
      {facts && shown.length === 0 && <div class="empty">{nothingFound(chip)}</div>}
      {facts && shown.length > 0 && (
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
                      onClick={() => change(() => api.edit(fact.id, mode.text))}
                    >
                      {busy && <Spinner />}
                      {T.save}
                    </button>
                    <button type="button" class="btn" onClick={() => setMode({ kind: 'none' })}>
                      {T.cancel}
                    </button>
                  </div>
                </FactCard>
              );
            }
            if (mode.kind === 'delete' && mode.id === fact.id) {
              return (
                <FactCard fact={fact}>
                  <div class="fact-content">{fact.content}</div>
                  <div class="confirm">{T.deleteAsk}</div>
                  <div class="row-actions">
                    <button type="button" class="btn btn-danger" disabled={busy} onClick={() => change(() => api.remove(fact.id))}>
                      {T.delete}
                    </button>
                    <button type="button" class="btn" onClick={() => setMode({ kind: 'none' })}>
                      {T.cancel}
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
                    <button type="button" class="icon-btn" title={T.edit} aria-label={T.edit} onClick={() => setMode({ kind: 'edit', id: fact.id, text: fact.content })}>
                      <Pencil size={14} />
                    </button>
                    <button type="button" class="icon-btn" title={T.delete} aria-label={T.delete} onClick={() => setMode({ kind: 'delete', id: fact.id })}>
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
        {T.footer}
      </p>
    </div>
  );
}
