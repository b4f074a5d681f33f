import { ArrowLeft, LoaderCircle } from 'lucide-preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { BrandMark } from '../../shared/components/BrandMark';
import { APP_VERSION, serverBase } from '../../shared/config';
import { pageStorage } from '../../shared/storage';
import { useHost } from '../../shared/client/context';
import type { HostError } from '../../shared/client/errors';
import { canSubmitCode, pairParts, parsePairInput } from './rules/paircode';
import { describeFailure } from '../../shared/rules/failure';
import { useStore } from '../../shared/store/index';
import { SignInFlow, type FlowState } from './flow';
import { KestField } from './Field';
import { signinTexts as T } from './texts';
import './signin.css';

function IdMark() {
  return (
    <svg class="id-mark" width="18" height="18" viewBox="0 0 18 18" aria-hidden="true">
      <circle cx="9" cy="9" r="8" fill="#fff" fill-opacity="0.18" />
      <path d="M6 5.5h6M9 5.5v7" stroke="#fff" stroke-width="1.8" stroke-linecap="round" />
    </svg>
  );
}

export default function SigninScreen() {
  const store = useStore();
  const host = useHost();
  const flow = useMemo(
    () =>
      new SignInFlow({
        http: host.fetch,
        serverBase,
        storage: pageStorage(),
        openUrl: async (url) => {
          try {
            return await host.openUrl(url);
          } catch {
            // the shell could not open the browser: a new window instead
            return window.open(url, '_blank');
          }
        },
        isEnrolled: () => host.isEnrolled(),
        enrollJwt: (jwt) => host.enrollDeviceJwt(jwt, APP_VERSION),
        connect: () => store.connect(),
        login: () => store.login(),
      }),
    [store, host],
  );
  const [fs, setFs] = useState<FlowState>(flow.state);
  const [pane, setPane] = useState<'signin' | 'pair'>('signin');

  useEffect(() => {
    const off = flow.subscribe(setFs);
    void flow.loadConfig();
    const unlisten = host.onDeepLink((urls) => void flow.handleDeepLink(urls));
    // A callback that started the application arrived before this page listened.
    void host.currentDeepLinks().then((urls) => flow.handleLaunchLink(urls));
    return () => {
      off();
      unlisten();
      flow.dispose();
    };
  }, [flow, host]);

  const showButton = fs.cfg?.configured === true;

  return (
    <div class="signin drag-region">
      <div class="signin-panes">
        {pane === 'signin' ? (
          <section class="pane pane-signin">
            <div
              class="signin-brand"
              onDblClick={() => {
                if (!showButton) void store.login();
              }}
            >
              <BrandMark size={26} />
              <span>Kest</span>
            </div>
            <h1 class="signin-title">
              {T.title}
              <br />
              {T.titleIn}
              <span class="brand-text">Kest</span>
            </h1>
            <p class="signin-lead">{T.lead}</p>
            {showButton && (
              <button type="button" class="tamsa-signin" disabled={fs.phase !== 'idle'} onClick={() => void flow.start()}>
                {fs.phase === 'idle' ? (
                  <>
                    <IdMark />
                    {T.button}
                  </>
                ) : (
                  <>
                    <LoaderCircle size={18} class="spinner" />
                    {fs.phase === 'waiting' ? T.waiting : T.exchanging}
                  </>
                )}
              </button>
            )}
            {showButton && fs.phase === 'idle' && <div class="signin-note">{T.oneAccount}</div>}
            {fs.error && (
              <div class="signin-error" role="alert">
                {fs.error}
              </div>
            )}
            <div class="signin-links">
              {fs.phase !== 'idle' && (
                <button type="button" class="link" onClick={() => flow.cancel()}>
                  {T.cancel}
                </button>
              )}
              <button type="button" class="link" onClick={() => setPane('pair')}>
                {T.havePaired}
              </button>
            </div>
          </section>
        ) : (
          <PairPane onBack={() => setPane('signin')} />
        )}
      </div>
      <div class="signin-art">
        <KestField />
      </div>
    </div>
  );
}

// What a refused pairing means, by the kind the host gave.
const PAIR_FAILURES = { unauthorized: T.codeRefused, forbidden: T.codeRefused, not_found: T.codeRefused, invalid: T.codeRefused };

function PairPane({ onBack }: { onBack: () => void }) {
  const store = useStore();
  const host = useHost();
  const [input, setInput] = useState(parsePairInput(''));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<HostError | null>(null);
  const ready = canSubmitCode(input) && !busy;

  const submit = async () => {
    if (!ready) return;
    setError(null);
    setBusy(true);
    const r = await host.enrollDevice(input.display, APP_VERSION);
    setBusy(false);
    if (r.ok) await store.connect();
    else setError(r.error);
  };
  const failure = error ? describeFailure(error, PAIR_FAILURES) : null;

  return (
    <section class="pane pane-pair">
      <button type="button" class="link back" onClick={onBack}>
        <ArrowLeft size={14} />
        {T.back}
      </button>
      <h1 class="signin-title">
        {T.pairTitle}
        <br />
        {T.pairTitle2}
      </h1>
      <p class="signin-lead">{T.pairLead}</p>
      <input
        class={"pair-code mono" + (input.keyDraft !== null ? " with-key" : "")}
        type="text"
        value={input.display}
        placeholder={T.codePlaceholder}
        aria-label={T.codeLabel}
        autocomplete="off"
        spellcheck={false}
        onInput={(e) => {
          const el = e.currentTarget;
          const next = parsePairInput(el.value);
          setInput(next);
          if (el.value !== next.display) el.value = next.display;
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') void submit();
        }}
      />
      <div class="pair-parts" data-pair-parts>
        <span data-part="code">{pairParts(input).code}</span>
        <span data-part="key">{pairParts(input).key}</span>
      </div>
      <button type="button" class="btn-primary pair-submit" disabled={!ready} onClick={() => void submit()}>
        {busy && <LoaderCircle size={16} class="spinner" />}
        {T.connect}
      </button>
      {failure && (
        <div class="signin-error" role="alert" title={failure.detail} data-failure={failure.kind}>
          {failure.text}
        </div>
      )}
    </section>
  );
}
