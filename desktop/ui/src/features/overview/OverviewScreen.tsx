import { ArrowRight, CodeXml } from 'lucide-preact';
import { useStore } from '../../shared/store/index';
import { useHost } from '../../shared/client/context';
import { useLoad } from '../../shared/hooks/useLoad';
import { FactCard, figures, memoryApi, MEMORY_FAILURES } from '../context';
import { Heading, Loading, FailureNote, RefusedNote } from '../../shared/components/ui';
import { overviewTexts as T } from './texts';

export default function OverviewScreen() {
  const store = useStore();
  const host = useHost();
  const load = useLoad(() => memoryApi(host).resolve(), [host]);
  const facts = load.error || load.loading ? undefined : load.data;
  const f = facts ? figures(facts) : null;
  const cards: [string, number | undefined][] = [
    [T.figures[0], f?.facts],
    [T.figures[1], f?.types],
    [T.figures[2], f?.personal],
    [T.figures[3], f?.work],
  ];

  return (
    <div class="content screen screen-overview" data-screen="overview">
      <Heading title={T.title} sub={T.sub} />
      <RefusedNote />
      <div class="grid-2 figures">
        {cards.map(([label, n]) => (
          <div class="card figure" data-figure={label}>
            <div class="figure-value mono">{n === undefined ? '—' : n}</div>
            <div class="figure-label">{label}</div>
          </div>
        ))}
      </div>
      <div class="section-head">
        <h2>{T.fresh}</h2>
        <button type="button" class="link" onClick={() => store.setScreen('context')} data-link="context">
          {T.allContext} <ArrowRight size={14} />
        </button>
      </div>
      {load.loading && <Loading text={T.loading} />}
      {!load.loading && load.error != null && <FailureNote lead={T.loadFailed} error={load.error} texts={MEMORY_FAILURES} />}
      {facts && facts.length === 0 && (
        <div class="empty">{T.empty}</div>
      )}
      {facts && facts.length > 0 && (
        <div class="fact-list">
          {facts.slice(0, 5).map((fact) => (
            <FactCard fact={fact} />
          ))}
        </div>
      )}
      <button type="button" class="card wide-card" onClick={() => store.setScreen('vscode')} data-link="vscode">
        <span class="wide-card-icon">
          <CodeXml size={20} />
        </span>
        <span>
          <span class="wide-card-title">{T.syncTitle}</span>
          <span class="wide-card-text">
            {T.syncText}
          </span>
        </span>
      </button>
    </div>
  );
}
