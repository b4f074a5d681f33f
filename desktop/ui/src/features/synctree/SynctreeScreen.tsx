import { Archive, ChevronDown, ChevronRight, FolderPlus, RefreshCw, RotateCcw, Trash } from 'lucide-preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useAppState, useStore } from '../../shared/store/index';
import { useHost } from '../../shared/client/context';
import { serverRefused } from '../../shared/client/status';
import { useLoad } from '../../shared/hooks/useLoad';
import { shortenHome } from '../../shared/rules/paths';
import {
  leasedElsewhere, newlyArrived, overallProgress, pillText, projectProgress, statusProjects, type StatusProject,
} from './rules/syncprogress';
import { relativeTime } from '../../shared/rules/time';
import { planLinks, type StoreProject } from './rules/linking';
import { buildTree, displayName, visibleRows, withAddedFolder, type ChatState, type ProjectView, type Row, type TreeNode } from './rules/tree';
import type { ChatView } from './types';
import { synctreeApi } from './api';
import { Heading, Loading, Note, Spinner, FailureNote } from '../../shared/components/ui';
import { WindowedList } from './windowed';
import { synctreeTexts as T } from './texts';
import { RETRY_MS } from '../../shared/rules/failure';

export const ROW_HEIGHT = 50;

function chatCount(p: ProjectView, st: StatusProject | undefined): number {
  return st ? (st.sessionsRemote ?? 0) : (p.sessions ?? 0);
}

