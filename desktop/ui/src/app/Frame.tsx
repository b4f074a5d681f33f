import { Brain, CircleQuestionMark, CodeXml, LayoutDashboard, Moon, Settings, Sun, User, Wrench } from 'lucide-preact';
import type { ComponentType } from 'preact';
import { useState } from 'preact/hooks';
import type { LucideIcon } from 'lucide-preact';
import { useAppState, useStore, type AppStore } from '../shared/store/index';
import { texts } from './texts';
import { ContextScreen } from '../features/context';
import { DevicesScreen } from '../features/devices';
import { OverviewScreen } from '../features/overview';
import { SettingsScreen } from '../features/settings';
import { SigninScreen } from '../features/signin';
import { SynctreeScreen } from '../features/synctree';
import { ToolsScreen } from '../features/tools';
import { BrandMark } from '../shared/components/BrandMark';
import { Spinner } from '../shared/components/ui';
import { serverRefused } from '../shared/client/status';
import { REFUSED_SHORT } from '../shared/rules/failure';
import type { Theme } from './theme';

const screens: Record<string, ComponentType> = {
  overview: OverviewScreen,
  context: ContextScreen,
  tools: ToolsScreen,
  vscode: SynctreeScreen,
  devices: DevicesScreen,
  settings: SettingsScreen,
};

export function screenFor(id: string): ComponentType {
  return screens[id] || SettingsScreen;
}

const primary = [
  { id: 'overview', label: texts.navOverview, Icon: LayoutDashboard },
  { id: 'context', label: texts.navContext, Icon: Brain },
  { id: 'tools', label: texts.navTools, Icon: Wrench },
];

interface FrameProps {
  theme: Theme;
  onToggleTheme: () => void;
}

// Loading, the sign-in screen, or the sidebar and the current screen.
export function Frame({ theme, onToggleTheme }: FrameProps) {
  const s = useAppState();
  if (!s.booted) return <div class="boot-loading">{texts.loading}</div>;
  if (!s.loggedIn) return <SigninScreen />;
  const Screen = screenFor(s.screen);
  return (
    <div class="frame">
      <Sidebar theme={theme} onToggleTheme={onToggleTheme} />
      <main class="main" data-screen-id={s.screen}>
        {s.daemon === 'absent' && s.enrolled && <DaemonAbsent />}
        <Screen />
      </main>
    </div>
  );
}

// The daemon is not running: said once above every screen, with the one thing that fixes it.
function DaemonAbsent() {
  const store = useStore();
  const [starting, setStarting] = useState(false);
  const [failed, setFailed] = useState(false);
  const start = async () => {
    setStarting(true);
    setFailed(false);
    const up = await store.startDaemon().catch(() => false);
    setStarting(false);
    setFailed(!up);
  };
  return (
    <div class="content daemon-absent" data-daemon-absent>
      <div class="note note-soft" role="status">
        <span data-absent-text>{texts.daemonAbsent}</span>{' '}
        <button type="button" class="btn btn-small" disabled={starting} onClick={() => void start()} data-action="start-daemon">
          {starting ? <Spinner /> : null} {texts.startDaemon}
        </button>
        {failed && <div data-start-failed>{texts.startFailed}</div>}
      </div>
    </div>
  );
}

// "Аккаунт": the settings screen at its account section (the sign-in and its reconnection).
function openAccount(store: AppStore): void {
  store.setScreen('settings');
  // The screen renders before the next task.
  setTimeout(() => document.getElementById('account')?.scrollIntoView({ block: 'start' }), 0);
}

// The sidebar's word on the daemon: only what is known.
function daemonLine(daemon: string, healthy: boolean): string {
  if (daemon === 'hung') return texts.daemonHung;
  if (daemon === 'unknown') return texts.daemonAsking;
  return healthy && daemon === 'up' ? texts.daemonOn : texts.daemonOff;
}

function Sidebar({ theme, onToggleTheme }: FrameProps) {
  const s = useAppState();
  const store = useStore();
  const [help, setHelp] = useState(false);
  const healthy = s.status?.daemon?.healthy === true;
  // The daemon answers, but the server no longer accepts this device: that is what matters here.
  const refused = healthy && s.daemon === 'up' && serverRefused(s.status);
  const name = s.deviceName || s.status?.device || '—';
  const item = (id: string, label: string, Icon: LucideIcon) => (
    <button
      type="button"
      class={'nav-item' + (s.screen === id ? ' active' : '')}
      aria-current={s.screen === id ? 'page' : undefined}
      data-nav={id}
      onClick={() => store.setScreen(id)}
    >
      <Icon size={16} />
      <span>{label}</span>
    </button>
  );
  return (
    <aside class="sidebar drag-region">
      <div class="brand">
        <BrandMark size={22} />
        <span class="brand-name">Kest</span>
        <span class="badge">{texts.beta}</span>
      </div>
      <nav class="nav">
        {primary.map((p) => item(p.id, p.label, p.Icon))}
        <div class="nav-label">{texts.navMore}</div>
        {item('vscode', 'VS Code', CodeXml)}
      </nav>
      <div class="sidebar-bottom">
        <button type="button" class={'device-card' + (s.screen === 'devices' ? ' active' : '')} onClick={() => store.setScreen('devices')}>
          <div class="device-card-title">{texts.myDevices}</div>
          <div class="device-card-this">{texts.thisDevice}</div>
          <div class="device-card-name">{name}</div>
          <div class="device-card-state" data-refused={refused ? 'yes' : undefined}>
            <span class={'dot ' + (healthy && !refused ? 'dot-on' : 'dot-off')} />
            {refused ? REFUSED_SHORT : daemonLine(s.daemon, healthy)}
          </div>
        </button>
        <div class="sidebar-icons">
          <button type="button" class="icon-btn" title={texts.account} aria-label={texts.account} data-action="account" onClick={() => openAccount(store)}>
            <User size={16} />
          </button>
          <button type="button" class="icon-btn" title={texts.help} aria-label={texts.help} data-action="help" onClick={() => setHelp(true)}>
            <CircleQuestionMark size={16} />
          </button>
          <button type="button" class="icon-btn" title={texts.theme} aria-label={texts.theme} onClick={onToggleTheme} data-theme-toggle>
            {theme === 'dark' ? <Sun size={16} /> : <Moon size={16} />}
          </button>
          <button
            type="button"
            class={'icon-btn' + (s.screen === 'settings' ? ' active' : '')}
            title={texts.settings}
            aria-label={texts.settings}
            onClick={() => store.setScreen('settings')}
          >
            <Settings size={16} />
          </button>
        </div>
      </div>
      {help && (
        <div class="dialog-backdrop" onClick={() => setHelp(false)} data-dialog-backdrop>
          <div class="dialog card" role="dialog" aria-modal="true" onClick={(e) => e.stopPropagation()} data-dialog="help">
            <h2>{texts.help}</h2>
            {texts.helpLines.map((line) => (
              <p>{line}</p>
            ))}
            <button type="button" class="btn" onClick={() => setHelp(false)}>
              {texts.gotIt}
            </button>
          </div>
        </div>
      )}
    </aside>
  );
}
