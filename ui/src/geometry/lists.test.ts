import { describe, expect, it } from 'vitest';
import { gridColumns, scrollForThumbDrag, scrollForTrackPress, scrollbarThumb } from './lists';

describe('grid columns', () => {
  it.each([
    [500, 160, 2, 236],
    [1000, 160, 5, (1000 - 24 - 16) / 5],
    [100, 160, 1, 76],
    [0, 160, 1, 160],
  ])('width %s thumbnails %s -> %s columns of %s px', (w, t, cols, cell) => {
    const g = gridColumns(w, t);
    expect(g.columns).toBe(cols);
    expect(g.cellSize).toBeCloseTo(cell, 9);
  });
});

describe('filmstrip scrollbar', () => {
  it.each([
    ['everything fits: dimmed', 500, 800, 800, 0, { active: false, width: 0, offset: 0 }],
    ['half visible at the start', 1600, 800, 800, 0, { active: true, width: 400, offset: 0 }],
    ['half visible at the end', 1600, 800, 800, 800, { active: true, width: 400, offset: 400 }],
    ['a long strip keeps a 28 px thumb', 100000, 800, 800, 0, { active: true, width: 28, offset: 0 }],
  ])('%s', (_n, total, visible, track, scroll, want) => expect(scrollbarThumb(total, visible, track, scroll)).toEqual(want));

  it('dragging the thumb over the whole room scrolls to the end', () => {
    expect(scrollForThumbDrag(0, 400, 1600, 800, 800, 400)).toBe(800);
    expect(scrollForThumbDrag(0, -50, 1600, 800, 800, 400)).toBe(0);
  });

  it('pressing the track centres the thumb at the pointer', () => {
    expect(scrollForTrackPress(400, 1600, 800, 800, 400)).toBe(400);
    expect(scrollForTrackPress(0, 1600, 800, 800, 400)).toBe(0);
    expect(scrollForTrackPress(800, 1600, 800, 800, 400)).toBe(800);
  });
});
