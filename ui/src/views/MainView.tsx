// The main window: the top bar across the top, the folder pane on the left,
// the preview or the grid in the centre, the editing pane on the right, the
// filmstrip across the bottom and the status bar at the foot.
import type { JSX } from 'preact';
import { useComputed } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';
import { flushFocusCache, listen } from '../api';
import { CollapsedPaneBar, PaneHeader, PaneItem, Splitter } from '../components/panes';
import { Filmstrip } from '../components/Filmstrip';
import { FolderExplorer } from '../components/FolderExplorer';
import { MainGrid } from '../components/MainGrid';
import { DragGhost, MovePhotosDialog } from '../components/PhotoDragLayer';
import { PreviewView } from '../components/PreviewView';
import { StatusBar } from '../components/StatusBar';
import { paneLayout, paneLayoutSignal } from '../components/paneLayout';
import { thumbnailQueue } from '../components/thumbnailQueue';
import { TopBar } from '../topbar/TopBar';
import { UpdateBadge } from '../topbar/UpdateBanner';
import { panelContent } from '../panels/RightPanels';
import { PanelShown } from '../panels/panelShown';
import { viewStore } from '../components/viewStore';
import { openManualWindow, openSettingsWindow } from '../services/windowTable';
import type { TextKey } from '../i18n/texts';
import { formatBinding, keyActions, keyBindingStore } from '../keymap/keyMap';
import { browseTo } from '../services/folderBrowser';
import { flushRecords } from '../services/recordWriteBack';
import { mainStore, type PaneKey } from '../stores/mainStore';
import { useT } from '../i18n/translate';

declare global {
  interface Window {
    // Read-only figures of the thumbnail queue for the journeys and benchmarks.
    __tarviloThumbnails?: () => { inFlight: number; peak: number; waiting: number };
  }
}

export const RIGHT_PANE_SECTIONS = ['histogram', 'develop', 'transform', 'metadata', 'exif'] as const;
const COLLAPSED = 32;

const beforeFolderChange = async () => {
  await flushRecords();
  await flushFocusCache();
};
const browseCurrentAgain = async () => {
  const dir = mainStore.peek().currentDir;
  if (dir !== null) await browseTo(dir);
};

export function MainView() {
  const t = useT();
  // Only the collapse flags: the layout does not re-render on every step.
  const collapsedFlags = useComputed(() => mainStore.state.value.collapsed).value;
  const layout = paneLayoutSignal.value;
  const grid = viewStore.value.gridView;
  const [tab, setTab] = useState<RightTab>('edit');

  useEffect(() => {
    window.__tarviloThumbnails = () => ({
      inFlight: thumbnailQueue.inFlight(), peak: thumbnailQueue.peakInFlight(), waiting: thumbnailQueue.waitingCount(),
    });
    return () => {
      delete window.__tarviloThumbnails;
    };
  }, []);
  useEffect(() => {
    paneLayout.ensureItems('right', [...RIGHT_PANE_SECTIONS]);
    const subs = [listen('open-settings', () => void openSettingsWindow()), listen('open-manual', () => void openManualWindow())];
    return () => subs.forEach((p) => p.then((u) => u()).catch(() => {}));
  }, []);

  const left = collapsedFlags.left;
  const right = collapsedFlags.right;
  const bottom = collapsedFlags.bottom;
  const style = {
    '--left-size': `${left ? COLLAPSED : layout.leftPaneSize}px`,
    '--right-size': `${right ? COLLAPSED : layout.rightPaneSize}px`,
    '--bottom-size': `${bottom ? COLLAPSED : layout.bottomPaneSize}px`,
  } as JSX.CSSProperties;

  return (
    <div class="p-view l-main" data-view="main" style={style}>
      <header class="l-main__header p-top-bar" data-testid="top-bar">
        <TopBar />
      </header>

      <aside class="l-main__left" data-testid="left-pane">
        {left ? (
          <CollapsedPaneBar label={t('app.folder')} arrow="›" onExpand={() => mainStore.togglePane('left')} />
        ) : (
          <>
            <div class="l-main__edge">
              <button type="button" class="c-icon-button" aria-label="collapse left" title={t('pane.close')} onClick={() => mainStore.togglePane('left')}>‹</button>
            </div>
            <div class="l-main__pane-body">
              <FolderExplorer beforeFolderChange={beforeFolderChange} />
            </div>
          </>
        )}
      </aside>

      <main class="l-main__centre">
        {grid ? <MainGrid /> : <PreviewView />}
        {!left && <Splitter edge="left" size={layout.leftPaneSize} onResize={(v) => paneLayout.setPaneSize('left', v)} />}
        {!right && <Splitter edge="right" size={layout.rightPaneSize} onResize={(v) => paneLayout.setPaneSize('right', v)} />}
        {!bottom && <Splitter edge="bottom" size={layout.bottomPaneSize} onResize={(v) => paneLayout.setPaneSize('bottom', v)} />}
      </main>

      <aside class="l-main__right" data-testid="right-pane">
        {right ? (
          <CollapsedPaneBar label={t('app.edit')} arrow="‹" onExpand={() => mainStore.togglePane('right')} />
        ) : (
          <>
            <div class="l-main__edge">
              <button type="button" class="c-icon-button" aria-label="collapse right" title={t('pane.close')} onClick={() => mainStore.togglePane('right')}>›</button>
            </div>
            <div class="p-tabs" role="tablist" aria-label="right pane tabs">
              {(
                [['edit', '編集'], ['info', '情報'], ['settings', '設定']] as const
              ).map(([id, label]) => (
                <button
                  key={id}
                  type="button"
                  role="tab"
                  aria-selected={tab === id}
                  class={tab === id ? 'p-tabs__tab is-active' : 'p-tabs__tab'}
                  onClick={() => setTab(id)}
                >
                  {label}
                </button>
              ))}
            </div>
            <div class="l-main__pane-body">
              <RightPaneSections tab={tab} />
              {tab === 'settings' && <ShortcutList />}
            </div>
          </>
        )}
      </aside>

      <section class="l-main__bottom" data-testid="bottom-pane">
        {bottom ? (
          <CollapsedPaneBar label={t('app.filmstrip')} arrow="▴" horizontal onExpand={() => mainStore.togglePane('bottom')} />
        ) : (
          <>
            <button type="button" class="l-main__bottom-toggle" aria-label="collapse bottom" onClick={() => mainStore.togglePane('bottom')}>▾</button>
            <Filmstrip />
          </>
        )}
      </section>

      <footer class="l-main__status">
        <StatusBar notification={<UpdateBadge />} />
      </footer>

      <MovePhotosDialog beforeMove={flushRecords} browseAgain={browseCurrentAgain} />
      <DragGhost />
    </div>
  );
}

