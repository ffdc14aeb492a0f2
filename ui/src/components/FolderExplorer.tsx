// The left pane: open a folder, favourites, the lazily listed folder tree
// rooted at the folder last opened, and recent folders. Folder rows carry a
// native menu (show, rename, Trash) and take photos dragged from the grid.
import { signal, useComputed } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../api/bridge';
import { listSubdirectories, pickDirectory, renameDirectory, revealDirectory, trashDirectory } from '../api/commands';
import { popupMenu } from '../api/dialogs';
import type { SubdirectoryEntry } from '../api/types';
import { browseTo } from '../services/folderBrowser';
import { mainStore } from '../stores/mainStore';
import { progressStore } from '../stores/progressStore';
import { readFavorites, readRecents, writeFavorites, writeRecents, RECENTS_LIMIT } from '../settings/storage';
import { useT, useTexts } from '../i18n/translate';
import { isMacPlatform } from '../keymap/keyMap';
import { folderName, isInside, parentOf, rebase, updatedFolderList } from './folderPaths';
import { keepFocusOnBackdrop, useModalKeys } from './modalKeys';
import { paneLayout, paneLayoutSignal } from './paneLayout';
import { PaneHeader, PaneItem } from './panes';
import { viewStore } from './viewStore';

// ---- favourites and recents ----
const favorites = signal<string[]>(readFavorites());
const recents = signal<string[]>(readRecents());

export const folderLists = {
  favorites,
  recents,
  addFavorite(folder: string) {
    if (favorites.peek().includes(folder)) return;
    favorites.value = [...favorites.peek(), folder];
    writeFavorites(favorites.value);
  },
  removeFavorite(folder: string) {
    favorites.value = favorites.peek().filter((f) => f !== folder);
    writeFavorites(favorites.value);
  },
  isFavorite: (folder: string) => favorites.peek().includes(folder),
  addRecent(folder: string) {
    const next = [folder, ...recents.peek().filter((f) => f !== folder)].slice(0, RECENTS_LIMIT);
    if (next.length === recents.peek().length && next.every((f, i) => f === recents.peek()[i])) return;
    recents.value = next;
    writeRecents(next);
  },
  removeRecent(folder: string) {
    recents.value = recents.peek().filter((f) => f !== folder);
    writeRecents(recents.value);
  },
  updateFolderPaths(oldPath: string, newPath: string | null) {
    favorites.value = updatedFolderList(favorites.peek(), oldPath, newPath);
    recents.value = updatedFolderList(recents.peek(), oldPath, newPath);
    writeFavorites(favorites.value);
    writeRecents(recents.value);
  },
};

// ---- the tree ----
interface Tree {
  root: string | null;
  children: Record<string, SubdirectoryEntry[]>;
  expanded: ReadonlySet<string>;
  loading: ReadonlySet<string>;
  errors: Record<string, string>;
}
const tree = signal<Tree>({ root: null, children: {}, expanded: new Set(), loading: new Set(), errors: {} });
const patchTree = (c: Partial<Tree>) => (tree.value = { ...tree.peek(), ...c });

async function loadChildren(folder: string) {
  patchTree({ loading: new Set([...tree.peek().loading, folder]) });
  try {
    const list = await listSubdirectories(folder);
    const { [folder]: _gone, ...errors } = tree.peek().errors;
    patchTree({ children: { ...tree.peek().children, [folder]: list }, errors });
  } catch (e) {
    patchTree({ errors: { ...tree.peek().errors, [folder]: errorText(e) } });
  } finally {
    const loading = new Set(tree.peek().loading);
    loading.delete(folder);
    patchTree({ loading });
  }
}

function resetRoot(folder: string) {
  tree.value = { root: folder, children: {}, expanded: new Set([folder]), loading: new Set(), errors: {} };
  void loadChildren(folder);
}

export function setRoot(folder: string) {
  resetRoot(folder);
  void browseTo(folder);
}

function toggle(folder: string) {
  const t = tree.peek();
  const expanded = new Set(t.expanded);
  if (expanded.has(folder)) expanded.delete(folder);
  else {
    expanded.add(folder);
    if (!t.children[folder]) void loadChildren(folder);
  }
  patchTree({ expanded });
}

export function navigate(folder: string) {
  const root = tree.peek().root;
  if (root === null || !isInside(folder, root)) setRoot(folder);
  else void browseTo(folder);
}

// The disclosure buttons' accessible names (the shared table has none).
const DISCLOSURE = {
  ja: { expand: '展開', collapse: '折りたたむ' },
  en: { expand: 'Expand', collapse: 'Collapse' },
} as const;

