import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { startLanguageSync, useTexts } from '../i18n/translate';
import type { TextKey } from '../i18n/texts';
import { isMacPlatform, keyBindingStore, listenForBindingChanges } from '../keymap/keyMap';
import { keyboardHeld } from '../keymap/modalHold';
import { applyLabel, applyRating, applySelectionStatus, cullingTargets } from '../services/culling';
import { startExifIndexer } from '../services/exifIndexer';
import { startRecordLoader } from '../services/recordLoader';
import { mainStore, visiblePaths } from '../stores/mainStore';
import { LABELS, type Label } from '../stores/photoMeta';
import {
  SHEET_GAP, SHEET_MARGIN, SIZE_MAX, SIZE_MIN, SIZE_STEP, cellSide, clickEffect, gridNeighbour, sharedValue,
  sheetColumns, sheetKey,
} from './contactSheetLogic';
import { StatusBar } from '../components/StatusBar';
import { LABEL_COLOURS, ThumbnailCell } from '../components/ThumbnailCell';
import { cellInputs, cellKey } from '../components/photoLists';
import { TopBar } from '../topbar/TopBar';
import './windows.css';

const OVERSCAN_ROWS = 2;
const baseName = (path: string): string => path.replace(/\/+$/, '').slice(path.replace(/\/+$/, '').lastIndexOf('/') + 1);
const isTyping = (t: EventTarget | null) =>
  t instanceof HTMLElement && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable);

