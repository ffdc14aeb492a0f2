import { beforeEach, describe, expect, it } from 'vitest';
import { loadAll, meta, openListing } from '../test/factories';
import { mainStore, visiblePaths, UNDO_LIMIT } from './mainStore';
import { developDefaults, nikonDefaults } from './photoMeta';

const A = '/f/a.jpg', B = '/f/b.jpg', C = '/f/c.jpg', D = '/f/d.jpg';

beforeEach(() => {
  localStorage.clear();
  mainStore.reset();
});

describe('actions that change nothing keep the state object', () => {
  it.each<[string, () => void]>([
    ['setCurrentIndex to the current index', () => mainStore.setCurrentIndex(0)],
    ['setSort to the current sort', () => mainStore.setSort('takenAt', 'asc')],
    ['clearChecked with nothing checked', () => mainStore.clearChecked()],
    ['replaceCheckedRange with the same set', () => mainStore.replaceCheckedRange([])],
    ['hydrateMeta of a loaded photo', () => mainStore.hydrateMeta(A, meta({ rating: 4 }))],
    ['hydrateMetaBatch of unlisted photos', () => mainStore.hydrateMetaBatch({ '/x/y.jpg': meta() })],
    ['setIncludeSubfolders unchanged', () => mainStore.setIncludeSubfolders(false)],
    ['undo with an empty stack', () => mainStore.undo()],
    ['setTransform to the same rotation', () => mainStore.setTransform(A, { rotation: 0 })],
    ['setImageNaturalSizes with nothing', () => mainStore.setImageNaturalSizes([])],
    ['refreshBrowse of another folder', () => mainStore.refreshBrowse({ dir: '/g', parent: null, subdirs: [], paths: [], fingerprint: 'x' })],
  ])('%s', (_, act) => {
    openListing([A, B], loadAll([A, B]));
    const before = mainStore.peek();
    act();
    expect(mainStore.peek()).toBe(before);
  });
});

describe('natural sizes', () => {
  it('many sizes are one change that keeps sizes already known; known sizes change nothing', () => {
    openListing([A, B, C], loadAll([A, B, C]));
    mainStore.setImageNaturalSize(A, { w: 3, h: 2 });
    const before = mainStore.peek();
    const a = before.imageNaturalSizeByPath[A];
    let changes = 0;
    const stop = mainStore.state.subscribe(() => changes++);
    changes = 0;
    mainStore.setImageNaturalSizes([[A, { w: 3, h: 2 }], [B, { w: 4, h: 3 }], [C, { w: 2, h: 5 }], [B, { w: 4, h: 3 }]]);
    stop();
    expect(changes).toBe(1);
    const after = mainStore.peek().imageNaturalSizeByPath;
    expect(after[A]).toBe(a);
    expect(after[B]).toEqual({ w: 4, h: 3 });
    expect(after[C]).toEqual({ w: 2, h: 5 });
    const same = mainStore.peek();
    mainStore.setImageNaturalSizes([[B, { w: 4, h: 3 }], [C, { w: 2, h: 5 }]]);
    expect(mainStore.peek()).toBe(same);
  });
});

describe('records', () => {
  it('an edit keeps the identity of every record it does not change', () => {
    openListing([A, B], loadAll([A, B]));
    const b = mainStore.peek().metaByPath[B];
    mainStore.setTransform(A, { rotation: 2 });
    expect(mainStore.peek().metaByPath[B]).toBe(b);
    expect(mainStore.peek().metaByPath[A].transform.rotation).toBe(2);
  });

  it('edits on a photo whose record was never read do nothing', () => {
    openListing([A, B], loadAll([A]));
    const before = mainStore.peek();
    mainStore.setDevelop(B, { exposure: 1 });
    mainStore.setTransform(B, { rotation: 3 });
    mainStore.applyBatchMeta({ [B]: meta({ rating: 5 }) });
    expect(mainStore.peek()).toBe(before);
  });

  it('a develop change goes to the checked photos of the same kind only', () => {
    const N1 = '/f/1.nef', N2 = '/f/2.nef', N3 = '/f/3.NRW', J = '/f/4.jpg';
    openListing([N1, N2, N3, J], loadAll([N1, N2, N3, J]));
    mainStore.checkRange([N2, N3, J]);
    mainStore.setDevelop(N1, { nikon: { ...nikonDefaults(), exposure: 0.5 } });
    const m = mainStore.peek().metaByPath;
    expect([N1, N2, N3].map((p) => m[p].develop.nikon?.exposure)).toEqual([0.5, 0.5, 0.5]);
    expect(m[J].develop.nikon).toBeUndefined();
    mainStore.setDevelop(N1, { contrast: 20 });
    expect(mainStore.peek().metaByPath[J].develop.contrast).toBe(20);
    expect(mainStore.peek().metaByPath[N2].develop.contrast).toBe(0);
    expect(mainStore.peek().metaByPath[N1].develop.contrast).toBe(20);
  });

  it('a Nikon gesture copies only the moved setting to the other NEFs', () => {
    const N1 = '/f/1.nef', N2 = '/f/2.nef';
    openListing([N1, N2], {
      [N1]: meta({ develop: { ...developDefaults(), nikon: { ...nikonDefaults(), whiteBalance: 3 } } }),
      [N2]: meta({ develop: { ...developDefaults(), nikon: { ...nikonDefaults(), whiteBalance: 5 } } }),
    });
    mainStore.checkRange([N1, N2]);
    mainStore.setDevelop(N1, { nikon: { ...nikonDefaults(), whiteBalance: 3, exposure: 1 } });
    expect(mainStore.peek().metaByPath[N2].develop.nikon).toMatchObject({ whiteBalance: 5, exposure: 1 });
  });
});

