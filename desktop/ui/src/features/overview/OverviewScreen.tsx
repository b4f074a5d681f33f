import { ArrowRight, CodeXml } from 'lucide-preact';
import { useStore } from '../../shared/store/index';
import { useHost } from '../../shared/client/context';
import { useLoad } from '../../shared/hooks/useLoad';
import { FactCard, figures, memoryApi, MEMORY_FAILURES } from '../context';
import { Heading, Loading, FailureNote } from '../../shared/components/ui';

export default function OverviewScreen() {
  const store = useStore();
  const host = useHost();
  const load = useLoad(() => memoryApi(host).resolve(), [host]);
  const facts = load.error || load.loading ? undefined : load.data;
  const f = facts ? figures(facts) : null;
  const cards: [string, number | undefined][] = [
    ['Фактов в памяти', f?.facts],
    ['Типов контекста', f?.types],
    ['Личное', f?.personal],
    ['Рабочее', f?.work],
  ];

  return (
    <div class="content screen screen-overview" data-screen="overview">
      <Heading title="Обзор" sub="Память о вас живёт у вас — переносимая, приватная, управляемая" />
      <div class="grid-2 figures">
        {cards.map(([label, n]) => (
          <div class="card figure" data-figure={label}>
            <div class="figure-value mono">{n === undefined ? '—' : n}</div>
            <div class="figure-label">{label}</div>
          </div>
        ))}
      </div>
      <div class="section-head">
        <h2>Свежее в памяти</h2>
        <button type="button" class="link" onClick={() => store.setScreen('context')} data-link="context">
          Весь контекст <ArrowRight size={14} />
        </button>
      </div>
      {load.loading && <Loading text=" Загрузка памяти…" />}
      {!load.loading && load.error != null && <FailureNote lead="Не удалось загрузить память" error={load.error} texts={MEMORY_FAILURES} />}
      {facts && facts.length === 0 && (
        <div class="empty">Память пока пуста — она наполнится, когда помощники начнут её вести.</div>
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
          <span class="wide-card-title">VS Code · синхронизация</span>
          <span class="wide-card-text">
            {'Отдельная фича вокруг ядра: Kest синхронизирует рабочие сессии VS Code между вашими устройствами.'}
          </span>
        </span>
      </button>
    </div>
  );
}