// The view of the window "contact-sheet": the main window's folder as a sheet
// of square thumbnails, under the main window's top bar (with its filter bar)
// and above its status bar. Its store follows the main window through the
// cross-window synchronisation that the page's entry runs; the records and
// the EXIF index (for its own filter's text) are loaded here.
export function ContactSheetWindow() {
  const { t } = useTexts();
  const state = mainStore.state.value;
  const shown = visiblePaths.value;
  const [size, setSize] = useState(160);
  const [width, setWidth] = useState(0);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(0);
  const anchor = useRef<number | null>(null);
  const body = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const stops = [startLanguageSync(), startRecordLoader(), startExifIndexer(), listenForBindingChanges()];
    return () => stops.forEach((stop) => stop());
  }, []);

  useLayoutEffect(() => {
    const el = body.current;
    if (!el) return;
    const measure = () => {
      setWidth(el.clientWidth);
      setViewHeight(el.clientHeight);
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [shown.length > 0]);

  const columns = sheetColumns(width, size);
  const side = cellSide(width, columns, size);
  const rows = width > 0 ? Math.ceil(shown.length / columns) : 0;
  const rowPitch = side + SHEET_GAP;
  const currentPath = state.paths[state.currentIndex] as string | undefined;
  const currentPos = currentPath ? shown.indexOf(currentPath) : -1;

  // The least scroll that brings the current photo's row into view.
  useEffect(() => {
    const el = body.current;
    if (!el || currentPos < 0 || width === 0) return;
    const row = Math.floor(currentPos / columns);
    const top = SHEET_MARGIN + row * rowPitch;
    if (top < el.scrollTop) el.scrollTop = top - SHEET_MARGIN;
    else if (top + side > el.scrollTop + el.clientHeight) el.scrollTop = top + side + SHEET_MARGIN - el.clientHeight;
  }, [currentPos, columns, width, side]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isTyping(e.target) || keyboardHeld()) return;
      const s = mainStore.peek();
      const cur = s.paths[s.currentIndex];
      const action = sheetKey(e, keyBindingStore.bindings.peek(), isMacPlatform(), cur !== undefined);
      if (!action) return;
      e.preventDefault();
      const list = visiblePaths.peek();
      switch (action.kind) {
        case 'undo': return mainStore.undo();
        case 'redo': return mainStore.redo();
        case 'clearChecked': return mainStore.clearChecked();
        case 'arrow': {
          const next = gridNeighbour(cur ? list.indexOf(cur) : -1, list.length, columnsRef.current, action.key);
          if (next >= 0) mainStore.setCurrentIndex(s.paths.indexOf(list[next]));
          return;
        }
        case 'selection': return void applySelectionStatus(cur, action.status);
        case 'rating': return void applyRating(cur, action.value);
        case 'label': return void applyLabel(cur, action.label);
        case 'repeat': return;
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  const columnsRef = useRef(columns);
  columnsRef.current = columns;

  const onCellClick = (p: number, e: MouseEvent | KeyboardEvent) => {
    const mod = isMacPlatform() ? e.metaKey : e.ctrlKey;
    const effect = clickEffect(anchor.current, p, e.shiftKey, mod);
    const path = shown[p];
    if (effect.kind === 'range') {
      const range = shown.slice(effect.from, effect.to + 1);
      if (effect.add) mainStore.checkRange(range);
      else mainStore.replaceCheckedRange(range);
      return;
    }
    if (effect.kind === 'toggle') mainStore.toggleChecked(path);
    mainStore.setCurrentIndex(state.paths.indexOf(path));
    anchor.current = p;
  };
  // One handler for every cell, so a cell re-renders only for its own inputs.
  const clickRef = useRef(onCellClick);
  clickRef.current = onCellClick;
  const onClick = useCallback((path: string, e: MouseEvent | KeyboardEvent) => {
    const p = visiblePaths.peek().indexOf(path);
    if (p >= 0) clickRef.current(p, e);
  }, []);

  const firstRow = Math.max(0, Math.floor((scrollTop - SHEET_MARGIN) / rowPitch) - OVERSCAN_ROWS);
  const lastRow = Math.min(rows - 1, Math.ceil((scrollTop + viewHeight) / rowPitch) + OVERSCAN_ROWS);
  const rowElements = [];
  for (let r = firstRow; r <= lastRow; r++) {
    const cells = shown.slice(r * columns, (r + 1) * columns);
    rowElements.push(
      <div key={r} class="p-sheet__row" style={{ top: `${SHEET_MARGIN + r * rowPitch}px`, height: `${side}px`, gap: `${SHEET_GAP}px` }}>
        {cells.map((path, i) => (
          <ThumbnailCell key={cellKey(path)} {...cellInputs(state, path, r * columns + i === currentPos, side)} onClick={onClick} />
        ))}
      </div>,
    );
  }

  return (
    <div class="p-view p-view--contact-sheet p-sheet" data-view="contact-sheet">
      <header class="p-top-bar p-sheet__top-bar" data-testid="top-bar">
        <TopBar inContactSheet />
      </header>
      <div class="p-sheet__subheader">
        <span class="p-sheet__folder">{state.currentDir ? baseName(state.currentDir) : t('contactSheet.title')}</span>
        <label class="p-sheet__size" title={`${t('contactSheet.thumbSize')}: ${size}px`}>
          <span aria-hidden="true" class="p-sheet__icon p-sheet__icon--small">▪</span>
          <input type="range" min={SIZE_MIN} max={SIZE_MAX} step={SIZE_STEP} value={size}
            onInput={(e) => setSize(Number((e.target as HTMLInputElement).value))} />
          <span aria-hidden="true" class="p-sheet__icon">■</span>
          <span class="p-sheet__size-value">{size}</span>
        </label>
      </div>
      {currentPath && <MetaBar current={currentPath} />}
      <div
        ref={body}
        class="p-sheet__body"
        onScroll={(e) => setScrollTop((e.currentTarget as HTMLElement).scrollTop)}
      >
        {state.paths.length === 0 ? (
          <p class="p-sheet__empty">{t('contactSheet.noImages')}</p>
        ) : shown.length === 0 ? (
          <p class="p-sheet__empty">{t('contactSheet.noFilterResults')}</p>
        ) : (
          <div class="p-sheet__grid" style={{ height: `${rows > 0 ? rows * rowPitch - SHEET_GAP + 2 * SHEET_MARGIN : 0}px` }}>
            {rowElements}
          </div>
        )}
      </div>
      <footer class="p-sheet__status">
        <StatusBar />
      </footer>
    </div>
  );
}

function MetaBar({ current }: { current: string }) {
  const { t } = useTexts();
  const state = mainStore.state.value;
  const targets = cullingTargets(state, current);
  const rating = sharedValue(targets, current, state.metaByPath, 'rating');
  const label = sharedValue(targets, current, state.metaByPath, 'label');
  const labelButton = (value: Label, name: string) => (
    <button
      key={String(value)}
      type="button"
      aria-label={name}
      title={name}
      class={`p-sheet__swatch${label === value ? ' is-active' : ''}${value === null ? ' p-sheet__swatch--none' : ''}`}
      style={value ? { background: LABEL_COLOURS[value] } : undefined}
      onClick={() => void applyLabel(current, value)}
    />
  );
  return (
    <div class="p-sheet__metabar" role="toolbar" aria-label={t('contactSheet.metaBar')}>
      <span class="p-sheet__targets">{t('thumbMenu.target', { count: targets.length })}</span>
      <span class="p-sheet__group">
        <button type="button" class={`c-button p-sheet__rating-none${rating === 0 ? ' is-active' : ''}`}
          onClick={() => void applyRating(current, 0)}>
          {t('contactSheet.ratingNone')}
        </button>
        {[1, 2, 3, 4, 5].map((n) => (
          <button key={n} type="button" aria-label={`★${n}`}
            class={`p-sheet__star${rating !== undefined && rating >= n ? ' is-active' : ''}`}
            onClick={() => void applyRating(current, n)}>
            ★
          </button>
        ))}
      </span>
      <span class="p-sheet__group">
        {labelButton(null, t('filter.none'))}
        {LABELS.map((l) => labelButton(l, t(`color.${l}` as TextKey)))}
      </span>
    </div>
  );
}