// ---- the folder action dialog ----
type FolderAction = { kind: 'rename' | 'trash'; path: string };
const pendingAction = signal<FolderAction | null>(null);
const menuError = signal<string | null>(null);

export function FolderExplorer({ beforeFolderChange }: { beforeFolderChange: () => Promise<unknown> }) {
  const t = useT();
  const { language } = useTexts();
  // The fields the explorer shows, so that a step through the photos does
  // not re-render the tree.
  const currentDir = useComputed(() => mainStore.state.value.currentDir).value;
  const parentDir = useComputed(() => mainStore.state.value.parentDir).value;
  const includeSubfolders = useComputed(() => mainStore.state.value.includeSubfolders).value;
  const collapsedFlags = useComputed(() => mainStore.state.value.collapsed).value;
  const s = { currentDir, parentDir, includeSubfolders, collapsed: collapsedFlags };
  const progress = progressStore.value;
  const scanning = progress.scan !== null;
  const { root, children, expanded, loading, errors } = tree.value;
  const hoverDir = viewStore.value.hoverDir;
  const layout = paneLayoutSignal.value;

  useEffect(() => paneLayout.ensureItems('left', ['favorites', 'folders', 'recents']), []);

  // After the current folder changes: remember it, root the tree, open the way.
  useEffect(() => {
    const dir = s.currentDir;
    if (dir === null) return;
    folderLists.addRecent(dir);
    const r = tree.peek().root;
    if (r === null) {
      resetRoot(dir);
      return;
    }
    if (isInside(dir, r)) {
      const expandedNow = new Set(tree.peek().expanded);
      for (let p: string | null = dir; p !== null && isInside(p, r); p = parentOf(p)) {
        expandedNow.add(p);
        if (!tree.peek().children[p] && p !== dir) void loadChildren(p);
        if (p === r) break;
      }
      patchTree({ expanded: expandedNow });
    }
  }, [s.currentDir]);

  const busy = scanning || progress.grouping || progress.focusRequested;
  const openMenu = async (e: MouseEvent, path: string) => {
    e.preventDefault();
    if (pendingAction.peek()) return;
    menuError.value = null;
    const canChange = !busy && parentOf(path) !== null;
    try {
      const chosen = await popupMenu([
        { id: 'reveal', label: t(isMacPlatform() ? 'folder.revealFinder' : 'folder.revealExplorer') },
        { id: 'rename', label: t('folder.rename'), enabled: canChange },
        { id: 'trash', label: t('folder.trash'), enabled: canChange },
      ]);
      if (chosen === 'reveal') await revealDirectory(path).catch((err) => (menuError.value = errorText(err)));
      else if (chosen === 'rename' || chosen === 'trash') pendingAction.value = { kind: chosen, path };
    } catch (err) {
      menuError.value = errorText(err);
    }
  };

  const submitAction = async (name: string) => {
    const action = pendingAction.peek()!;
    await beforeFolderChange();
    const newPath = action.kind === 'rename' ? await renameDirectory(action.path, name) : null;
    if (action.kind === 'trash') await trashDirectory(action.path);
    folderLists.updateFolderPaths(action.path, newPath);
    const map = (p: string) =>
      newPath !== null ? rebase(p, action.path, newPath) : isInside(p, action.path) ? parentOf(action.path) ?? p : p;
    const newRoot = map(tree.peek().root ?? action.path);
    const current = mainStore.peek().currentDir;
    const target = current !== null ? map(current) : newRoot;
    resetRoot(newRoot);
    void browseTo(target);
    pendingAction.value = null;
  };

  const rowFlags = (path: string) => ({ active: s.currentDir === path, drop: hoverDir === path });
  const star = (path: string) => {
    const on = favorites.value.includes(path);
    return (
      <button
        type="button"
        class={on ? 'p-explorer__star is-on' : 'p-explorer__star'}
        title={t(on ? 'folder.removeFavorite' : 'folder.addFavorite')}
        aria-label={t(on ? 'folder.removeFavorite' : 'folder.addFavorite')}
        onClick={() => (on ? folderLists.removeFavorite(path) : folderLists.addFavorite(path))}
      >
        {on ? '★' : '☆'}
      </button>
    );
  };

  const listRow = (path: string, kind: 'favorite' | 'recent') => {
    const f = rowFlags(path);
    const parent = parentOf(path);
    const cls = ['p-explorer__list-row', f.active && 'is-active', kind === 'favorite' && f.drop && 'is-drop-target'].filter(Boolean).join(' ');
    return (
      <div key={path} class={cls} data-drop-dir={kind === 'favorite' ? path : undefined} onContextMenu={(e) => void openMenu(e, path)}>
        <button type="button" class="p-explorer__list-main" title={path} onClick={() => setRoot(path)}>
          <span class="p-explorer__list-name">{kind === 'favorite' ? `★ ${folderName(path)}` : folderName(path)}</span>
          {parent !== null && <span class="p-explorer__list-parent">{`\u200e${parent}\u200e`}</span>}
        </button>
        {kind === 'favorite' ? (
          <button type="button" class="p-explorer__remove" title={t('folder.remove')} aria-label={t('folder.remove')} onClick={() => folderLists.removeFavorite(path)}>×</button>
        ) : (
          <button type="button" class="p-explorer__remove" title={t('folder.removeRecent')} aria-label={t('folder.removeRecent')} onClick={() => folderLists.removeRecent(path)}>×</button>
        )}
      </div>
    );
  };

  const treeRows = (folder: string, depth: number): preact.JSX.Element[] =>
    (children[folder] ?? []).flatMap((c) => {
      const f = rowFlags(c.path);
      const open = expanded.has(c.path);
      const cls = ['p-explorer__row', f.active && 'is-active', f.drop && 'is-drop-target'].filter(Boolean).join(' ');
      const rows = [
        <div key={c.path} class={cls} data-drop-dir={c.path} style={{ paddingLeft: `${depth * 14 + 8}px` }} onContextMenu={(e) => void openMenu(e, c.path)}>
          <button
            type="button"
            class="p-explorer__disclosure"
            disabled={!c.hasChildren && !errors[c.path]}
            aria-label={DISCLOSURE[language][open ? 'collapse' : 'expand']}
            onClick={() => toggle(c.path)}
          >
            {c.hasChildren ? (open ? '▾' : '▸') : ''}
          </button>
          <button type="button" class="p-explorer__name" title={c.path} onClick={() => navigate(c.path)}>{`📁 ${c.name}`}</button>
          {star(c.path)}
        </div>,
      ];
      const indent = { paddingLeft: `${depth * 14 + 34}px` };
      if (errors[c.path]) rows.push(<div key={`${c.path}:e`} class="p-explorer__note p-explorer__note--error" style={indent}>{t('folder.unreadable')}</div>);
      if (loading.has(c.path)) rows.push(<div key={`${c.path}:l`} class="p-explorer__note" style={indent}>{t('common.loading')}</div>);
      if (open) rows.push(...treeRows(c.path, depth + 1));
      return rows;
    });

  const sections: Record<string, { title: string; body: preact.JSX.Element }> = {
    favorites: {
      title: t('folder.favorites'),
      body: (
        <div>
          {favorites.value.length === 0 ? <div class="c-hint">{t('folder.favoriteHint')}</div> : favorites.value.map((p) => listRow(p, 'favorite'))}
        </div>
      ),
    },
    folders: {
      title: t('folder.folders'),
      body: (
        <div>
          <label class="p-explorer__check">
            <input
              type="checkbox"
              checked={s.includeSubfolders}
              disabled={scanning}
              onChange={(e) => {
                const v = (e.currentTarget as HTMLInputElement).checked;
                mainStore.setIncludeSubfolders(v);
                if (mainStore.peek().currentDir !== null) void browseTo(mainStore.peek().currentDir!, undefined, undefined, v);
              }}
            />
            <span>{t('folder.includeSubfolders')}</span>
          </label>
          {root !== null && <div class="p-explorer__root-path" onContextMenu={(e) => void openMenu(e, root)}>{root}</div>}
          {s.currentDir !== null && s.parentDir && root !== null && s.currentDir !== root && (
            <button type="button" class="p-explorer__up" onClick={() => navigate(s.parentDir!)}>↑ ..</button>
          )}
          {root === null ? (
            <div class="c-hint">{t('common.unselected')}</div>
          ) : (
            <>
              <div class={rowFlags(root).active ? 'p-explorer__row is-active' : 'p-explorer__row'} style={{ paddingLeft: '8px' }} onContextMenu={(e) => void openMenu(e, root)}>
                <button type="button" class="p-explorer__disclosure" aria-label={DISCLOSURE[language][expanded.has(root) ? 'collapse' : 'expand']} onClick={() => toggle(root)}>{expanded.has(root) ? '▾' : '▸'}</button>
                <button type="button" class="p-explorer__name" title={root} onClick={() => navigate(root)}>{`📁 ${folderName(root)}`}</button>
                {star(root)}
              </div>
              {loading.has(root) && <div class="p-explorer__note" style={{ paddingLeft: '34px' }}>{t('common.loading')}</div>}
              {errors[root] && <div class="p-explorer__note p-explorer__note--error" style={{ paddingLeft: '34px' }}>{t('folder.unreadable')}</div>}
              {expanded.has(root) && treeRows(root, 1)}
              {children[root]?.length === 0 && !errors[root] && !loading.has(root) && <div class="c-hint">{t('folder.noSubfolders')}</div>}
            </>
          )}
        </div>
      ),
    },
    recents: {
      title: t('folder.recents'),
      body: <div>{recents.value.length === 0 ? <div class="c-hint">{t('folder.noHistory')}</div> : recents.value.map((p) => listRow(p, 'recent'))}</div>,
    },
  };

  return (
    <div class="p-explorer" data-testid="explorer">
      <div class="p-explorer__top">
        <button
          type="button"
          class="c-button c-button--primary p-explorer__open"
          disabled={scanning}
          onClick={async () => {
            try {
              const folder = await pickDirectory();
              if (folder) setRoot(folder);
            } catch (e) {
              menuError.value = errorText(e);
            }
          }}
        >
          {t('folder.selectRoot')}
        </button>
        {progress.error && <div class="c-alert" role="alert">{progress.error}</div>}
        {menuError.value && <div class="c-alert" role="alert">{menuError.value}</div>}
      </div>
      {layout.leftOrder.filter((id) => id in sections).map((id) => {
        const key = id as 'favorites' | 'folders' | 'recents';
        const collapsed = s.collapsed[key];
        return (
          <PaneItem
            key={id}
            id={id}
            side="left"
            size={collapsed ? undefined : layout.leftSizes[id]}
            resizable={!collapsed}
            onResize={(h) => paneLayout.setSize('left', id, h)}
            onReorder={(a, b, pos) => paneLayout.reorder('left', a, b, pos)}
            header={(onPress) => <PaneHeader title={sections[id].title} collapsed={collapsed} onToggle={() => mainStore.togglePane(key)} onPress={onPress} />}
          >
            {!collapsed && sections[id].body}
          </PaneItem>
        );
      })}
      {pendingAction.value && (
        <FolderActionDialog action={pendingAction.value} onSubmit={submitAction} onClose={() => (pendingAction.value = null)} />
      )}
    </div>
  );
}

