// The pane layout of the main window: widths of the side panes, height of
// the filmstrip pane, section orders and heights. One copy per page, read
// once from local storage and written back on every change.
import { signal } from '@preact/signals';

export const PANE_LAYOUT_KEY = 'lc-pane-layout-v1';

export type PaneSide = 'left' | 'right';

export interface PaneLayout {
  leftOrder: string[];
  rightOrder: string[];
  leftSizes: Record<string, number>;
  rightSizes: Record<string, number>;
  filmstripThumbSize: number;
  leftPaneSize: number;
  rightPaneSize: number;
  bottomPaneSize: number;
}

export const paneLayoutDefaults = (): PaneLayout => ({
  leftOrder: ['favorites', 'folders', 'recents'],
  rightOrder: ['histogram', 'develop', 'transform', 'metadata', 'exif'],
  leftSizes: {},
  rightSizes: {},
  filmstripThumbSize: 120,
  leftPaneSize: 240,
  rightPaneSize: 300,
  bottomPaneSize: 184,
});

const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isOrder = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === 'string');
function sizes(v: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  if (v && typeof v === 'object' && !Array.isArray(v)) {
    for (const [k, n] of Object.entries(v)) if (isNum(n)) out[k] = n;
  }
  return out;
}

// The stored fields over the defaults; anything unreadable keeps its default.
export function parsePaneLayout(text: string | null): PaneLayout {
  const d = paneLayoutDefaults();
  if (!text) return d;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return d;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return d;
  const s = v as Record<string, unknown>;
  return {
    leftOrder: isOrder(s.leftOrder) ? s.leftOrder : d.leftOrder,
    rightOrder: isOrder(s.rightOrder) ? s.rightOrder : d.rightOrder,
    leftSizes: { ...d.leftSizes, ...sizes(s.leftSizes) },
    rightSizes: { ...d.rightSizes, ...sizes(s.rightSizes) },
    filmstripThumbSize: isNum(s.filmstripThumbSize) ? s.filmstripThumbSize : d.filmstripThumbSize,
    leftPaneSize: isNum(s.leftPaneSize) ? s.leftPaneSize : d.leftPaneSize,
    rightPaneSize: isNum(s.rightPaneSize) ? s.rightPaneSize : d.rightPaneSize,
    bottomPaneSize: isNum(s.bottomPaneSize) ? s.bottomPaneSize : d.bottomPaneSize,
  };
}

function readStored(): string | null {
  try {
    return localStorage.getItem(PANE_LAYOUT_KEY);
  } catch {
    return null;
  }
}

export const paneLayoutSignal = signal<PaneLayout>(parsePaneLayout(readStored()));

function commit(next: PaneLayout) {
  paneLayoutSignal.value = next;
  try {
    localStorage.setItem(PANE_LAYOUT_KEY, JSON.stringify(next));
  } catch {
    // a full or refused storage keeps the layout for this page only
  }
}

const orderKey = (side: PaneSide) => (side === 'left' ? 'leftOrder' : 'rightOrder');
const sizesKey = (side: PaneSide) => (side === 'left' ? 'leftSizes' : 'rightSizes');
const sameList = (a: string[], b: string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

export const paneLayout = {
  get value(): PaneLayout {
    return paneLayoutSignal.value;
  },
  setSize(side: PaneSide, id: string, height: number) {
    const l = paneLayoutSignal.value;
    commit({ ...l, [sizesKey(side)]: { ...l[sizesKey(side)], [id]: height } });
  },
  ensureItems(side: PaneSide, ids: string[]) {
    const l = paneLayoutSignal.value;
    const stored = l[orderKey(side)];
    const next = [...stored.filter((x) => ids.includes(x)), ...ids.filter((x) => !stored.includes(x))];
    if (!sameList(next, stored)) commit({ ...l, [orderKey(side)]: next });
  },
  reorder(side: PaneSide, dragged: string, target: string, position: 'before' | 'after') {
    const l = paneLayoutSignal.value;
    const order = l[orderKey(side)];
    if (dragged === target || !order.includes(dragged) || !order.includes(target)) return;
    const rest = order.filter((x) => x !== dragged);
    const at = rest.indexOf(target) + (position === 'after' ? 1 : 0);
    rest.splice(at, 0, dragged);
    commit({ ...l, [orderKey(side)]: rest });
  },
  setFilmstripThumbSize(size: number) {
    const l = paneLayoutSignal.value;
    commit({ ...l, filmstripThumbSize: size, bottomPaneSize: Math.max(l.bottomPaneSize, size + 50) });
  },
  setPaneSize(which: 'left' | 'right' | 'bottom', size: number) {
    const l = paneLayoutSignal.value;
    if (which === 'bottom') {
      commit({ ...l, bottomPaneSize: Math.max(Math.max(l.filmstripThumbSize + 50, 80), Math.min(800, size)) });
    } else {
      const w = Math.max(120, Math.min(1200, size));
      commit({ ...l, [which === 'left' ? 'leftPaneSize' : 'rightPaneSize']: w });
    }
  },
  // tests start from a given stored text
  reload() {
    paneLayoutSignal.value = parsePaneLayout(readStored());
  },
};
