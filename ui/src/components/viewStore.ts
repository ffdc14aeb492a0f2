// Per-page view state of the main window: grid or preview, and the photo
// drag from the grid onto a folder of the explorer.
import { signal } from '@preact/signals';

export interface PhotoDrag {
  paths: string[];
  x: number;
  y: number;
}

export interface ViewState {
  gridView: boolean;
  drag: PhotoDrag | null;
  hoverDir: string | null;
  pendingMove: { paths: string[]; dest: string } | null;
}

const state = signal<ViewState>({ gridView: false, drag: null, hoverDir: null, pendingMove: null });

function update(change: Partial<ViewState>) {
  const s = state.peek();
  if ((Object.keys(change) as (keyof ViewState)[]).every((k) => Object.is(s[k], change[k]))) return;
  state.value = { ...s, ...change };
}

export const viewStore = {
  state,
  get value(): ViewState {
    return state.value;
  },
  toggleGridView: () => update({ gridView: !state.peek().gridView }),
  setGridView: (on: boolean) => update({ gridView: on }),
  setDrag: (drag: PhotoDrag | null) => update({ drag }),
  setHoverDir: (hoverDir: string | null) => update({ hoverDir }),
  setPendingMove: (pendingMove: { paths: string[]; dest: string } | null) => update({ pendingMove }),
};
