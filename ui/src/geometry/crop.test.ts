import { describe, expect, it } from 'vitest';
import { CROP_PRESETS, MIN_CROP, centredCrop, dragCrop, fitCropToRatio, handlePosition, presetRatio } from './crop';
import type { CropRect } from '../api/types';

const close = (a: CropRect, b: CropRect) => {
  for (const k of ['x', 'y', 'width', 'height'] as const) expect(a[k], k).toBeCloseTo(b[k], 9);
};
const inside = (c: CropRect) => {
  expect(c.x).toBeGreaterThanOrEqual(-1e-12);
  expect(c.y).toBeGreaterThanOrEqual(-1e-12);
  expect(c.x + c.width).toBeLessThanOrEqual(1 + 1e-12);
  expect(c.y + c.height).toBeLessThanOrEqual(1 + 1e-12);
};

describe('presets', () => {
  it('lists the twelve presets in order', () => {
    expect(CROP_PRESETS.map((p) => p.key)).toEqual(['free', 'original', '1:1', '4:3', '3:2', '16:9', '16:10', '5:4', '7:5', '3:4', '2:3', '9:16']);
  });

  it.each([
    ['free', 1.5, null],
    ['original', 1.5, 1],
    ['original', null, null],
    ['1:1', 0, null],
    ['nope', 1.5, null],
    ['1:1', 1.5, 1 / 1.5],
    ['4:3', 1.5, 4 / 3 / 1.5],
    ['3:2', 1.5, 1],
    ['16:9', 1.5, 16 / 9 / 1.5],
    ['16:10', 1.5, 1.6 / 1.5],
    ['5:4', 1.5, 1.25 / 1.5],
    ['7:5', 1.5, 1.4 / 1.5],
    ['3:4', 1.5, 0.75 / 1.5],
    ['2:3', 1.5, 2 / 3 / 1.5],
    ['9:16', 1.5, 9 / 16 / 1.5],
    ['1:1', 2 / 3, 1.5],
  ])('presetRatio(%s, %s)', (key, a, want) => {
    const r = presetRatio(key, a);
    if (want === null) expect(r).toBeNull();
    else expect(r).toBeCloseTo(want, 12);
  });

  it.each([
    ['1:1 on a 3:2 landscape', 1 / 1.5, { x: 1 / 6, y: 0, width: 2 / 3, height: 1 }],
    ['1:1 on the same photo turned 90', 1.5, { x: 0, y: 1 / 6, width: 1, height: 2 / 3 }],
    ['ratio 1', 1, { x: 0, y: 0, width: 1, height: 1 }],
  ])('centredCrop: %s', (_n, r, want) => close(centredCrop(r), want));

  it.each([
    ['16:9 keeps the width about the centre', { x: 0.2, y: 0.2, width: 0.6, height: 0.6 }, 16 / 9 / 1.5,
      { x: 0.2, y: 0.5 - 0.6 / (16 / 9 / 1.5) / 2, width: 0.6, height: 0.6 / (16 / 9 / 1.5) }],
    ['too high: height 1, width follows', { x: 0.1, y: 0.1, width: 0.8, height: 0.5 }, 0.5,
      { x: 0.5 - 0.25, y: 0, width: 0.5, height: 1 }],
    ['too wide after the height: width 1', { x: 0, y: 0, width: 1, height: 1 }, 1.5, { x: 0, y: (1 - 1 / 1.5) / 2, width: 1, height: 1 / 1.5 }],
    ['kept inside at an edge', { x: 0.7, y: 0.85, width: 0.3, height: 0.1 }, 1, { x: 0.7, y: 0.7, width: 0.3, height: 0.3 }],
  ])('fitCropToRatio: %s', (_n, crop, r, want) => {
    const got = fitCropToRatio(crop, r);
    close(got, want);
    inside(got);
  });
});

