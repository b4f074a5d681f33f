// Small pieces the screens share: spinner, copy button, notes, heading.
import { Check, Copy, LoaderCircle } from 'lucide-preact';
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ErrorKind } from '../client/errors';
import { serverRefused } from '../client/status';
import { describeFailure, FAILURE_TEXT } from '../rules/failure';
import { useAppState, useStore } from '../store/index';
import './screens.css';

export function Spinner({ size = 14 }: { size?: number }) {
  return <LoaderCircle size={size} class="spinner" aria-hidden="true" />;
}

export function Loading({ text }: { text: string }) {
  return (
    <div class="state-line" data-state="loading">
      <Spinner />
      {text}
    </div>
  );
}

export function Note({ kind, children }: { kind: 'error' | 'soft' | 'info'; children: ComponentChildren }) {
  return (
    <div class={'note note-' + kind} role={kind === 'error' ? 'alert' : undefined} data-note={kind}>
      {children}
    </div>
  );
}

// The way back for a device the server no longer accepts: the sign-in screen, whose "I already have
// Kest on another device" takes a pairing code.
function PairAgain() {
  const store = useStore();
  return (
    <button type="button" class="btn btn-small" data-action="pair-again" onClick={() => store.logout()}>
      Подключить заново
    </button>
  );
}

// The status says the server refuses this device: said at once, before any call of the screen
// fails, and gone by itself once the status no longer says so.
export function RefusedNote() {
  const s = useAppState();
  if (!serverRefused(s.status)) return null;
  return (
    <div class="note note-error" role="alert" data-note="error" data-refused>
      <span data-failure-text>{FAILURE_TEXT.unauthorized}</span> <PairAgain />
    </div>
  );
}

// A failure in the page's language, by its kind; what was said comes on demand. A device the
// server no longer accepts is offered the way back: pairing again. texts: a screen's own words for
// some kinds.
export function FailureNote({ error, lead, texts }: { error: unknown; lead?: string; texts?: Partial<Record<ErrorKind, string>> }) {
  const [open, setOpen] = useState(false);
  const f = describeFailure(error, texts);
  return (
    <div class="note note-error" role="alert" data-note="error" data-failure={f.kind}>
      <span data-failure-text>{(lead ? lead + '. ' : '') + f.text}</span>{' '}
      {f.kind === 'unauthorized' && <PairAgain />}{' '}
      <button type="button" class="link" data-action="failure-detail" onClick={() => setOpen(!open)}>
        {open ? 'Скрыть' : 'Подробнее'}
      </button>
      {open && <pre class="failure-detail mono">{f.detail}</pre>}
    </div>
  );
}

async function writeClipboard(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // A page without clipboard access still gets the text selected in a hidden field.
    const area = document.createElement('textarea');
    area.value = text;
    document.body.appendChild(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  }
}

// "Копировать" that shows `done` for `holdMs` after copying.
export function CopyButton({ text, done, holdMs, label = 'Копировать' }: { text: string; done: string; holdMs: number; label?: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = async () => {
    await writeClipboard(text);
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), holdMs);
  };
  return (
    <button type="button" class="btn btn-small" onClick={copy} data-copy>
      {copied ? <Check size={14} /> : <Copy size={14} />}
      {copied ? done : label}
    </button>
  );
}

export function Heading({ kicker, title, sub, children }: { kicker?: string; title: string; sub?: string; children?: ComponentChildren }) {
  return (
    <div class="screen-head">
      <div>
        {kicker && <div class="kicker">{kicker}</div>}
        <h1>{title}</h1>
        {sub && <p class="sub">{sub}</p>}
      </div>
      {children && <div class="head-actions">{children}</div>}
    </div>
  );
}
