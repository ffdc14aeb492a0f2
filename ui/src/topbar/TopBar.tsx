// The bar across the top of the main window: undo and redo, turns, sorting,
// the views and windows, further actions, move and export, checking, the
// filter bar, the focus check and the grouping of similar photos.
import { useRef, useState } from 'preact/hooks';
import { overwriteImage, trashImages } from '../api/commands';
import type { SortKey } from '../api/types';
import { currentWindow } from '../api/windows';
import { keepFocusOnBackdrop, useModalKeys } from '../components/modalKeys';
import { NumberField } from '../components/NumberField';
import { viewStore } from '../components/viewStore';
import {
  openBackupDialog, openBatchExportDialog, openMoveSelectedDialog, openNkscExportDialog, openSingleExportDialog,
  openXmpExportDialog, showsNkscItem,
} from '../dialogs';
import { openCompareWindow, openContactSheetWindow } from '../services/windowTable';
import { browseTo } from '../services/folderBrowser';
import { similarityModes, type SimilarityMode } from '../settings/similarity';
import { currentPathOf, mainStore } from '../stores/mainStore';
import { defaultPhotoMeta, toSidecar } from '../stores/photoMeta';
import { progressStore } from '../stores/progressStore';
import { mainWindowRequests } from '../sync/windowSync';
import { UpdateBanner } from './UpdateBanner';
import { useT } from '../i18n/translate';
import { FilterBar } from './FilterBar';
import { PopoverButton } from './PopoverButton';
import { cancelGrouping, clearGroups, defaultDeps, groupingState, runGrouping, setConditions, setGroupingMode } from './grouping';
import { errorText, parseMetres, parseMinutes, parseSeconds, quarterTurn, rejectedPaths } from './topBarLogic';
import { notePhotoRewritten } from '../stores/photoVersions';
import appIcon from '../assets/app-icon.png';

const SORT_KEYS: readonly SortKey[] = ['takenAt', 'fileName', 'modifiedAt'];
const browseAgain = (dir: string) => browseTo(dir);

async function toggleFullscreen() {
  try {
    const w = currentWindow();
    await w.setFullscreen(!(await w.isFullscreen()));
  } catch (e) {
    console.error('failed to toggle fullscreen:', e);
  }
}

const svg = (children: preact.ComponentChildren) => (
  <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.4" aria-hidden="true">
    {children}
  </svg>
);
const GRID_ICON = svg(<><rect x="2" y="2" width="5" height="5" /><rect x="9" y="2" width="5" height="5" /><rect x="2" y="9" width="5" height="5" /><rect x="9" y="9" width="5" height="5" /></>);
const SHEET_ICON = svg(<><rect x="1.5" y="4.5" width="9" height="9" /><path d="M5.5 4.5V1.5h9v9h-4" /></>);
const COMPARE_ICON = svg(<><rect x="1.5" y="2.5" width="13" height="11" /><path d="M8 2.5v11M3.5 8h3M5 6.5 3.5 8 5 9.5M12.5 8h-3M11 6.5 12.5 8 11 9.5" /></>);
const FULL_ICON = svg(<path d="M1.5 5.5v-4h4M10.5 1.5h4v4M14.5 10.5v4h-4M5.5 14.5h-4v-4" />);

// What a confirmation acts on is fixed when it opens: the photo current or
// the photos rejected at that moment, never those at the time of the answer.
type Confirming = { kind: 'overwrite'; path: string } | { kind: 'trash'; paths: readonly string[] } | null;