export function FolderActionDialog({ action, onSubmit, onClose }: {
  action: FolderAction; onSubmit: (name: string) => Promise<void>; onClose: () => void;
}) {
  const t = useT();
  const [name, setName] = useState(folderName(action.path));
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);

  const submit = async () => {
    if (submitting) return;
    setSubmitting(true);
    setError(null);
    try {
      await onSubmit(name.trim());
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSubmitting(false);
    }
  };

  useModalKeys(box, { busy: submitting, onClose }, action.kind === 'rename' ? field : cancel);

  const title = t(action.kind === 'rename' ? 'folder.rename' : 'folder.trash');
  return (
    <div class="c-modal" role="dialog" aria-modal="true" aria-label={title} onMouseDown={keepFocusOnBackdrop}>
      <div class="c-modal__box" tabIndex={-1} ref={box}>
        <h2 class="c-modal__title">{title}</h2>
        <button type="button" class="c-icon-button c-modal__close" aria-label={t('common.cancel')} disabled={submitting} onClick={onClose}>✕</button>
        <p class="c-modal__path">{action.path}</p>
        {action.kind === 'rename' ? (
          <>
            <label class="c-modal__label" for="p-folder-new-name">{t('folder.newName')}</label>
            <input
              id="p-folder-new-name"
              ref={field}
              class="c-modal__field"
              value={name}
              disabled={submitting}
              onFocus={(e) => (e.currentTarget as HTMLInputElement).select()}
              onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  if (name.trim()) void submit();
                }
              }}
            />
          </>
        ) : (
          <p class="c-modal__text">{t('folder.trashConfirm')}</p>
        )}
        {error && <div class="c-alert" role="alert">{error}</div>}
        <div class="c-modal__actions">
          <button type="button" ref={cancel} class="c-button" disabled={submitting} onClick={onClose}>{t('common.cancel')}</button>
          <button
            type="button"
            class={action.kind === 'rename' ? 'c-button c-button--primary' : 'c-button c-button--danger'}
            disabled={submitting || (action.kind === 'rename' && name.trim() === '')}
            onClick={() => void submit()}
          >
            {submitting ? t('common.loading') : title}
          </button>
        </div>
      </div>
    </div>
  );
}
