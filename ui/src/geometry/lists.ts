// Sizes of the filmstrip and the main grid, and the filmstrip's scrollbar.

export const GRID_PADDING = 12;
export const GRID_GAP = 4;

// Columns and cell size of the main grid for a scroll area `width` wide.
export function gridColumns(width: number, thumbSize: number): { columns: number; cellSize: number } {
  if (!(width > 0)) return { columns: 1, cellSize: thumbSize };
  const columns = Math.max(1, Math.floor((width - 2 * GRID_PADDING + GRID_GAP) / (thumbSize + GRID_GAP)));
  const cellSize = (width - 2 * GRID_PADDING - GRID_GAP * (columns - 1)) / columns;
  return { columns, cellSize };
}

export interface ScrollbarThumb {
  // false when everything fits: the track is dimmed and ignores the pointer
  active: boolean;
  width: number;
  offset: number;
}

export function scrollbarThumb(total: number, visible: number, track: number, scrollLeft: number): ScrollbarThumb {
  if (!(total > visible) || visible <= 0 || total <= 0 || track <= 0) return { active: false, width: 0, offset: 0 };
  const width = Math.max(28, Math.min(track, (visible / total) * track));
  const room = track - width;
  const offset = room > 0 ? Math.min(room, Math.max(0, (scrollLeft / (total - visible)) * room)) : 0;
  return { active: true, width, offset };
}

// The scroll position after dragging the thumb by `dx` pixels.
export function scrollForThumbDrag(startScroll: number, dx: number, total: number, visible: number, track: number, thumb: number): number {
  const room = track - thumb;
  const max = Math.max(0, total - visible);
  if (room <= 0) return Math.min(max, Math.max(0, startScroll));
  return Math.min(max, Math.max(0, startScroll + (dx / room) * max));
}

// The scroll position after pressing the track at `x`: the thumb centres there.
export function scrollForTrackPress(x: number, total: number, visible: number, track: number, thumb: number): number {
  const room = track - thumb;
  const max = Math.max(0, total - visible);
  if (room <= 0) return 0;
  const f = Math.min(1, Math.max(0, (x - thumb / 2) / room));
  return f * max;
}
