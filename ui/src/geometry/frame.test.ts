import { describe, expect, it } from 'vitest';
import { cellFrame, clampCrop, croppedCell, croppedLayout, fillScale, fitFrame, quarterTurn, turnedImageBox } from './frame';

const close = (a: Record<string, number>, b: Record<string, number>) => {
  for (const k of Object.keys(b)) expect(a[k], k).toBeCloseTo(b[k], 6);
};

describe('quarterTurn', () => {
  it.each([
    [0, 0], [90, 90], [180, 180], [270, 270], [360, 0], [-90, 270], [44, 0], [46, 90], [315, 0], [NaN, 0], [450, 90],
  ])('%s degrees -> %s', (d, q) => expect(quarterTurn(d)).toBe(q));
});

describe('fitFrame', () => {
  it.each([
    // container, image aspect, turn, frame
    ['wide container, 3:2 photo', 1000, 500, 1.5, 0, { width: 750, height: 500, left: 125, top: 0 }],
    ['tall container, 3:2 photo', 600, 800, 1.5, 0, { width: 600, height: 400, left: 0, top: 200 }],
    ['3:2 photo turned 90 in a wide box', 1000, 500, 1.5, 90, { width: 500 / 1.5, height: 500, left: (1000 - 500 / 1.5) / 2, top: 0 }],
    ['turned 270 like 90', 1000, 500, 1.5, 270, { width: 500 / 1.5, height: 500, left: (1000 - 500 / 1.5) / 2, top: 0 }],
    ['180 keeps the shape', 1000, 500, 1.5, 180, { width: 750, height: 500, left: 125, top: 0 }],
    ['exact fit', 300, 200, 1.5, 0, { width: 300, height: 200, left: 0, top: 0 }],
    ['unknown aspect gives nothing', 300, 200, NaN, 0, { width: 0, height: 0, left: 0, top: 0 }],
    ['empty container gives nothing', 0, 200, 1.5, 0, { width: 0, height: 0, left: 0, top: 0 }],
  ])('%s', (_n, cw, ch, a, o, want) => close({ ...fitFrame({ width: cw, height: ch }, a, o) }, want));
});

describe('turnedImageBox', () => {
  it.each([
    [0, { width: 300, height: 200, left: 0, top: 0 }],
    [180, { width: 300, height: 200, left: 0, top: 0 }],
    [90, { width: 200, height: 300, left: 50, top: -50 }],
    [270, { width: 200, height: 300, left: 50, top: -50 }],
  ] as const)('turn %s', (o, want) => close({ ...turnedImageBox({ width: 300, height: 200 }, o) }, want));
});

describe('fillScale', () => {
  const r = (deg: number) => (deg * Math.PI) / 180;
  it.each([
    ['filling off', 10, 1.5, false, 1],
    ['no rotation', 0, 1.5, true, 1],
    ['10 degrees on 3:2', 10, 1.5, true, Math.cos(r(10)) + 1.5 * Math.sin(r(10))],
    ['negative angle the same', -10, 1.5, true, Math.cos(r(10)) + 1.5 * Math.sin(r(10))],
    ['portrait frame uses 1/f', 5, 2 / 3, true, Math.cos(r(5)) + 1.5 * Math.sin(r(5))],
    ['unknown frame counts as square', 45, 0, true, Math.cos(r(45)) + Math.sin(r(45))],
  ])('%s', (_n, deg, f, fill, want) => expect(fillScale(deg, f, fill)).toBeCloseTo(want, 9));
});

describe('clampCrop', () => {
  it.each([
    [{ x: 0.1, y: 0.2, width: 0.5, height: 0.5 }, { x: 0.1, y: 0.2, width: 0.5, height: 0.5 }],
    [{ x: 0.9, y: 0.9, width: 0.5, height: 0.5 }, { x: 0.5, y: 0.5, width: 0.5, height: 0.5 }],
    [{ x: -1, y: 0, width: 2, height: 0 }, { x: 0, y: 0, width: 1, height: 0.0001 }],
  ])('%j', (c, want) => close({ ...clampCrop(c) }, want));
});

describe('croppedLayout', () => {
  it.each([
    [
      'left half of a 2:1 photo in a 1000 x 500 box',
      { width: 1000, height: 500 }, { x: 0, y: 0, width: 0.5, height: 1 }, 2,
      { width: 500, height: 500, left: 250, top: 0 }, { width: 1000, height: 500, left: 0, top: 0 },
    ],
    [
      'centre quarter of a 3:2 photo',
      { width: 900, height: 600 }, { x: 0.25, y: 0.25, width: 0.5, height: 0.5 }, 1.5,
      { width: 900, height: 600, left: 0, top: 0 }, { width: 1800, height: 1200, left: -450, top: -300 },
    ],
    [
      'a crop beyond the edge is clamped first',
      { width: 900, height: 600 }, { x: 0.8, y: 0.8, width: 0.5, height: 0.5 }, 1.5,
      { width: 900, height: 600, left: 0, top: 0 }, { width: 1800, height: 1200, left: -900, top: -600 },
    ],
  ])('%s', (_n, container, crop, aspect, clip, picture) => {
    const l = croppedLayout(container, crop, aspect);
    close({ ...l.clip }, clip);
    close({ ...l.picture }, picture);
  });
});

describe('cellFrame', () => {
  it.each([
    ['landscape', { w: 300, h: 200 }, 0, { width: 120, height: 80, left: 0, top: 20 }],
    ['portrait', { w: 200, h: 300 }, 0, { width: 80, height: 120, left: 20, top: 0 }],
    ['landscape turned 90 becomes portrait', { w: 300, h: 200 }, 90, { width: 80, height: 120, left: 20, top: 0 }],
    ['unknown size fills the cell', null, 0, { width: 120, height: 120, left: 0, top: 0 }],
  ] as const)('%s', (_n, natural, o, want) => close({ ...cellFrame(120, natural, o) }, want));

  it('a cropped cell fits the crop in pixels of the turned photo', () => {
    // 300 x 200 turned 90: shown 200 wide, 300 high; the top half is 200 x 150
    const l = croppedCell(120, { w: 300, h: 200 }, 90, { x: 0, y: 0, width: 1, height: 0.5 });
    close({ ...l.clip }, { width: 120, height: 90, left: 0, top: 15 });
    close({ ...l.picture }, { width: 120, height: 180, left: 0, top: 0 });
  });
});
