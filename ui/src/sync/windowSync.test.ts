import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { isUpdateLocked, setUpdateLock } from '../services/updateLock';
import { flushRecords } from '../services/recordWriteBack';
import { mainStore } from '../stores/mainStore';
import { progressStore } from '../stores/progressStore';
import { developDefaults, toSidecar, transformDefaults } from '../stores/photoMeta';
import { flushPromises, loadAll, meta, openListing, photos, resetPage } from '../test/factories';
import { installFakeBridge } from '../test/fakeBridge';
import { UPDATE_SYNC_FAILED, groupLists, markKey, parseMessage } from './messages';
import { TestChannel } from './testChannel';
import { awaitUpdateReady, windowSync } from './windowSync';

const P = photos(4);
const CROP = { x: 0.1, y: 0.2, width: 0.5, height: 0.4 };
let stops: (() => void)[] = [];
const start = (kind: 'main' | 'compare' | 'contact-sheet') => {
  const ch = new TestChannel();
  stops.push(windowSync(kind, ch));
  return ch;
};

const browseMessage = (over: Record<string, unknown> = {}) => ({
  type: 'SET_BROWSE', dir: '/f', parentDir: '/', subdirs: [], paths: P, sortKey: 'fileName', sortDirection: 'desc',
  includeSubfolders: false, fingerprint: 'fp1', currentIndex: 2, checkedPaths: [P[1], P[3]], groups: [], ...over,
});

beforeEach(() => {
  resetPage();
  installFakeBridge();
  setUpdateLock(false);
});
afterEach(() => {
  for (const s of stops) s();
  stops = [];
  vi.useRealTimers();
});

