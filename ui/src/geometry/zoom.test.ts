import { describe, expect, it } from 'vitest';
import { actualPixelsZoom, anchoredPan, clampZoom, limitPan, panLimit, zoomPercent } from './zoom';

describe('zoom limits', () => {
  it.each([[0.5, 1], [1, 1], [3.3, 3.3], [9, 8], [NaN, 1]])('clampZoom(%s) = %s', (z, want) => expect(clampZoom(z)).toBe(want));
});

describe('pan limits', () => {
  const frame = { width: 600, height: 400 };
  const container = { width: 800, height: 500 };
  it.each([
    ['zoom 1 allows no pan', 1, { x: 0, y: 0 }],
    ['zoom 2', 2, { x: 200, y: 150 }],
    ['zoom 1.2: the frame is still narrower than the box', 1.2, { x: 0, y: 0 }],
    ['zoom 1.5: height overflows only', 1.5, { x: 50, y: 50 }],
  ])('%s', (_n, z, want) => expect(panLimit(frame, container, z)).toEqual(want));

  it.each([
    [{ x: 500, y: -500 }, 2, { x: 200, y: -150 }],
    [{ x: 10, y: 10 }, 1, { x: 0, y: 0 }],
    [{ x: -30, y: 20 }, 2, { x: -30, y: 20 }],
  ])('limitPan(%j) at %s', (pan, z, want) => expect(limitPan(pan, frame, container, z)).toEqual(want));
});

describe('anchored zoom', () => {
  it.each([
    ['no anchor keeps the pan', { x: 10, y: 5 }, null, 1, 2, { x: 10, y: 5 }],
    ['zooming in about a point doubles its distance', { x: 0, y: 0 }, { x: 100, y: 50 }, 1, 2, { x: -100, y: -50 }],
    ['zooming out halves it', { x: -100, y: -50 }, { x: 100, y: 50 }, 2, 1, { x: 0, y: 0 }],
  ])('%s', (_n, pan, anchor, from, to, want) => expect(anchoredPan(pan, anchor, from, to)).toEqual(want));
});

describe('100 % and the zoom label', () => {
  it.each([
    [6000, 1000, 6],
    [20000, 1000, 8],
    [500, 1000, 1],
    [undefined, 1000, 2],
  ])('natural %s on a %s frame -> %s', (n, f, want) => expect(actualPixelsZoom(n, f)).toBe(want));

  it.each([
    [6, 1000, 6000, 100],
    [2, 1000, 6000, 33],
    [2, 1000, undefined, 200],
  ])('zoom %s frame %s natural %s -> %s %%', (z, f, n, want) => expect(zoomPercent(z, f, n)).toBe(want));
});
