// The pane layout of the main window: widths of the side panes, height of
// the filmstrip pane, section orders and heights. One copy per page, read
// once from local storage and written back on every change.
import { signal } from '@preact/signals';
import { readPaneLayout, writePaneLayout, type PaneLayout } from '../settings/storage';

export type PaneSide = 'left' | 'right';
export type { PaneLayout };

export const paneLayoutSignal = signal<PaneLayout>(readPaneLayout());

function commit(next: PaneLayout) {
  paneLayoutSignal.value = next;
  writePaneLayout(next);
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
    paneLayoutSignal.value = readPaneLayout();
  },
};