type RightTab = 'edit' | 'info' | 'settings';

// The sections of the right pane, filled by the development and information
// panels. A collapsed section, or one on another tab, keeps its panel mounted
// and hidden: the EXIF rows are still read, the last histogram and a
// transform note stay for when it shows again.
export function RightPaneSections({ tab }: { tab: RightTab }) {
  const collapsedFlags = useComputed(() => mainStore.state.value.collapsed).value;
  const order = paneLayoutSignal.value.rightOrder;
  return (
    <>
      <div key="edit" class="l-main__tab" hidden={tab !== 'edit'}>
        {order.filter((id) => id !== 'exif').map((id) => <RightSection key={id} id={id} reorderable collapsed={collapsedFlags[id as PaneKey]} onTab={tab === 'edit'} />)}
      </div>
      <div key="info" class="l-main__tab" hidden={tab !== 'info'}>
        <RightSection id="exif" reorderable={false} collapsed={collapsedFlags.exif} onTab={tab === 'info'} />
      </div>
    </>
  );
}

function RightSection({ id, reorderable, collapsed, onTab }: { id: string; reorderable: boolean; collapsed: boolean; onTab: boolean }) {
  const t = useT();
  const size = paneLayoutSignal.value.rightSizes[id];
  return (
    <PaneItem
      id={id}
      side={reorderable ? 'right' : undefined}
      size={collapsed ? undefined : size}
      resizable={!collapsed}
      onResize={(h) => paneLayout.setSize('right', id, h)}
      onReorder={reorderable ? (a, b, pos) => paneLayout.reorder('right', a, b, pos) : undefined}
      header={(onPress) => (
        <PaneHeader title={t(`panel.${id}` as TextKey)} collapsed={collapsed} onToggle={() => mainStore.togglePane(id as PaneKey)} onPress={onPress} />
      )}
    >
      <div class={`p-panel p-panel--${id}`} data-panel={id} hidden={collapsed}>
        <PanelShown.Provider value={!collapsed && onTab}>{panelContent(id)}</PanelShown.Provider>
      </div>
    </PaneItem>
  );
}

function ShortcutList() {
  const t = useT();
  const bindings = keyBindingStore.bindings.value;
  return (
    <div class="p-shortcuts">
      <button type="button" class="c-button" onClick={() => void openSettingsWindow()}>設定画面を開く</button>
      <h3 class="p-shortcuts__title">ショートカット一覧</h3>
      <ul class="p-shortcuts__list">
        {keyActions.map(({ action }) => (
          <li key={action} class="p-shortcuts__row">
            <span class="p-shortcuts__label">{t(`kb.action.${action}` as TextKey)}</span>
            <span class="p-shortcuts__key">{formatBinding(bindings[action]) || '—'}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