describe('messages', () => {
  it.each<[string, unknown]>([
    ['not an object', 'SET_CURRENT_INDEX'],
    ['null', null],
    ['an unknown type', { type: 'SET_EVERYTHING' }],
    ['an index that is not a whole number', { type: 'SET_CURRENT_INDEX', index: 1.5 }],
    ['checked paths that are not texts', { type: 'SET_CHECKED_PATHS', paths: [1, 2] }],
    ['a patch without a path', { type: 'SET_META_PATCH', rating: 3, label: null, selectionStatus: 'none' }],
    ['groups that are not lists of paths', { type: 'SET_SIMILAR_GROUPS', dir: '/f', fingerprint: 'x', groups: ['a'] }],
    ['an answer without a window', { type: 'UPDATE_READY', id: 'x' }],
    ['edits without a path', { type: 'SET_EDIT_PATCH', develop: {}, transform: {} }],
    ['edits whose development is not an object', { type: 'SET_EDIT_PATCH', path: '/f/a.jpg', develop: 'bright', transform: {} }],
    ['edits whose geometry is a list', { type: 'SET_EDIT_PATCH', path: '/f/a.jpg', develop: {}, transform: [90] }],
    ['a rating of 9.5', { type: 'SET_META_PATCH', path: '/f/a.jpg', rating: 9.5, label: null, selectionStatus: 'none' }],
    ['a rating of 6', { type: 'SET_META_PATCH', path: '/f/a.jpg', rating: 6, label: null, selectionStatus: 'none' }],
    ['a negative rating', { type: 'SET_META_PATCH', path: '/f/a.jpg', rating: -1, label: null, selectionStatus: 'none' }],
    ['the label "orange"', { type: 'SET_META_PATCH', path: '/f/a.jpg', rating: 3, label: 'orange', selectionStatus: 'none' }],
    ['the status "maybe"', { type: 'SET_META_PATCH', path: '/f/a.jpg', rating: 3, label: null, selectionStatus: 'maybe' }],
    ['the sort key "size"', { type: 'SET_SORT', sortKey: 'size', sortDirection: 'asc' }],
    ['the direction "up"', { type: 'SET_SORT', sortKey: 'fileName', sortDirection: 'up' }],
    ['a listing sorted by "size"', browseMessage({ sortKey: 'size' })],
    ['a listing whose index lies past its photos', browseMessage({ currentIndex: 4 })],
    ['a listing whose parent is a number', browseMessage({ parentDir: 3 })],
    ['an exposure of 9 EV', { type: 'SET_EDIT_PATCH', path: '/f/a.jpg', develop: { exposure: 9 }, transform: {} }],
    ['a contrast that is not a number', { type: 'SET_EDIT_PATCH', path: '/f/a.jpg', develop: { contrast: '50' }, transform: {} }],
    ['an unknown tone profile', { type: 'SET_EDIT_PATCH', path: '/f/a.jpg', develop: { toneProfile: 'sepia' }, transform: {} }],
    ['Nikon settings of the wrong kind', { type: 'SET_EDIT_PATCH', path: '/f/a.jpg', develop: { nikon: { exposure: 0, whiteBalance: 'auto' } }, transform: {} }],
    ['a straightening of 90 degrees', { type: 'SET_EDIT_PATCH', path: '/f/a.jpg', develop: {}, transform: { rotation: 90 } }],
    ['a quarter turn of 45 degrees', { type: 'SET_EDIT_PATCH', path: '/f/a.jpg', develop: {}, transform: { orientationRotation: 45 } }],
    ['a crop reaching outside the photo', { type: 'SET_EDIT_PATCH', path: '/f/a.jpg', develop: {}, transform: { crop: { ...CROP, x: 1.5 } } }],
    ['a crop without its height', { type: 'SET_EDIT_PATCH', path: '/f/a.jpg', develop: {}, transform: { crop: { x: 0, y: 0, width: 1 } } }],
    ['scan progress of an unknown stage', { type: 'SET_SCAN_PROGRESS', scan: { id: 1, dir: '/f', stage: 'copy', completed: 0, total: null, displayReady: false }, error: null }],
    ['scan progress counting backwards', { type: 'SET_SCAN_PROGRESS', scan: { id: 1, dir: '/f', stage: 'scan', completed: -3, total: null, displayReady: false }, error: null }],
    ['scan progress without its fields', { type: 'SET_SCAN_PROGRESS', scan: {}, error: null }],
    ['a scan error that is not a text', { type: 'SET_SCAN_PROGRESS', scan: null, error: 404 }],
    ['focus progress of a fraction', { type: 'SET_FOCUS_PROGRESS', running: true, progress: { completed: 0.5, total: 2 } }],
    ['focus progress whose running is a text', { type: 'SET_FOCUS_PROGRESS', running: 'yes', progress: null }],
    ['focus warnings without replace', { type: 'SET_FOCUS_WARNINGS', dir: '/f', fingerprint: 'fp1', warnings: {} }],
    ['a focus request without running', { type: 'REQUEST_FOCUS_EVALUATION', dir: '/f', fingerprint: 'fp1' }],
  ])('drops %s', (_, data) => {
    expect(parseMessage(data)).toBeNull();
  });

  it('a dropped message changes nothing in a window', () => {
    const ch = start('main');
    openListing(P, loadAll(P));
    const before = mainStore.peek();
    ch.deliver({ type: 'SET_CURRENT_INDEX', index: -1 });
    ch.deliver({ type: 'NOPE' });
    expect(mainStore.peek()).toBe(before);
  });

  it.each<[string, unknown]>([
    ['marks at the edges of their ranges', { type: 'SET_META_PATCH', path: '/f/a.jpg', rating: 5, label: 'purple', selectionStatus: 'rejected' }],
    ['a listing of no photos at index 0', browseMessage({ paths: [], checkedPaths: [], currentIndex: 0, parentDir: null })],
    ['an edit with a crop and Nikon settings', { type: 'SET_EDIT_PATCH', path: '/f/a.nef', develop: { exposure: -5, highlightProtection: 100, toneProfile: 'vivid', nikon: { exposure: 1.5, whiteBalance: 256, pictureControl: 3, noiseReduction: 0, activeDLighting: 7 } }, transform: { rotation: -45, orientationRotation: 270, crop: CROP, fillRotation: false } }],
    ['a scan still counting', { type: 'SET_SCAN_PROGRESS', scan: { id: 3, dir: '/f', stage: 'takenAt', completed: 10, total: 40, displayReady: true }, error: null }],
    ['focus progress', { type: 'SET_FOCUS_PROGRESS', running: true, progress: { completed: 1, total: 2 } }],
  ])('keeps %s', (_, data) => {
    expect(parseMessage(data)).not.toBeNull();
  });

  it('a mark patch out of range reaches neither the store nor the disk', async () => {
    const fake = installFakeBridge();
    const ch = start('main');
    openListing(P, loadAll(P));
    const before = mainStore.peek();
    ch.deliver({ type: 'SET_META_PATCH', path: P[0], rating: 9.5, label: 'orange', selectionStatus: 'maybe' });
    await flushPromises(20);
    expect(mainStore.peek()).toBe(before);
    expect(fake.calls.filter((c) => c.cmd === 'load_sidecar' || c.cmd === 'save_sidecar')).toEqual([]);
  });

  it('a sort by an unknown key lists nothing', async () => {
    const fake = installFakeBridge();
    const ch = start('main');
    openListing(P, loadAll(P));
    const before = mainStore.peek();
    ch.deliver({ type: 'SET_SORT', sortKey: 'size', sortDirection: 'asc' });
    await flushPromises(20);
    expect(mainStore.peek()).toBe(before);
    expect(fake.calls.filter((c) => c.cmd === 'browse_directory')).toEqual([]);
  });

  it('progress out of range leaves a secondary window\'s progress as it was', () => {
    const ch = start('contact-sheet');
    ch.deliver(browseMessage());
    const before = progressStore.peek();
    ch.deliver({ type: 'SET_SCAN_PROGRESS', scan: { id: 1, dir: '/f', stage: 'scan', completed: -1, total: null, displayReady: false }, error: null });
    ch.deliver({ type: 'SET_FOCUS_PROGRESS', running: 'yes', progress: { completed: 1, total: 2 } });
    expect(progressStore.peek()).toBe(before);
  });

  it('the group list walks the display order', () => {
    expect(groupLists({ paths: ['a', 'b', 'c', 'd'], similarGroupByPath: { b: 1, d: 0, c: 1 } })).toEqual([['b', 'c'], ['d']]);
  });

  it('fills in the development and geometry an edit message leaves out', () => {
    expect(parseMessage({ type: 'SET_EDIT_PATCH', path: '/f/a.jpg', develop: { exposure: 1 }, transform: { rotation: 12 }, extra: 1 }))
      .toEqual({
        type: 'SET_EDIT_PATCH', path: '/f/a.jpg', develop: { ...developDefaults(), exposure: 1 },
        transform: { ...transformDefaults(), rotation: 12 },
      });
  });

  it('the mark key writes a missing label as the empty text', () => {
    expect(markKey(meta({ rating: 2 }))).toBe('2::none');
    expect(markKey(meta({ rating: 5, label: 'red', selectionStatus: 'pick' } as never))).toBe('5:red:pick');
  });
});