export default function SynctreeScreen() {
  const store = useStore();
  const app = useAppState();
  const host = useHost();
  const api = useMemo(() => synctreeApi(host, app.client), [host, app.client]);
  const [linked, setLinked] = useState<Set<string>>(new Set());
  const [here, setHere] = useState<Map<string, StoreProject>>(new Map());
  const [elsewhere, setElsewhere] = useState<Set<string>>(new Set());
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [chats, setChats] = useState<Map<string, ChatState<ChatView>>>(new Map());
  const [showArchive, setShowArchive] = useState(false);
  const [notice, setNotice] = useState(false);
  const [confirm, setConfirm] = useState<string | null>(null); // sid awaiting "да"/"нет"
  const [failure, setFailure] = useState<unknown>(null);
  // Folders added here since the screen opened: shown at once, before the server lists them.
  const [added, setAdded] = useState<string[]>([]);
  const once = useRef({ expanded: false, linked: false });
  const seen = useRef(new Map<string, number>());

  const status = app.status;
  const byId = useMemo(() => new Map(statusProjects(status).map((p) => [p.id, p])), [status]);

  const load = useLoad(async () => {
    const [list, ids] = await Promise.all([api.projects(), api.linked()]);
    setLinked(new Set(ids));
    return list;
  }, [api]);
  const list = useMemo(() => (load.data ? added.reduce(withAddedFolder, load.data) : null), [load.data, added]);
  const failed = !load.loading && load.error != null && !load.data;
  const tree = useMemo(() => (list ? buildTree(list) : null), [list]);

  // A failed load is tried again on its own, so the failure goes once its cause does.
  useEffect(() => {
    if (!failed) return;
    const t = setTimeout(() => void load.reload(), RETRY_MS);
    return () => clearTimeout(t);
  }, [failed]);

  // Changes to the chat lists are applied together once per frame: opening every root at once
  // answers hundreds of lists, and each would otherwise redraw the whole tree.
  const pending = useRef<[string, (s: ChatState<ChatView>) => ChatState<ChatView>][]>([]);
  const patchChats = (pid: string, f: (s: ChatState<ChatView>) => ChatState<ChatView>) => {
    pending.current.push([pid, f]);
    if (pending.current.length > 1) return;
    requestAnimationFrame(() => {
      const batch = pending.current;
      pending.current = [];
      setChats((m) => {
        const next = new Map(m);
        for (const [id, change] of batch) next.set(id, change(next.get(id) ?? {}));
        return next;
      });
    });
  };

  const loadChats = async (pid: string) => {
    patchChats(pid, (s) => ({ ...s, chats: 'loading' }));
    try {
      const list = await api.chats(pid);
      patchChats(pid, (s) => ({ ...s, chats: list }));
    } catch {
      patchChats(pid, (s) => ({ ...s, chats: 'failed' }));
    }
  };

  const expand = (nodes: TreeNode[]) => {
    setExpanded((e) => {
      const next = new Set(e);
      for (const n of nodes) next.add(n.project.project_id);
      return next;
    });
    for (const n of nodes) {
      const pid = n.project.project_id;
      if (chatCount(n.project, byId.get(pid)) > 0 && chats.get(pid)?.chats === undefined) void loadChats(pid);
    }
  };

  const toggle = (n: TreeNode) => {
    const pid = n.project.project_id;
    if (expanded.has(pid)) {
      setExpanded((e) => {
        const next = new Set(e);
        next.delete(pid);
        return next;
      });
    } else expand([n]);
  };

  // The first list with roots opens them all.
  useEffect(() => {
    if (!tree || once.current.expanded || tree.roots.length === 0) return;
    once.current.expanded = true;
    expand(tree.roots);
  }, [tree]);

  // Server projects that this device has not linked yet are linked to their folder here, as the
  // daemon finds it; the others wait for the user to pick a folder. Then one sync brings them.
  useEffect(() => {
    if (!load.data || !app.client || once.current.linked) return;
    once.current.linked = true;
    const projects = load.data;
    void (async () => {
      let found: StoreProject[] = [];
      try {
        found = await api.here();
      } catch {
        // a daemon that cannot ask the store links nothing by guess
      }
      setHere(new Map(found.map((s) => [s.project_id, s])));
      const plan = planLinks(projects, found, linked, new Set(byId.keys()));
      setElsewhere(plan.elsewhere);
      for (const { project, folder } of plan.link) {
        try {
          await api.link(project, folder);
          setLinked((s) => new Set(s).add(project.project_id));
        } catch {
          // a project that cannot be linked waits for the next opening
        }
      }
      // Opening the screen syncs nothing by itself: only projects just linked here are brought.
      if (plan.link.length > 0) void store.syncNow();
    })();
  }, [load.data, app.client]);

  // A project only other devices have: the person picks its folder here in the host's dialog.
  const pickFolder = async (p: ProjectView) => {
    setFailure(null);
    try {
      const folder = await api.chooseFolder();
      if (!folder) return;
      await api.link(p, folder);
    } catch (e) {
      setFailure(e);
      return;
    }
    setLinked((s) => new Set(s).add(p.project_id));
    setElsewhere((s) => {
      const next = new Set(s);
      next.delete(p.project_id);
      return next;
    });
    void store.syncNow();
  };

  useEffect(() => {
    if (newlyArrived(status, seen.current).length > 0) setNotice(true);
  }, [status]);

  const archive = async (pid: string, chat: ChatView, action: 'archived' | 'deleted') => {
    setConfirm(null);
    patchChats(pid, (s) => ({
      chats: Array.isArray(s.chats) ? s.chats.filter((c) => c.sid !== chat.sid) : s.chats,
      archived: [...(s.archived ?? []), chat],
    }));
    try {
      await api.archive(pid, chat.sid, action);
    } catch (e) {
      setFailure(e);
    }
  };

  const restore = async (pid: string, chat: ChatView) => {
    // A chat brought back from the archive is not a new arrival.
    const before = seen.current.get(pid);
    if (before !== undefined) seen.current.set(pid, before + 1);
    patchChats(pid, (s) => ({ ...s, archived: (s.archived ?? []).filter((c) => c.sid !== chat.sid) }));
    try {
      await api.restore(pid, chat.sid);
    } catch (e) {
      setFailure(e);
    }
    await loadChats(pid);
  };

  // "Папка": the host's folder dialog; the folder shows in the tree at once, and the list is
  // asked for again so the server's own entry replaces it when there is one.
  const addFolder = async () => {
    setFailure(null);
    try {
      const path = await api.chooseFolder();
      if (!path) return;
      await store.addFolder(path);
      setAdded((a) => (a.includes(path) ? a : [...a, path]));
      void load.reload();
    } catch (e) {
      setFailure(e);
    }
  };

  const overall = overallProgress(status);
  const pct = overall?.pct ?? 0;
  const deviceName = app.deviceName || status?.device || '—';
  const rows = useMemo(
    () => (tree ? visibleRows(tree.roots, expanded, (pid) => chats.get(pid) ?? {}, showArchive) : []),
    [tree, expanded, chats, showArchive],
  );

  const renderRow = (row: Row<ChatView>) => {
    if (row.kind === 'project') {
      return (
        <ProjectRow
          node={row.node}
          st={byId.get(row.node.project.project_id)}
          linked={linked.has(row.node.project.project_id)}
          onOthers={elsewhere.has(row.node.project.project_id)}
          folderHere={here.get(row.node.project.project_id)?.folder}
          onPick={() => void pickFolder(row.node.project)}
          open={expanded.has(row.node.project.project_id)}
          thisDevice={status?.device}
          onToggle={() => toggle(row.node)}
        />
      );
    }
    const indent = { paddingLeft: 12 + 18 * row.depth + 'px' };
    if (row.kind === 'loading') {
      return (
        <div class="tree-row tree-note" style={indent} data-row="loading">
          <Spinner />{T.chatsLoading}
        </div>
      );
    }
    if (row.kind === 'failed') {
      return (
        <div class="tree-row tree-note tree-error" style={indent} data-row="failed">
          {T.chatsFailed}
        </div>
      );
    }
    const c = row.chat;
    const holder = c.held && c.byDevice ? (c.byDevice === status?.device ? T.openHere : T.openOn(c.deviceName || T.anotherDevice)) : null;
    return (
      <div class="tree-row chat-row" style={indent} data-chat={c.sid} data-archived={row.archived ? 'yes' : 'no'}>
        <span class="row-main">
          <span class="row-title">{c.title || c.sid.slice(0, 8)}</span>
          <span class="row-sub">{row.archived ? T.archived : relativeTime(c.updatedAt)}</span>
        </span>
        {holder && <span class="holder">{holder}</span>}
        {row.archived ? (
          <button type="button" class="link" title={T.restore} onClick={() => restore(row.pid, c)}>
            <RotateCcw size={13} /> {T.restore.toLowerCase()}
          </button>
        ) : confirm === c.sid ? (
          <span class="inline-confirm">
            {T.deleteAsk}{' '}
            <button type="button" class="link link-danger" onClick={() => archive(row.pid, c, 'deleted')}>
              {T.yes}
            </button>
            <button type="button" class="link" onClick={() => setConfirm(null)}>
              {T.no}
            </button>
          </span>
        ) : (
          <span class="row-buttons">
            <button type="button" class="icon-btn" title={T.toArchive} aria-label={T.toArchive} onClick={() => archive(row.pid, c, 'archived')}>
              <Archive size={14} />
            </button>
            <button type="button" class="icon-btn" title={T.delete} aria-label={T.delete} onClick={() => setConfirm(c.sid)}>
              <Trash size={14} />
            </button>
          </span>
        )}
      </div>
    );
  };

  return (
    <div class="content screen screen-synctree" data-screen="vscode">
      <Heading kicker={T.kicker} title={T.title} sub={T.sub} />
      <div class="card sync-head">
        <Ring pct={pct} text={overall?.pct != null ? overall.pct + '%' : '—'} />
        <div class="sync-head-text">
          <div class="sync-title" data-sync-title>
            {app.daemon === 'hung' ? T.daemonHung : app.daemon === 'up' ? T.daemonUp : T.daemonOff}
          </div>
          <div class="sync-sub" data-overall>{overall ? (overall.label === 'готово' ? T.allSynced : overall.label) : T.noData}</div>
        </div>
        <span class="tag tag-auto">
          {/* It pulses only while a sync asked for here runs: an endless animation keeps the window busy. */}
          <span class={'pulse-dot' + (app.asked ? ' pulsing' : '')} data-pulsing={app.asked ? 'yes' : 'no'} />
          {T.auto}
        </span>
        <button type="button" class={'switch' + (showArchive ? ' on' : '')} role="switch" aria-checked={showArchive} title={T.archivedChats} onClick={() => setShowArchive(!showArchive)}>
          <span class="switch-knob" />
          {showArchive ? T.hideArchive : T.showArchive}
        </button>
        <button
          type="button"
          class="btn"
          data-action="sync-now"
          disabled={app.syncing || app.daemon !== 'up'}
          onClick={() => void store.syncNow()}
        >
          {app.asked ? <Spinner /> : <RefreshCw size={14} />}
          {app.syncing ? T.syncing : T.syncNow}
        </button>
        <button type="button" class="btn" data-action="add-folder" disabled={!app.client} onClick={() => void addFolder()}>
          <FolderPlus size={14} />
          {T.addFolder}
        </button>
      </div>
      <div class="sync-facts">
        <span>
          {T.server} <b>{serverRefused(status) ? T.refused : status?.server?.reachable ? T.online : T.offline}</b>
        </span>
        <span>
          {T.service} <b>{status?.daemon?.healthy ? T.active : '—'}</b>
        </span>
        <span>
          {T.device} <b>{deviceName}</b>
        </span>
      </div>
      {notice && (
        <Note kind="info">
          {T.newChats}{' '}
          <button type="button" class="link" onClick={() => setNotice(false)}>
            {T.ok}
          </button>
        </Note>
      )}
      {failure != null && <FailureNote error={failure} />}
      {load.loading && !load.data && <Loading text={T.projectsLoading} />}
      {failed && <FailureNote lead={T.projectsFailed} error={load.error} />}
      {tree && tree.roots.length === 0 && tree.noPath.length === 0 && (
        <div class="empty">{T.empty}</div>
      )}
      {tree && rows.length > 0 && (
        <div class="card tree" data-tree>
          <WindowedList items={rows} rowHeight={ROW_HEIGHT} render={renderRow} keyOf={rowKey} />
        </div>
      )}
      {tree && tree.noPath.length > 0 && (
        <div class="card tree tree-nopath" data-group="nopath">
          <div class="tree-group">{T.noPathGroup}</div>
          {tree.noPath.map((p) => (
            <div class="tree-row project-row" style={{ paddingLeft: '12px' }} data-project={p.project_id}>
              <span class="row-main">
                <span class="row-title">
                  {displayName(p)} <span class="row-count">{T.chats(p.sessions ?? 0)}</span>
                </span>
                <span class="row-sub">{T.noPathOnDisk}</span>
              </span>
              <span class="pill pill-muted" data-pill>
                {T.noPath}
              </span>
            </div>
          ))}
        </div>
      )}
      <p class="footer-note">
        {T.footer}
      </p>
    </div>
  );
}

