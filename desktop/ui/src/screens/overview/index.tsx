import { ArrowRight, CodeXml } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { useStore } from '../../store';
import { figures, memoryErrorText, SUBJECT_ID, type Fact } from '../../rules/memory';
import { asFacts, memoryCall } from '../common/memory';
import { FactCard, Heading, Loading, FailureNote } from '../common/ui';

type Load = { state: 'loading' } | { state: 'failed'; text: string } | { state: 'done'; facts: Fact[] };

export default function OverviewScreen() {
  const store = useStore();
  const [load, setLoad] = useState<Load>({ state: 'loading' });

  useEffect(() => {
    let live = true;
    memoryCall(store, 'resolve', { subject: SUBJECT_ID, limit: 200 })
      .then((list) => live && setLoad({ state: 'done', facts: asFacts(list) }))
      .catch((e) => live && setLoad({ state: 'failed', text: memoryErrorText(e) }));
    return () => {
      live = false;
    };
  }, [store]);

  const f = load.state === 'done' ? figures(load.facts) : null;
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
      {load.state === 'loading' && <Loading text=" Загрузка памяти…" />}
      {load.state === 'failed' && <FailureNote lead="Не удалось загрузить память" error={load.text} />}
      {load.state === 'done' && load.facts.length === 0 && (
        <div class="empty">Память пока пуста — она наполнится, когда помощники начнут её вести.</div>
      )}
      {load.state === 'done' && load.facts.length > 0 && (
        <div class="fact-list">
          {load.facts.slice(0, 5).map((fact) => (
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