describe('the main window', () => {
  it('answers REQUEST_STATE with the whole state when a folder is open', () => {
    const ch = start('main');
    openListing(P, loadAll(P));
    mainStore.setCurrentIndex(1);
    mainStore.toggleChecked(P[2]);
    mainStore.setFocusWarnings({ [P[0]]: 'blur' });
    ch.take();
    ch.deliver({ type: 'REQUEST_STATE' });
    expect(ch.types()).toEqual([
      'SET_SCAN_PROGRESS', 'SET_FOCUS_PROGRESS', 'SET_BROWSE', 'SET_CURRENT_INDEX', 'SET_CHECKED_PATHS', 'SET_FOCUS_WARNINGS',
    ]);
    const [, , browse, index, checked, warnings] = ch.posted;
    expect(browse).toMatchObject({ dir: '/f', paths: P, currentIndex: 1, checkedPaths: [P[2]], fingerprint: 'fp1' });
    expect(index).toEqual({ type: 'SET_CURRENT_INDEX', index: 1 });
    expect(checked).toEqual({ type: 'SET_CHECKED_PATHS', paths: [P[2]] });
    expect(warnings).toMatchObject({ replace: true, warnings: { [P[0]]: 'blur' } });
  });

  it('answers REQUEST_STATE without a folder with the progress only', () => {
    const ch = start('main');
    ch.take();
    ch.deliver({ type: 'REQUEST_STATE' });
    expect(ch.types()).toEqual(['SET_SCAN_PROGRESS', 'SET_FOCUS_PROGRESS']);
  });

  it('sends the listing when it changes, and each index and check change once', () => {
    const ch = start('main');
    openListing(P, loadAll(P));
    expect(ch.types()).toContain('SET_BROWSE');
    ch.take();
    mainStore.setCurrentIndex(3);
    mainStore.toggleChecked(P[0]);
    expect(ch.take()).toEqual([
      { type: 'SET_CURRENT_INDEX', index: 3 },
      { type: 'SET_CHECKED_PATHS', paths: [P[0]] },
    ]);
    // A change received from another window is not sent back.
    ch.deliver({ type: 'SET_CURRENT_INDEX', index: 2 });
    ch.deliver({ type: 'SET_CHECKED_PATHS', paths: [P[1], P[0]] });
    expect(mainStore.peek().currentIndex).toBe(2);
    expect(ch.take()).toEqual([]);
  });

  it('sends only the focus warnings that changed, and all of them when one disappeared', () => {
    const ch = start('main');
    openListing(P, loadAll(P));
    mainStore.setFocusWarnings({ [P[0]]: 'a' });
    ch.take();
    mainStore.mergeFocusWarnings({ [P[1]]: 'b' });
    expect(ch.take()).toEqual([{ type: 'SET_FOCUS_WARNINGS', dir: '/f', fingerprint: 'fp1', warnings: { [P[1]]: 'b' }, replace: false }]);
    mainStore.setFocusWarnings({ [P[1]]: 'b' });
    expect(ch.take()).toEqual([{ type: 'SET_FOCUS_WARNINGS', dir: '/f', fingerprint: 'fp1', warnings: { [P[1]]: 'b' }, replace: true }]);
  });

  it('lays a mark change on the record read from disk, keeping its development', async () => {
    const disk = { rating: 1, label: null, selectionStatus: 'none', develop: { ...developDefaults(), exposure: 1.5 }, version: 2 };
    const fake = installFakeBridge((cmd) => (cmd === 'load_sidecar' ? disk : null));
    const ch = start('main');
    openListing(P);
    ch.deliver({ type: 'SET_META_PATCH', path: P[1], rating: 4, label: 'red', selectionStatus: 'picked' });
    ch.deliver({ type: 'SET_META_PATCH', path: P[1], rating: 5, label: 'red', selectionStatus: 'picked' });
    await flushRecords([]);
    const held = mainStore.peek().metaByPath[P[1]];
    expect(held).toMatchObject({ rating: 5, label: 'red', selectionStatus: 'picked' });
    expect(held.develop.exposure).toBe(1.5);
    expect(fake.calls.filter((c) => c.cmd === 'load_sidecar')).toHaveLength(1);
    // A received patch does not travel back.
    expect(ch.types()).not.toContain('SET_META_PATCH');
  });

  it('drops a mark change whose record cannot be read, writing nothing', async () => {
    const fake = installFakeBridge((cmd) => {
      if (cmd === 'load_sidecar') throw 'permission denied';
      return null;
    });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const ch = start('main');
    openListing(P);
    ch.deliver({ type: 'SET_META_PATCH', path: P[0], rating: 3, label: null, selectionStatus: 'none' });
    await flushRecords();
    expect(mainStore.peek().metaByPath[P[0]]).toBeUndefined();
    expect(fake.calls.some((c) => c.cmd === 'save_sidecar')).toBe(false);
    errors.mockRestore();
  });

  it('sends a change of development or geometry, not a record first read or a mark change', () => {
    const ch = start('main');
    openListing(P, loadAll(P));
    ch.take();
    mainStore.setDevelop(P[0], { exposure: 1.5 });
    mainStore.setCrop(P[1], CROP);
    mainStore.applyBatchMeta({ [P[2]]: meta({ rating: 2 }) });
    mainStore.hydrateMeta('/f/late.jpg', meta({ develop: { ...developDefaults(), contrast: 20 } }));
    const edits = ch.take().filter((m) => m.type === 'SET_EDIT_PATCH');
    expect(edits).toEqual([
      { type: 'SET_EDIT_PATCH', path: P[0], develop: { ...developDefaults(), exposure: 1.5 }, transform: transformDefaults() },
      { type: 'SET_EDIT_PATCH', path: P[1], develop: developDefaults(), transform: { ...transformDefaults(), crop: CROP } },
    ]);
    // Undoing the crop is a change as well (the mark change is undone first);
    // an edit received from elsewhere is ignored.
    mainStore.undo();
    mainStore.undo();
    ch.deliver({ type: 'SET_EDIT_PATCH', path: P[0], develop: { exposure: 3 }, transform: {} });
    expect(ch.take().filter((m) => m.type === 'SET_EDIT_PATCH').map((m) => m.path)).toEqual([P[1]]);
    expect(mainStore.peek().metaByPath[P[0]].develop.exposure).toBe(1.5);
  });

  it('takes an edit made in another window as its own, laid on the record read from disk', async () => {
    const disk = { ...toSidecar(meta({ rating: 3 })), develop: { ...developDefaults(), contrast: 10 } };
    const fake = installFakeBridge((cmd) => (cmd === 'load_sidecar' ? disk : null));
    const ch = start('main');
    openListing(P);
    ch.take();
    const turned = { ...transformDefaults(), orientationRotation: 90 };
    ch.deliver({ type: 'SET_EDIT_PATCH', path: P[1], develop: disk.develop, transform: turned });
    await flushRecords();
    expect(mainStore.peek().metaByPath[P[1]]).toEqual(meta({ rating: 3, develop: disk.develop, transform: turned }));
    expect(mainStore.peek().undoStack).toHaveLength(1);
    expect(fake.calls.find((c) => c.cmd === 'save_sidecar')?.args.data).toMatchObject({ rating: 3, transform: turned });
    expect(ch.types()).not.toContain('SET_EDIT_PATCH');
  });

  it('answers REQUEST_STATE with the edits made since the records were read', () => {
    const ch = start('main');
    openListing(P, loadAll(P));
    mainStore.setTransform(P[3], { rotation: 90 });
    mainStore.applyBatchMeta({ [P[2]]: meta({ rating: 2 }) });
    ch.take();
    ch.deliver({ type: 'REQUEST_STATE' });
    const edits = ch.take().filter((m) => m.type === 'SET_EDIT_PATCH');
    expect(edits).toEqual([{ type: 'SET_EDIT_PATCH', path: P[3], develop: developDefaults(), transform: { ...transformDefaults(), rotation: 90 } }]);
  });

  it('starts a focus evaluation the contact sheet asks for, and always answers with its progress', () => {
    const ch = start('main');
    openListing(P, loadAll(P));
    ch.take();
    ch.deliver({ type: 'REQUEST_FOCUS_EVALUATION', running: true, dir: '/f', fingerprint: 'fp1' });
    expect(progressStore.peek().focusRequested).toBe(true);
    ch.deliver({ type: 'REQUEST_FOCUS_EVALUATION', running: false, dir: '/other', fingerprint: 'fp1' });
    expect(progressStore.peek().focusRequested).toBe(true);
    expect(ch.take().filter((m) => m.type === 'SET_FOCUS_PROGRESS').at(-1)).toEqual({
      type: 'SET_FOCUS_PROGRESS', running: true, progress: null,
    });
  });

  it('reopens the folder when another window clears the groups', async () => {
    const fake = installFakeBridge((cmd) => (cmd === 'browse_directory' ? new Promise(() => {}) : null));
    const ch = start('main');
    openListing(P, loadAll(P));
    mainStore.applySimilarGroups([[P[0], P[2]]]);
    ch.deliver({ type: 'SET_SIMILAR_GROUPS', dir: '/f', fingerprint: 'fp1', groups: [] });
    expect(mainStore.peek().similarGroupByPath).toEqual({});
    await flushPromises();
    expect(fake.calls.find((c) => c.cmd === 'browse_directory')?.args.path).toBe('/f');
  });
});