describe('dragging the crop', () => {
  const start = { x: 0.2, y: 0.2, width: 0.4, height: 0.4 };
  it.each([
    ['move', 'move', 0.1, 0.1, { x: 0.3, y: 0.3, width: 0.4, height: 0.4 }],
    ['move stops at the right and bottom edges', 'move', 0.9, 0.9, { x: 0.6, y: 0.6, width: 0.4, height: 0.4 }],
    ['move stops at the left and top edges', 'move', -0.9, -0.9, { x: 0, y: 0, width: 0.4, height: 0.4 }],
    ['tl free', 'tl', -0.1, -0.05, { x: 0.1, y: 0.15, width: 0.5, height: 0.45 }],
    ['tl beyond the far corner stops at the minimum', 'tl', 0.9, 0.9, { x: 0.6 - MIN_CROP, y: 0.6 - MIN_CROP, width: MIN_CROP, height: MIN_CROP }],
    ['tc free', 'tc', 0.3, -0.1, { x: 0.2, y: 0.1, width: 0.4, height: 0.5 }],
    ['tr free', 'tr', 0.1, 0.1, { x: 0.2, y: 0.3, width: 0.5, height: 0.3 }],
    ['ml free', 'ml', -0.5, 0.3, { x: 0, y: 0.2, width: 0.6, height: 0.4 }],
    ['mr free to the edge', 'mr', 0.9, 0, { x: 0.2, y: 0.2, width: 0.8, height: 0.4 }],
    ['mr inward stops at the minimum', 'mr', -0.9, 0, { x: 0.2, y: 0.2, width: MIN_CROP, height: 0.4 }],
    ['bl free', 'bl', 0.1, 0.1, { x: 0.3, y: 0.2, width: 0.3, height: 0.5 }],
    ['bc inward stops at the minimum', 'bc', 0, -0.9, { x: 0.2, y: 0.2, width: 0.4, height: MIN_CROP }],
    ['br free', 'br', 0.1, 0.2, { x: 0.2, y: 0.2, width: 0.5, height: 0.6 }],
  ] as const)('%s', (_n, handle, dx, dy, want) => {
    const got = dragCrop(handle, start, dx, dy, null);
    close(got, want);
    inside(got);
  });

  it.each(['tl', 'tc', 'tr', 'ml', 'mr', 'bl', 'bc', 'br'] as const)('%s with ratio 1 keeps the shape and stays inside', (h) => {
    for (const [dx, dy] of [[0.5, 0.5], [-0.5, -0.5], [0.5, -0.5], [-0.5, 0.5], [0.05, 0.02], [-1, 0], [0, 1]]) {
      const got = dragCrop(h, start, dx, dy, 1);
      expect(got.width / got.height).toBeCloseTo(1, 9);
      inside(got);
      expect(got.width).toBeGreaterThanOrEqual(MIN_CROP);
    }
  });

  it('br of a square crop dragged out at the right edge stays square and inside', () => {
    const got = dragCrop('br', { x: 0.5, y: 0.1, width: 0.5, height: 0.5 }, 0.3, 0.3, 1);
    close(got, { x: 0.5, y: 0.1, width: 0.5, height: 0.5 });
  });

  it.each([
    ['tl keeps the bottom-right corner', 'tl', (c: CropRect) => [c.x + c.width, c.y + c.height], [0.6, 0.6]],
    ['tr keeps the bottom-left corner', 'tr', (c: CropRect) => [c.x, c.y + c.height], [0.2, 0.6]],
    ['bl keeps the top-right corner', 'bl', (c: CropRect) => [c.x + c.width, c.y], [0.6, 0.2]],
    ['br keeps the top-left corner', 'br', (c: CropRect) => [c.x, c.y], [0.2, 0.2]],
    ['tc keeps the bottom edge and the centre', 'tc', (c: CropRect) => [c.x + c.width / 2, c.y + c.height], [0.4, 0.6]],
    ['bc keeps the top edge and the centre', 'bc', (c: CropRect) => [c.x + c.width / 2, c.y], [0.4, 0.2]],
    ['ml keeps the right edge and the middle', 'ml', (c: CropRect) => [c.x + c.width, c.y + c.height / 2], [0.6, 0.4]],
    ['mr keeps the left edge and the middle', 'mr', (c: CropRect) => [c.x, c.y + c.height / 2], [0.2, 0.4]],
  ] as const)('with a ratio, %s', (_n, h, anchor, want) => {
    const got = dragCrop(h, start, -0.05, -0.03, 1.5);
    const [ax, ay] = anchor(got);
    expect(ax).toBeCloseTo(want[0], 9);
    expect(ay).toBeCloseTo(want[1], 9);
    expect(got.width / got.height).toBeCloseTo(1.5, 9);
  });

  it('never produces a crop below the minimum, whatever the ratio', () => {
    for (const r of [null, 0.01, 1, 100]) {
      for (const h of ['tl', 'tc', 'tr', 'ml', 'mr', 'bl', 'bc', 'br'] as const) {
        const got = dragCrop(h, start, (h.includes('l') ? 1 : -1), (h.startsWith('t') ? 1 : -1), r);
        expect(got.width).toBeGreaterThanOrEqual(MIN_CROP);
        expect(got.height).toBeGreaterThanOrEqual(MIN_CROP);
      }
    }
  });

  it.each([
    ['tl', { x: 0.2, y: 0.2 }], ['tc', { x: 0.4, y: 0.2 }], ['tr', { x: 0.6, y: 0.2 }], ['ml', { x: 0.2, y: 0.4 }],
    ['mr', { x: 0.6, y: 0.4 }], ['bl', { x: 0.2, y: 0.6 }], ['bc', { x: 0.4, y: 0.6 }], ['br', { x: 0.6, y: 0.6 }],
  ] as const)('handle %s sits at %j', (h, want) => {
    const p = handlePosition(h, start);
    expect(p.x).toBeCloseTo(want.x, 12);
    expect(p.y).toBeCloseTo(want.y, 12);
  });
});