describe('undo and redo', () => {
  it('the 51st change drops the oldest step; undo then redo restores the state after the change', () => {
    openListing([A], loadAll([A]));
    for (let i = 1; i <= UNDO_LIMIT + 1; i++) mainStore.setTransform(A, { rotation: i / 10 });
    expect(mainStore.peek().undoStack).toHaveLength(UNDO_LIMIT);
    expect(mainStore.peek().undoStack[0][0].before.transform.rotation).toBe(0.1);
    const after = mainStore.peek().metaByPath[A];
    mainStore.undo();
    expect(mainStore.peek().metaByPath[A].transform.rotation).toBe(5);
    mainStore.redo();
    expect(mainStore.peek().metaByPath[A]).toEqual(after);
    expect(mainStore.peek().redoStack).toHaveLength(0);
  });

  it('one undo restores every photo of a batch edit', () => {
    openListing([A, B, C], { [A]: meta({ rating: 1 }), [B]: meta({ label: 'red' }), [C]: meta() });
    mainStore.applyBatchMeta({ [A]: meta({ rating: 5 }), [B]: meta({ rating: 5, label: 'red' }), [C]: meta({ rating: 5 }) });
    expect(mainStore.peek().undoStack).toHaveLength(1);
    mainStore.undo();
    const m = mainStore.peek().metaByPath;
    expect([m[A].rating, m[B].rating, m[B].label, m[C].rating]).toEqual([1, 0, 'red', 0]);
    mainStore.redo();
    expect([A, B, C].map((p) => mainStore.peek().metaByPath[p].rating)).toEqual([5, 5, 5]);
  });

  it('a new change clears the redo stack', () => {
    openListing([A], loadAll([A]));
    mainStore.setTransform(A, { rotation: 1 });
    mainStore.undo();
    mainStore.setTransform(A, { rotation: 2 });
    expect(mainStore.peek().redoStack).toHaveLength(0);
  });
});

describe('order, steps and groups', () => {
  it('with the current photo filtered out, step(1) shows the second visible photo and step(-1) the first', () => {
    openListing([A, B, C, D], { [A]: meta(), [B]: meta({ rating: 3 }), [C]: meta(), [D]: meta({ rating: 4 }) });
    mainStore.setFilterMinRating(3);
    expect(visiblePaths.value).toEqual([B, D]);
    mainStore.step(1);
    expect(mainStore.peek().currentIndex).toBe(3);
    mainStore.setCurrentIndex(0);
    mainStore.step(-1);
    expect(mainStore.peek().currentIndex).toBe(1);
  });

  it('a photo whose record is not loaded is hidden while a filter is on', () => {
    openListing([A, B], { [A]: meta({ rating: 2 }) });
    expect(visiblePaths.value).toEqual([A, B]);
    mainStore.setFilterMinRating(1);
    expect(visiblePaths.value).toEqual([A]);
  });

  it('applySimilarGroups [[C, A]] on A, B, C gives C, A, B with group 0', () => {
    openListing([A, B, C]);
    mainStore.setCurrentIndex(1);
    mainStore.applySimilarGroups([[C, A], [D]]);
    const s = mainStore.peek();
    expect(s.paths).toEqual([C, A, B]);
    expect(s.similarGroupByPath).toEqual({ [C]: 0, [A]: 0 });
    expect(s.paths[s.currentIndex]).toBe(B);
  });

  it.each([
    ['the same sort keeps the groups', 'takenAt', 'asc', 2],
    ['another direction empties them', 'takenAt', 'desc', 0],
  ] as const)('%s', (_, key, dir, count) => {
    openListing([A, B]);
    mainStore.applySimilarGroups([[A, B]]);
    mainStore.setSort(key, dir);
    expect(Object.keys(mainStore.peek().similarGroupByPath)).toHaveLength(count);
  });

  it('refreshBrowse keeps the current photo and the records of photos still listed', () => {
    openListing([A, B, C], loadAll([A, B, C]));
    mainStore.setCurrentIndex(2);
    mainStore.setTransform(B, { rotation: 1 });
    mainStore.refreshBrowse({ dir: '/f', parent: '/', subdirs: [], paths: [C, B, D], fingerprint: 'fp2' });
    const s = mainStore.peek();
    expect(s.currentIndex).toBe(0);
    expect(Object.keys(s.metaByPath).sort()).toEqual([B, C]);
    expect(s.undoStack).toHaveLength(1);
  });
});
