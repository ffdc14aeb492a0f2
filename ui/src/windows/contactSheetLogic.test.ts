import { describe, expect, it } from 'vitest';
import { defaultBindings } from '../keymap/keyMap';
import { defaultPhotoMeta } from '../stores/photoMeta';
import { cellSide, clickEffect, gridNeighbour, sharedValue, sheetColumns, sheetKey } from './contactSheetLogic';

describe('grid geometry', () => {
  it.each([
    [0, 160, 1], [184, 160, 1], [347, 160, 1], [348, 160, 2], [512, 160, 3], [1200, 160, 7], [1200, 80, 14],
  ])('width %i at size %i has %i columns', (w, s, c) => expect(sheetColumns(w, s)).toBe(c));
  it('widening adds a column once another 164 px fit, the cells stretch between', () => {
    expect(sheetColumns(511, 160)).toBe(2);
    expect(cellSide(511, 2, 160)).toBeCloseTo(241.5);
    expect(sheetColumns(512, 160)).toBe(3);
    expect(cellSide(512, 3, 160)).toBeCloseTo(160);
    expect(cellSide(0, 1, 160)).toBe(160);
  });
});

describe('gridNeighbour', () => {
  it.each([
    [9, 10, 4, 'ArrowDown', 9], [5, 10, 4, 'ArrowDown', 9], [6, 10, 4, 'ArrowDown', 9], [1, 10, 4, 'ArrowDown', 5],
    [2, 10, 4, 'ArrowUp', 2], [6, 10, 4, 'ArrowUp', 2], [0, 10, 4, 'ArrowLeft', 0], [9, 10, 4, 'ArrowRight', 9],
    [4, 10, 4, 'ArrowLeft', 3], [-1, 10, 4, 'ArrowUp', 0], [-1, 10, 4, 'ArrowRight', 0], [0, 0, 4, 'ArrowDown', -1],
  ] as const)('%i of %i in %i columns, %s → %i', (i, n, c, k, out) => expect(gridNeighbour(i, n, c, k)).toBe(out));
});

describe('clickEffect', () => {
  it.each([
    [3, 7, true, false, { kind: 'range', from: 3, to: 7, add: false }],
    [7, 3, true, true, { kind: 'range', from: 3, to: 7, add: true }],
    [null, 4, true, false, { kind: 'current', index: 4 }],
    [null, 4, true, true, { kind: 'toggle', index: 4 }],
    [2, 4, false, true, { kind: 'toggle', index: 4 }],
    [2, 4, false, false, { kind: 'current', index: 4 }],
  ] as const)('anchor %s, click %i, shift %s, modifier %s', (a, p, s, m, out) => expect(clickEffect(a, p, s, m)).toEqual(out));
});

describe('sheetKey', () => {
  const ev = (code: string, key: string, mods: Partial<Record<'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey', boolean>> = {}) => ({
    code, key, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods,
  });
  const bindings = { ...defaultBindings(), 'rating.1': { code: 'KeyT' } };
  it.each([
    ['Ctrl+Z undoes', ev('KeyZ', 'z', { ctrlKey: true }), { kind: 'undo' }],
    ['Ctrl+Shift+Z redoes', ev('KeyZ', 'Z', { ctrlKey: true, shiftKey: true }), { kind: 'redo' }],
    ['Ctrl+Y redoes', ev('KeyY', 'y', { ctrlKey: true }), { kind: 'redo' }],
    ['Escape clears', ev('Escape', 'Escape'), { kind: 'clearChecked' }],
    ['arrows move', ev('ArrowDown', 'ArrowDown'), { kind: 'arrow', key: 'ArrowDown' }],
    ['Z picks by binding', ev('KeyZ', 'z'), { kind: 'selection', status: 'picked' }],
    ['X resets', ev('KeyX', 'x'), { kind: 'selection', status: 'none' }],
    ['digit 1 rates 1 though rebound', ev('Digit1', '1'), { kind: 'rating', value: 1 }],
    ['T is not a rating here', ev('KeyT', 't'), null],
    ['Shift+3 does nothing', ev('Digit3', '#', { shiftKey: true }), null],
    ['keypad 0 clears the label', ev('Numpad0', '0'), { kind: 'label', label: null }],
    ['keypad 5 is purple', ev('Numpad5', '5'), { kind: 'label', label: 'purple' }],
    ['digit 6 does nothing', ev('Digit6', '6'), null],
  ])('%s', (_, e, out) => expect(sheetKey(e, bindings, false, true)).toEqual(out));
  it.each([
    ['a held Z', ev('KeyZ', 'z'), { kind: 'repeat' }],
    ['a held digit', ev('Digit3', '3'), { kind: 'repeat' }],
    ['a held keypad digit', ev('Numpad2', '2'), { kind: 'repeat' }],
    ['a held Ctrl+Z', ev('KeyZ', 'z', { ctrlKey: true }), { kind: 'repeat' }],
    ['a held arrow keeps stepping', ev('ArrowRight', 'ArrowRight'), { kind: 'arrow', key: 'ArrowRight' }],
  ])('repeats: %s', (_, e, out) => expect(sheetKey({ ...e, repeat: true }, bindings, false, true)).toEqual(out));
  it('without a current photo only the fixed keys act', () => {
    expect(sheetKey(ev('Digit1', '1'), bindings, false, false)).toBeNull();
    expect(sheetKey(ev('Escape', 'Escape'), bindings, false, false)).toEqual({ kind: 'clearChecked' });
  });
  it('Cmd is the modifier on a Mac', () => {
    expect(sheetKey(ev('KeyZ', 'z', { metaKey: true }), bindings, true, true)).toEqual({ kind: 'undo' });
    expect(sheetKey(ev('KeyZ', 'z', { ctrlKey: true }), bindings, true, true)).toBeNull();
  });
});

describe('sharedValue', () => {
  const m = (rating: number, label: null | 'red' = null) => ({ ...defaultPhotoMeta(), rating, label });
  const metas = { a: m(3), b: m(4), c: m(3, 'red'), d: m(3) };
  it.each([
    [['a', 'b'], 'a', 'rating', undefined],
    [['a', 'd'], 'a', 'rating', 3],
    [['a', 'c'], 'a', 'label', undefined],
    [['a', 'd'], 'a', 'label', null],
    [['x'], 'x', 'rating', 0],
  ] as const)('%j around %s, %s', (targets, current, field, out) =>
    expect(sharedValue(targets, current, metas, field)).toBe(out));
});
