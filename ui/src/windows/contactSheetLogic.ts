// The contact sheet's rules apart from its view: the grid's geometry, arrow
// keys in two directions, click selection, its key map and the lit buttons.
import { matchesBinding, type BindingMap, type KeyState } from '../keymap/keyMap';
import type { Label, PhotoMeta } from '../stores/photoMeta';

export const SHEET_GAP = 4;
export const SHEET_MARGIN = 12;
export const SIZE_MIN = 80;
export const SIZE_MAX = 320;
export const SIZE_STEP = 8;

export function sheetColumns(width: number, size: number): number {
  return Math.max(1, Math.floor((width - 2 * SHEET_MARGIN + SHEET_GAP) / (size + SHEET_GAP)));
}

// The cells grow so that the columns fill the width exactly.
export function cellSide(width: number, columns: number, size: number): number {
  if (width <= 0) return size;
  return (width - 2 * SHEET_MARGIN - SHEET_GAP * (columns - 1)) / columns;
}

export type ArrowKey = 'ArrowUp' | 'ArrowDown' | 'ArrowLeft' | 'ArrowRight';

export function gridNeighbour(index: number, count: number, columns: number, key: ArrowKey): number {
  if (count === 0) return -1;
  if (index < 0) return 0;
  switch (key) {
    case 'ArrowUp':
      return index < columns ? index : index - columns;
    case 'ArrowDown':
      return Math.floor(index / columns) >= Math.floor((count - 1) / columns) ? index : Math.min(count - 1, index + columns);
    case 'ArrowLeft':
      return Math.max(0, index - 1);
    case 'ArrowRight':
      return Math.min(count - 1, index + 1);
  }
}

export type ClickEffect =
  | { kind: 'range'; from: number; to: number; add: boolean }
  | { kind: 'toggle'; index: number }
  | { kind: 'current'; index: number };

export function clickEffect(anchor: number | null, p: number, shift: boolean, modifier: boolean): ClickEffect {
  if (shift && anchor !== null) return { kind: 'range', from: Math.min(anchor, p), to: Math.max(anchor, p), add: modifier };
  if (modifier) return { kind: 'toggle', index: p };
  return { kind: 'current', index: p };
}

export type SheetKey =
  | { kind: 'undo' } | { kind: 'redo' } | { kind: 'clearChecked' }
  | { kind: 'arrow'; key: ArrowKey }
  | { kind: 'selection'; status: 'picked' | 'rejected' | 'none' }
  | { kind: 'rating'; value: number }
  | { kind: 'label'; label: Label }
  // a held key's repeat of an action that acts once per press: handled, ignored
  | { kind: 'repeat' };

const LABEL_KEYS: Label[] = [null, 'red', 'yellow', 'green', 'blue', 'purple'];
const ARROWS = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']);

export interface SheetKeyEvent extends KeyState {
  key: string;
  repeat?: boolean;
}

// What a key does on the sheet; null leaves the key alone. The digits are
// fixed here and do not follow the user's bindings. A held key repeats only
// the arrows: its repeats of a mark, rating, label or undo are swallowed.
export function sheetKey(e: SheetKeyEvent, bindings: BindingMap, isMac: boolean, hasCurrent: boolean): SheetKey | null {
  const action = sheetAction(e, bindings, isMac, hasCurrent);
  if (action && e.repeat && action.kind !== 'arrow') return { kind: 'repeat' };
  return action;
}

function sheetAction(e: SheetKeyEvent, bindings: BindingMap, isMac: boolean, hasCurrent: boolean): SheetKey | null {
  const mod = isMac ? e.metaKey : e.ctrlKey;
  if (mod && e.code === 'KeyZ') return e.shiftKey ? { kind: 'redo' } : { kind: 'undo' };
  if (e.ctrlKey && e.code === 'KeyY') return { kind: 'redo' };
  if (e.key === 'Escape') return { kind: 'clearChecked' };
  if (ARROWS.has(e.key)) return { kind: 'arrow', key: e.key as ArrowKey };
  if (!hasCurrent) return null;
  if (matchesBinding(e, bindings['selection.picked'])) return { kind: 'selection', status: 'picked' };
  if (matchesBinding(e, bindings['selection.rejected'])) return { kind: 'selection', status: 'rejected' };
  if (matchesBinding(e, bindings['selection.reset'])) return { kind: 'selection', status: 'none' };
  if (mod || e.altKey || e.shiftKey) return null;
  let m = /^Digit([0-5])$/.exec(e.code);
  if (m) return { kind: 'rating', value: Number(m[1]) };
  m = /^Numpad([0-5])$/.exec(e.code);
  if (m) return { kind: 'label', label: LABEL_KEYS[Number(m[1])] };
  return null;
}

// The lit value: the current photo's when every target shares it, else none.
export function sharedValue<K extends 'rating' | 'label'>(
  targets: readonly string[], current: string, metaByPath: Readonly<Record<string, PhotoMeta>>, field: K,
): PhotoMeta[K] | undefined {
  const value = metaByPath[current]?.[field] ?? (field === 'rating' ? 0 : null);
  const same = targets.every((p) => (metaByPath[p]?.[field] ?? (field === 'rating' ? 0 : null)) === value);
  return same ? (value as PhotoMeta[K]) : undefined;
}