describe('a secondary window', () => {
  it('asks for the state, and sends nothing else until the first listing arrives', () => {
    const ch = start('contact-sheet');
    expect(ch.take()).toEqual([{ type: 'REQUEST_STATE' }]);
    mainStore.setSort('modifiedAt', 'asc');
    expect(ch.take()).toEqual([]);
  });

  it('takes the main window state from SET_BROWSE without sending it back', () => {
    const ch = start('contact-sheet');
    ch.take();
    ch.deliver(browseMessage({ groups: [[P[0], P[3]]] }));
    const s = mainStore.peek();
    expect(s.currentDir).toBe('/f');
    expect(s.sortKey).toBe('fileName');
    expect(s.sortDirection).toBe('desc');
    expect([...s.checkedPaths].sort()).toEqual([P[1], P[3]]);
    expect(groupLists(s)).toEqual([[P[0], P[3]]]);
    expect(s.currentIndex).toBe(2);
    expect(ch.take()).toEqual([]);
  });

  it('follows the user to photo 6 and back to 5 after receiving 5', () => {
    const ch = start('contact-sheet');
    ch.deliver(browseMessage({ paths: photos(8), checkedPaths: [] }));
    ch.deliver({ type: 'SET_CURRENT_INDEX', index: 5 });
    ch.take();
    mainStore.setCurrentIndex(6);
    mainStore.setCurrentIndex(5);
    expect(ch.take()).toEqual([
      { type: 'SET_CURRENT_INDEX', index: 6 },
      { type: 'SET_CURRENT_INDEX', index: 5 },
    ]);
  });

  it('sends 4 and then 3 after receiving rating 3', async () => {
    const ch = start('contact-sheet');
    ch.deliver(browseMessage());
    ch.deliver({ type: 'SET_META_PATCH', path: P[0], rating: 3, label: null, selectionStatus: 'none' });
    await flushPromises();
    expect(mainStore.peek().metaByPath[P[0]].rating).toBe(3);
    ch.take();
    mainStore.applyBatchMeta({ [P[0]]: meta({ rating: 4 }) });
    mainStore.applyBatchMeta({ [P[0]]: meta({ rating: 3 }) });
    expect(ch.take().map((m) => m.rating)).toEqual([4, 3]);
  });

  it('shows the main window edits on its records without an undo step or an answer', async () => {
    const disk = { ...toSidecar(meta({ rating: 2 })), transform: { ...transformDefaults(), rotation: 180 } };
    installFakeBridge((cmd) => (cmd === 'load_sidecar' ? disk : null));
    const ch = start('compare');
    ch.deliver(browseMessage());
    mainStore.hydrateMeta(P[0], meta({ rating: 1 }));
    ch.take();
    const bright = { ...developDefaults(), exposure: 2 };
    const cropped = { ...transformDefaults(), crop: CROP };
    ch.deliver({ type: 'SET_EDIT_PATCH', path: P[0], develop: bright, transform: cropped });
    expect(mainStore.peek().metaByPath[P[0]]).toEqual(meta({ rating: 1, develop: bright, transform: cropped }));
    expect(mainStore.peek().undoStack).toEqual([]);
    // A photo whose record is not held yet gets the edits once it is read,
    // even when a mark change makes this window read it.
    ch.deliver({ type: 'SET_EDIT_PATCH', path: P[1], develop: bright, transform: cropped });
    expect(mainStore.peek().metaByPath[P[1]]).toBeUndefined();
    ch.deliver({ type: 'SET_META_PATCH', path: P[1], rating: 4, label: null, selectionStatus: 'none' });
    await flushPromises();
    expect(mainStore.peek().metaByPath[P[1]]).toEqual(meta({ rating: 4, develop: bright, transform: cropped }));
    // Undoing the received mark change here keeps the main window's edits.
    mainStore.undo();
    expect(mainStore.peek().metaByPath[P[1]]).toEqual(meta({ rating: 2, develop: bright, transform: cropped }));
    expect(ch.types().filter((t) => t === 'SET_EDIT_PATCH')).toEqual([]);
  });

  it('sends its own turn, but an undone mark change does not take back the main window edits', () => {
    const ch = start('contact-sheet');
    ch.deliver(browseMessage());
    mainStore.hydrateMetaBatch(loadAll(P));
    ch.take();
    mainStore.setTransform(P[0], { orientationRotation: 270 });
    expect(ch.take()).toEqual([
      { type: 'SET_EDIT_PATCH', path: P[0], develop: developDefaults(), transform: { ...transformDefaults(), orientationRotation: 270 } },
    ]);
    mainStore.applyBatchMeta({ [P[1]]: meta({ rating: 2 }) });
    const bright = { ...developDefaults(), exposure: 1 };
    ch.deliver({ type: 'SET_EDIT_PATCH', path: P[1], develop: bright, transform: transformDefaults() });
    ch.take();
    mainStore.undo();
    expect(mainStore.peek().metaByPath[P[1]]).toEqual(meta({ rating: 0, develop: bright }));
    expect(ch.take()).toEqual([{ type: 'SET_META_PATCH', path: P[1], rating: 0, label: null, selectionStatus: 'none' }]);
  });

  it('lays a received mark change on the record read from disk, keeping its geometry', async () => {
    const disk = { ...toSidecar(meta({ rating: 1 })), transform: { ...transformDefaults(), crop: CROP } };
    installFakeBridge((cmd) => (cmd === 'load_sidecar' ? disk : null));
    const ch = start('contact-sheet');
    ch.deliver(browseMessage());
    ch.deliver({ type: 'SET_META_PATCH', path: P[2], rating: 5, label: 'blue', selectionStatus: 'picked' });
    await flushPromises();
    expect(mainStore.peek().metaByPath[P[2]]).toEqual(meta({
      rating: 5, label: 'blue', selectionStatus: 'picked', transform: { ...transformDefaults(), crop: CROP },
    }));
    expect(ch.types()).not.toContain('SET_META_PATCH');
  });

  it('sends a changed sort from the contact sheet, but not from the compare window', () => {
    for (const kind of ['contact-sheet', 'compare'] as const) {
      resetPage();
      const ch = start(kind);
      ch.deliver(browseMessage());
      ch.take();
      mainStore.setSort('takenAt', 'asc');
      expect(ch.types().includes('SET_SORT')).toBe(kind === 'contact-sheet');
      for (const s of stops) s();
      stops = [];
    }
  });

  it('follows the scan and focus progress of the main window', () => {
    const ch = start('compare');
    const scan = { id: 3, dir: '/f', stage: 'metadata', completed: 2, total: 9, displayReady: true };
    ch.deliver({ type: 'SET_SCAN_PROGRESS', scan, error: null });
    ch.deliver({ type: 'SET_FOCUS_PROGRESS', running: true, progress: { completed: 1, total: 4 } });
    const p = progressStore.peek();
    expect(p.scan).toEqual(scan);
    expect(p.focusRequested).toBe(true);
    expect(p.focus).toEqual({ completed: 1, total: 4 });
  });

  it('the contact sheet asks the main window to start and stop the focus evaluation', () => {
    const ch = start('contact-sheet');
    ch.deliver(browseMessage());
    ch.deliver({ type: 'SET_FOCUS_PROGRESS', running: false, progress: null });
    ch.take();
    progressStore.startFocusEvaluation();
    expect(ch.take()).toEqual([{ type: 'REQUEST_FOCUS_EVALUATION', running: true, dir: '/f', fingerprint: 'fp1' }]);
    // The main window's answer does not make it ask again.
    ch.deliver({ type: 'SET_FOCUS_PROGRESS', running: true, progress: { completed: 0, total: 4 } });
    expect(ch.take()).toEqual([]);
    progressStore.stopFocusEvaluation();
    expect(ch.take()).toEqual([{ type: 'REQUEST_FOCUS_EVALUATION', running: false, dir: '/f', fingerprint: 'fp1' }]);
  });

  it('applies focus warnings of its own folder only', () => {
    const ch = start('compare');
    ch.deliver(browseMessage());
    ch.deliver({ type: 'SET_FOCUS_WARNINGS', dir: '/f', fingerprint: 'old', warnings: { [P[0]]: 1 }, replace: true });
    expect(mainStore.peek().focusWarningByPath).toEqual({});
    ch.deliver({ type: 'SET_FOCUS_WARNINGS', dir: '/f', fingerprint: 'fp1', warnings: { [P[0]]: 1 }, replace: true });
    ch.deliver({ type: 'SET_FOCUS_WARNINGS', dir: '/f', fingerprint: 'fp1', warnings: { [P[1]]: 2 }, replace: false });
    expect(mainStore.peek().focusWarningByPath).toEqual({ [P[0]]: 1, [P[1]]: 2 });
  });
});

