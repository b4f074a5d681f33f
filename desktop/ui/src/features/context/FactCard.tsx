import type { ComponentChildren } from 'preact';
import { factTags, type Fact } from './rules/memory';

export function FactCard({ fact, actions, children }: { fact: Fact; actions?: ComponentChildren; children?: ComponentChildren }) {
  return (
    <div class="card fact" data-fact={fact.id}>
      <div class="fact-tags">
        {factTags(fact).map((t) => (
          <span class={'tag' + (t.mono ? ' mono' : '')}>{t.text}</span>
        ))}
        {actions && <span class="fact-actions">{actions}</span>}
      </div>
      {children ?? (
        <>
          <div class="fact-content">{fact.content}</div>
          {fact.verbatim ? <div class="fact-verbatim">«{fact.verbatim}»</div> : null}
        </>
      )}
    </div>
  );
}
