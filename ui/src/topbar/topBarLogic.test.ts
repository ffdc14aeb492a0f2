import { beforeEach, describe, expect, it } from 'vitest';
import { loadAll, meta, openListing } from '../test/factories';
import { initialMainState, mainStore } from '../stores/mainStore';
import {
  actionTargets, errorText, groupingOptions, initialConditions, keepListedGroups, nextMinRating, parseMetres,
  parseMinutes, parseSeconds, quarterTurn, rejectedPaths,
} from './topBarLogic';

const A = '/f/a.jpg', B = '/f/b.jpg', C = '/f/c.nef';

describe('quarter turns stay within one turn', () => {
  it.each<[number, -90 | 90, number]>([
    [0, -90, 270], [270, 90, 0], [90, 90, 180], [180, -90, 90], [0, 90, 90],
  ])('%i turned %i gives %i', (from, delta, to) => expect(quarterTurn(from, delta)).toBe(to));
});

describe('grouping condition fields', () => {
  it.each<[(t: string) => number, string, number]>([
    [parseMinutes, '5', 5], [parseMinutes, '-3', 0], [parseMinutes, 'abc', 0], [parseMinutes, '', 0],
    [parseSeconds, '75', 59], [parseSeconds, '-1', 0], [parseSeconds, 'x', 0], [parseSeconds, '30', 30],
    [parseMetres, '0', 1], [parseMetres, 'x', 1], [parseMetres, '-20', 1], [parseMetres, '750', 750],
  ])('%o of %j is %i', (parse, text, n) => expect(parse(text)).toBe(n));
});

describe('grouping options carry only the conditions that are on', () => {
  const entry = { algorithm: 'dHash', hashSize: 8, threshold: 14 };
  it.each([
    [initialConditions(), { ...entry, exifTimeWindowSeconds: 15 }],
    [{ ...initialConditions(), minutes: 2, seconds: 5, placeOn: true }, { ...entry, exifTimeWindowSeconds: 125, exifGpsRadiusMeters: 500 }],
    [{ ...initialConditions(), timeOn: false }, entry],
  ])('%j', (c, want) => expect(groupingOptions(entry, c)).toEqual(want));
});

describe('grouping results keep listed photos in groups of two or more', () => {
  it.each<[string[][], string[], string[][]]>([
    [[[A, B, C]], [A, B, C], [[A, B, C]]],
    [[[A, B], [C, '/gone.jpg']], [A, B, C], [[A, B]]],
    [[['/x.jpg', '/y.jpg']], [A], []],
  ])('%j within %j', (groups, listed, want) => expect(keepListedGroups(groups, listed)).toEqual(want));
});

it.each([[0, 3, 3], [3, 3, 0], [3, 5, 5], [5, 1, 1]])('min rating %i, star %i pressed gives %i', (cur, star, want) =>
  expect(nextMinRating(cur, star)).toBe(want),
);

it.each<[unknown, string]>([[new Error('boom'), 'boom'], ['text', 'text'], [{ code: 2 }, '{"code":2}']])(
  'error text of %o',
  (e, want) => expect(errorText(e)).toBe(want),
);

describe('targets of the bar', () => {
  beforeEach(() => {
    localStorage.clear();
    mainStore.reset();
  });
  it('are the checked photos in checking order, else the current photo', () => {
    const s = initialMainState();
    expect(actionTargets(s)).toEqual([]);
    expect(actionTargets({ ...s, paths: [A, B, C], currentIndex: 1 })).toEqual([B]);
    expect(actionTargets({ ...s, paths: [A, B, C], currentIndex: 1, checkedPaths: new Set([C, A]) })).toEqual([C, A]);
  });
  it('rejected photos follow the listing order', () => {
    const s = initialMainState();
    const metaByPath = { [A]: meta({ selectionStatus: 'rejected' }), [B]: meta(), [C]: meta({ selectionStatus: 'rejected' }) };
    expect(rejectedPaths({ ...s, paths: [C, B, A], metaByPath })).toEqual([C, A]);
  });
});

describe('an overwritten photo', () => {
  beforeEach(() => {
    localStorage.clear();
    mainStore.reset();
    openListing([A, B], loadAll([A, B]));
  });
  it('loses its development, geometry and undo entries, and other photos keep theirs', () => {
    mainStore.setDevelop(A, { exposure: 1 });
    mainStore.setTransform(A, { rotation: 3 });
    mainStore.setDevelop(B, { exposure: 0.5 });
    mainStore.settleOverwritten(A);
    const s = mainStore.peek();
    expect(s.metaByPath[A].develop.exposure).toBe(0);
    expect(s.metaByPath[A].transform.rotation).toBe(0);
    expect(s.undoStack.flat().map((e) => e.path)).toEqual([B]);
    mainStore.undo();
    expect(mainStore.peek().metaByPath[A].develop.exposure).toBe(0);
    expect(mainStore.peek().metaByPath[B].develop.exposure).toBe(0);
  });
});