describe('update preparation', () => {
  it('locks the window, hands over unsent marks, then confirms', () => {
    const ch = start('contact-sheet');
    ch.deliver(browseMessage());
    mainStore.hydrateMeta(P[0], meta({ rating: 1 }));
    ch.take();
    // A change made while the channel could not send (e.g. just before).
    ch.close = () => {};
    const post = ch.postMessage.bind(ch);
    ch.postMessage = () => {};
    mainStore.applyBatchMeta({ [P[0]]: meta({ rating: 2 }) });
    ch.postMessage = post;
    ch.deliver({ type: 'UPDATE_PREPARE', id: 'u1' });
    expect(isUpdateLocked()).toBe(true);
    // The memory already held 2 (the change was "sent"); nothing more goes.
    expect(ch.take()).toEqual([{ type: 'UPDATE_READY', id: 'u1', window: 'contact-sheet' }]);
  });

  it('posts the patches before the answer', () => {
    const ch = start('main');
    openListing(P, loadAll(P));
    ch.take();
    // Marks changed inside one update of the store still go out before READY.
    mainStore.applyBatchMeta({ [P[0]]: meta({ rating: 2 }) });
    ch.deliver({ type: 'UPDATE_PREPARE', id: 'u2' });
    expect(ch.types().slice(-2)).toEqual(['SET_META_PATCH', 'UPDATE_READY']);
  });

  it.each<[string, string[], [string, string][], 'ok' | 'fail']>([
    ['every window answers', ['main', 'compare', 'contact-sheet'], [['u', 'main'], ['u', 'compare'], ['u', 'contact-sheet']], 'ok'],
    ['the compare window was closed', ['main', 'compare', 'contact-sheet'], [['u', 'main'], ['u', 'contact-sheet']], 'fail'],
    ['an answer to another preparation', ['main'], [['other', 'main']], 'fail'],
    ['an unexpected label', ['main'], [['u', 'manual']], 'fail'],
    ['an empty answer label', ['main'], [['u', '']], 'fail'],
    ['nobody is expected', [], [], 'ok'],
  ])('%s', async (_, labels, answers, outcome) => {
    vi.useFakeTimers();
    const ch = new TestChannel();
    const wait = awaitUpdateReady(ch, labels, 'u');
    const result = wait.then(() => 'ok', (e) => e);
    expect(ch.posted[0]).toEqual({ type: 'UPDATE_PREPARE', id: 'u' });
    for (const [id, window] of answers) ch.deliver({ type: 'UPDATE_READY', id, window });
    await vi.advanceTimersByTimeAsync(4999);
    if (outcome === 'ok') {
      expect(await result).toBe('ok');
    } else {
      await vi.advanceTimersByTimeAsync(1);
      expect(await result).toBe(UPDATE_SYNC_FAILED);
    }
  });

  it('a late answer after the limit changes nothing', async () => {
    vi.useFakeTimers();
    const ch = new TestChannel();
    const result = awaitUpdateReady(ch, ['compare'], 'u').then(() => 'ok', (e) => e);
    await vi.advanceTimersByTimeAsync(5000);
    ch.deliver({ type: 'UPDATE_READY', id: 'u', window: 'compare' });
    expect(await result).toBe(UPDATE_SYNC_FAILED);
  });
});