// In the contact sheet the bar changes only its own store and leaves the
// folder and the records to the main window, which it follows: a new sort
// reaches the main window through the synchronisation and comes back listed
// once; the records an action needs written, or that it replaces, are the
// main window's to write.
export function TopBar({ inContactSheet = false }: { inContactSheet?: boolean } = {}) {
  const t = useT();
  const s = mainStore.state.value;
  const progress = progressStore.state.value;
  const view = viewStore.value;
  const g = groupingState.value;
  const [barError, setBarError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<Confirming>(null);
  const [overwriting, setOverwriting] = useState(false);
  const [trashing, setTrashing] = useState(false);

  const current = currentPathOf(s);
  const busy = progress.scan !== null;
  const checked = s.checkedPaths.size;
  const rejected = rejectedPaths(s);
  const groupsShown = Object.keys(s.similarGroupByPath).length > 0;
  const grouping = progress.grouping;

  const turn = (delta: -90 | 90) => {
    if (current === null) return;
    const m = s.metaByPath[current] ?? defaultPhotoMeta();
    mainStore.setTransform(current, { orientationRotation: quarterTurn(m.transform.orientationRotation, delta) });
  };
  const listAgain = inContactSheet ? null : browseAgain;
  const sort = (key: SortKey, direction: 'asc' | 'desc') => {
    mainStore.setSort(key, direction);
    const dir = mainStore.peek().currentDir;
    if (dir !== null && !inContactSheet) void browseTo(dir, key, direction);
  };
  const backup = () => {
    if (inContactSheet) mainWindowRequests()?.openBackupDialog();
    else openBackupDialog();
  };
  const overwrite = async (path: string) => {
    setConfirming(null);
    setOverwriting(true);
    try {
      await overwriteImage(path, toSidecar(mainStore.peek().metaByPath[path] ?? defaultPhotoMeta()));
      mainStore.settleOverwritten(path);
      notePhotoRewritten(path);
      if (inContactSheet) mainWindowRequests()?.settleOverwritten(path);
    } catch (e) {
      setBarError(errorText(e));
    } finally {
      setOverwriting(false);
    }
  };
  const trash = async (paths: readonly string[]) => {
    setTrashing(true);
    try {
      await trashImages([...paths]);
      setConfirming(null);
    } catch (e) {
      setBarError(errorText(e));
    } finally {
      setTrashing(false);
    }
  };
  const group = () =>
    void runGrouping(defaultDeps((size) => t('similar.model.confirm', { size })));

  const groupButton = grouping ? (
    <button type="button" class="c-button" title={t('common.cancel')} disabled={g.cancelling} onClick={cancelGrouping}>
      {g.cancelling ? t('top.groupCancelling') : t('common.cancel')}
    </button>
  ) : groupsShown ? (
    <button type="button" class="c-button" title={t('top.groupClear')} onClick={() => void clearGroups(listAgain)}>
      {t('top.clear')}
    </button>
  ) : (
    <button type="button" class="c-button" title={t('top.groupSimilar')} disabled={s.paths.length < 2 || busy} onClick={group}>
      {t('top.groupSimilarShort')}
    </button>
  );

  return (
    <div class="p-top-bar__rows">
      <div class="p-top-bar__row">
        <span class="p-top-bar__logo"><img src={appIcon} alt="" width="20" height="20" />Tarvilo</span>
        <button type="button" class="c-icon-button p-top-bar__button" title={t('top.undo')} aria-label={t('top.undo')} disabled={s.undoStack.length === 0} onClick={() => mainStore.undo()}>↶</button>
        <button type="button" class="c-icon-button p-top-bar__button" title={t('top.redo')} aria-label={t('top.redo')} disabled={s.redoStack.length === 0} onClick={() => mainStore.redo()}>↷</button>
        <span class="p-top-bar__group" role="group" aria-label={t('top.rotateGroup')}>
          <button type="button" class="c-icon-button p-top-bar__button" title={t('top.rotateLeft')} aria-label={t('top.rotateLeft')} disabled={current === null} onClick={() => turn(-90)}>⟲</button>
          <button type="button" class="c-icon-button p-top-bar__button" title={t('top.rotateRight')} aria-label={t('top.rotateRight')} disabled={current === null} onClick={() => turn(90)}>⟳</button>
        </span>
        <label class="p-top-bar__sort">
          <span>{t('top.sortLabel')}</span>
          <select class="p-top-bar__select" value={s.sortKey} disabled={busy} aria-label={t('top.sort')} onChange={(e) => sort((e.target as HTMLSelectElement).value as SortKey, s.sortDirection)}>
            {SORT_KEYS.map((k) => <option key={k} value={k}>{t(`top.sort.${k}`)}</option>)}
          </select>
        </label>
        <button
          type="button"
          class="c-icon-button p-top-bar__button"
          data-testid="sort-direction"
          disabled={busy}
          title={`${t('top.sortDirection')}: ${t(`top.sort.${s.sortDirection}`)}`}
          aria-label={`${t('top.sortDirection')}: ${t(`top.sort.${s.sortDirection}`)}`}
          onClick={() => sort(s.sortKey, s.sortDirection === 'asc' ? 'desc' : 'asc')}
        >
          {s.sortDirection === 'asc' ? '↑' : '↓'}
        </button>
        <span class="p-top-bar__group">
          {!inContactSheet && <button type="button" class={view.gridView ? 'c-icon-button p-top-bar__button is-pressed' : 'c-icon-button p-top-bar__button'} aria-pressed={view.gridView} title={t('top.gridView')} aria-label={t('top.gridView')} onClick={viewStore.toggleGridView}>{GRID_ICON}</button>}
          {!inContactSheet && <button type="button" class="c-icon-button p-top-bar__button" title={t('contactSheet.windowTitle')} aria-label={t('contactSheet.windowTitle')} onClick={() => void openContactSheetWindow()}>{SHEET_ICON}</button>}
          <button type="button" class="c-icon-button p-top-bar__button" title={t('top.compareTitle')} aria-label={t('top.compareTitle')} disabled={current === null} onClick={() => void openCompareWindow()}>{COMPARE_ICON}</button>
          <button type="button" class="c-icon-button p-top-bar__button" title={t('top.fullscreen')} aria-label={t('top.fullscreen')} onClick={() => void toggleFullscreen()}>{FULL_ICON}</button>
        </span>
        <span class="p-top-bar__error" role="alert" title={barError ?? undefined}>{barError ?? ''}</span>
        {!inContactSheet && <UpdateBanner />}
        {s.paths.length > 0 && (
          <span class="p-top-bar__group p-top-bar__analysis">
            {progress.focusRequested ? (
              <button type="button" class="c-button" disabled={busy} onClick={() => progressStore.stopFocusEvaluation()}>{t('top.stopFocus')}</button>
            ) : (
              <button type="button" class="c-button" disabled={busy} onClick={() => progressStore.startFocusEvaluation()}>{t('top.evaluateFocus')}</button>
            )}
            {groupButton}
            <select class="p-top-bar__select" title={t('similar.mode')} aria-label={t('similar.mode')} value={g.mode} disabled={grouping} onChange={(e) => setGroupingMode((e.target as HTMLSelectElement).value as SimilarityMode, listAgain)}>
              {similarityModes.map((m) => <option key={m} value={m}>{t(`similar.mode.${m}`)}</option>)}
            </select>
            <PopoverButton icon="⚙" label={t('top.groupConditions')}>
              {() => <GroupConditionsPanel disabled={grouping} />}
            </PopoverButton>
          </span>
        )}
        <PopoverButton icon="⋯" label={t('top.moreActions')}>
          {(close) => (
            <div class="c-menu" role="menu">
              <div class="c-menu__heading">{t('top.menu.saveLink')}</div>
              <button type="button" role="menuitem" class="c-menu__item" disabled={current === null || busy} onClick={() => { close(); openXmpExportDialog(); }}>{t('top.menu.xmp')}</button>
              {showsNkscItem(s) && (
                <button type="button" role="menuitem" class="c-menu__item" disabled={busy} onClick={() => { close(); openNkscExportDialog(); }}>{t('top.menu.nksc')}</button>
              )}
              <button type="button" role="menuitem" class="c-menu__item" title={t('top.backupTitle')} disabled={s.currentDir === null} onClick={() => { close(); backup(); }}>{t('top.menu.backup')}</button>
              <div class="c-menu__separator" />
              <div class="c-menu__heading">{t('top.menu.irreversible')}</div>
              <button type="button" role="menuitem" class="c-menu__item c-menu__item--danger" disabled={current === null || overwriting} onClick={() => { close(); setBarError(null); if (current !== null) setConfirming({ kind: 'overwrite', path: current }); }}>
                <span>{overwriting ? t('top.overwriteSaving') : t('top.menu.overwrite')}</span>
                <span class="c-menu__note">{t('top.menu.overwriteNote')}</span>
              </button>
              <button type="button" role="menuitem" class="c-menu__item c-menu__item--danger" disabled={rejected.length === 0} onClick={() => { close(); setConfirming({ kind: 'trash', paths: rejected }); }}>
                <span>{t('top.menu.trash')}</span>
                <span class="c-menu__note">{t('top.menu.trashCount', { count: rejected.length })}</span>
              </button>
            </div>
          )}
        </PopoverButton>
        <button type="button" class="c-button" disabled={checked === 0} onClick={() => openMoveSelectedDialog()}>{t('top.organize')}</button>
        <button type="button" class="c-button c-button--primary" disabled={checked === 0 && current === null} onClick={() => (checked > 0 ? openBatchExportDialog() : openSingleExportDialog())}>
          {t('top.export')}
          {checked > 0 && <span class="p-top-bar__count"> {checked}</span>}
        </button>
      </div>
      {s.paths.length > 0 && (
        <div class="p-top-bar__row">
          <button type="button" class="c-button" disabled={checked === s.paths.length} onClick={() => mainStore.selectAll()}>{t('top.selectAll')}</button>
          {checked > 0 && <span class="p-top-bar__count">{checked}</span>}
          {checked > 0 && <button type="button" class="c-button" onClick={() => mainStore.clearChecked()}>{t('top.clearSelection')}</button>}
          <FilterBar />
          <span class="p-top-bar__spacer" />
          {g.error !== null ? (
            <span class="p-top-bar__group-message is-error" title={g.error}>{g.error}</span>
          ) : (
            g.message && (() => {
              const text = t(g.message.key, g.message.count === undefined ? undefined : { count: g.message.count });
              return <span class="p-top-bar__group-message" title={text}>{text}</span>;
            })()
          )}
        </div>
      )}
      {confirming?.kind === 'overwrite' && (
        <ConfirmBox
          lines={[t('top.overwriteConfirm'), t('top.irreversibleConfirm')]}
          cancel={t('common.cancel')}
          action={t('top.overwrite')}
          onCancel={() => setConfirming(null)}
          onConfirm={() => void overwrite(confirming.path)}
        />
      )}
      {confirming?.kind === 'trash' && (
        <ConfirmBox
          lines={[t('top.trashConfirm', { count: confirming.paths.length }), t('top.trashIrreversible')]}
          cancel={t('common.cancel')}
          action={trashing ? t('top.trashMoving') : t('top.trashMove')}
          busy={trashing}
          onCancel={() => setConfirming(null)}
          onConfirm={() => void trash(confirming.paths)}
        />
      )}
    </div>
  );
}

function GroupConditionsPanel({ disabled }: { disabled: boolean }) {
  const t = useT();
  const c = groupingState.value.conditions;
  return (
    <div class="p-conditions">
      <div class="c-menu__heading">{t('top.groupConditions')}</div>
      <label class="p-conditions__row">
        <input type="checkbox" checked={c.timeOn} disabled={disabled} onChange={(e) => setConditions({ timeOn: (e.target as HTMLInputElement).checked })} />
        {t('similar.exifTime')}
      </label>
      {c.timeOn && (
        <div class="p-conditions__row">
          <NumberField class="p-conditions__field" commitOn="change" min={0} max={1440} value={c.minutes} disabled={disabled} aria-label={t('similar.exifTimeUnit')} onText={(text) => setConditions({ minutes: parseMinutes(text) })} />
          {t('similar.exifTimeUnit')}
          <NumberField class="p-conditions__field" commitOn="change" min={0} max={59} value={c.seconds} disabled={disabled} aria-label={t('similar.exifTimeSecUnit')} onText={(text) => setConditions({ seconds: parseSeconds(text) })} />
          {t('similar.exifTimeSecUnit')}
        </div>
      )}
      <label class="p-conditions__row">
        <input type="checkbox" checked={c.placeOn} disabled={disabled} onChange={(e) => setConditions({ placeOn: (e.target as HTMLInputElement).checked })} />
        {t('similar.exifGps')}
      </label>
      {c.placeOn && (
        <div class="p-conditions__row">
          <NumberField class="p-conditions__field" commitOn="change" min={1} max={50000} value={c.metres} disabled={disabled} aria-label={t('similar.exifGpsUnit')} onText={(text) => setConditions({ metres: parseMetres(text) })} />
          {t('similar.exifGpsUnit')}
        </div>
      )}
    </div>
  );
}

interface ConfirmProps {
  lines: string[];
  cancel: string;
  action: string;
  busy?: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}

function ConfirmBox({ lines, cancel, action, busy, onCancel, onConfirm }: ConfirmProps) {
  const box = useRef<HTMLDivElement>(null);
  useModalKeys(box, { busy: busy === true, onClose: onCancel });
  return (
    <div class="c-modal" onMouseDown={keepFocusOnBackdrop}>
      <div class="c-modal__box" role="alertdialog" aria-modal="true" aria-label={lines[0]} tabIndex={-1} ref={box}>
        {lines.map((l) => <p key={l} class="c-modal__text">{l}</p>)}
        <div class="c-modal__actions">
          <button type="button" class="c-button" disabled={busy} onClick={onCancel}>{cancel}</button>
          <button type="button" class="c-button c-button--danger" disabled={busy} onClick={onConfirm}>{action}</button>
        </div>
      </div>
    </div>
  );
}