function rowKey(row: Row<ChatView>): string {
  if (row.kind === 'project') return 'p:' + row.node.project.project_id;
  if (row.kind === 'chat') return (row.archived ? 'a:' : 'c:') + row.pid + '/' + row.chat.sid;
  return row.kind + ':' + row.pid;
}

function ProjectRow({ node, st, linked, onOthers, folderHere, onPick, open, thisDevice, onToggle }: {
  node: TreeNode;
  st: StatusProject | undefined;
  linked: boolean;
  onOthers: boolean; // only other devices have it: a folder here is for the user to pick
  folderHere: string | undefined;
  onPick: () => void;
  open: boolean;
  thisDevice: string | undefined;
  onToggle: () => void;
}) {
  const p = node.project;
  const turn = node.children.length > 0 || chatCount(p, st) > 0;
  const elsewhere = st ? leasedElsewhere(st, thisDevice) : 0;
  const progress = st ? projectProgress(st.sessionsLocal ?? 0, st.sessionsRemote ?? 0) : null;
  const away = onOthers && !st && !linked;
  const pill = progress
    ? pillText(progress)
    : linked
      ? T.preparing
      : away
        ? T.elsewhere
        : p.folder
          ? T.connecting
          : T.noPath;
  const done = progress?.label === 'готово';
  return (
    <div class="tree-row project-row" style={{ paddingLeft: 12 + 18 * node.depth + 'px' }} data-project={p.project_id}>
      {turn ? (
        <button type="button" class="turn" title={open ? T.collapse : T.expand} aria-label={open ? T.collapse : T.expand} aria-expanded={open} onClick={onToggle}>
          {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        </button>
      ) : (
        <span class="turn-space" />
      )}
      <span class="row-main">
        <span class="row-title">
          {displayName(p)}{' '}
          <span class="row-count" data-count>
            {st ? T.ofTotal(st.sessionsLocal ?? 0, st.sessionsRemote ?? 0) : T.chats(p.sessions ?? 0)}
            {elsewhere > 0 && T.heldElsewhere(elsewhere)}
          </span>
        </span>
        <span class="row-sub mono">{shortenHome(folderHere ?? p.folder ?? '')}</span>
      </span>
      {away && (
        <button type="button" class="link" data-pick title={T.pickTitle} onClick={onPick}>
          {T.pick}
        </button>
      )}
      <span class={'pill' + (done ? ' pill-done' : progress?.pct != null ? ' pill-progress' : ' pill-muted')} data-pill>
        {pill}
      </span>
    </div>
  );
}

function Ring({ pct, text }: { pct: number; text: string }) {
  const r = 20;
  const c = 2 * Math.PI * r;
  return (
    <svg class="ring" width="52" height="52" viewBox="0 0 52 52" data-ring={pct}>
      <circle cx="26" cy="26" r={r} class="ring-track" />
      <circle cx="26" cy="26" r={r} class="ring-fill" stroke-dasharray={`${(c * pct) / 100} ${c}`} transform="rotate(-90 26 26)" />
      <text x="26" y="30" text-anchor="middle" class="ring-text">
        {text}
      </text>
    </svg>
  );
}
