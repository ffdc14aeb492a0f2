import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { loadAll, meta, openListing, photos, resetPage } from '../test/factories';
import { mainStore } from '../stores/mainStore';
import { progressStore } from '../stores/progressStore';
import { startRecordLoader } from './recordLoader';
import {
  flushBeforeClose, flushRecords, recordWriteFailures, resetWriteBackForTests, startRecordWriteBack, trackMarkPatch, WRITE_DELAY_MS,
} from './recordWriteBack';
import { applyRating } from './culling';

type Answer = (cmd: string, args: Record<string, unknown>) => unknown;
let fake: ReturnType<typeof installFakeBridge>;
let answer: Answer;
const stops: (() => void)[] = [];
const started = (stop: () => void) => (stops.push(stop), stop);
const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  answer = () => null;
  fake = installFakeBridge((cmd, args) => answer(cmd, args));
});
afterEach(() => {
  stops.splice(0).forEach((s) => s());
  resetWriteBackForTests();
  vi.useRealTimers();
});

const settle = () => vi.advanceTimersByTimeAsync(0);

describe('record loading', () => {
  it('a folder of 200 photos: one single read of the current photo, then 64, 64, 64 and 8 with the current photo first', async () => {
    const paths = photos(200);
    answer = (cmd, args) =>
      cmd === 'load_sidecars' ? Object.fromEntries((args.paths as string[]).map((p) => [p, null])) : null;
    const stop = started(startRecordLoader());
    mainStore.setBrowse({ dir: '/f', parent: '/', subdirs: [], paths, fingerprint: 'a' });
    await vi.advanceTimersByTimeAsync(50);
    expect(calls('load_sidecar').map((c) => c.args.imagePath)).toEqual([paths[0]]);
    const batches = calls('load_sidecars').map((c) => c.args.paths as string[]);
    expect(batches.map((b) => b.length)).toEqual([64, 64, 64, 8]);
    expect(batches[0][0]).toBe(paths[0]);
    expect(Object.keys(mainStore.peek().metaByPath)).toHaveLength(200);
    expect(progressStore.peek().metadata).toBeNull();
    stop();
  });

  it('a failed batch stores nothing and is read again later', async () => {
    const paths = photos(3);
    let fail = true;
    answer = (cmd, args) => {
      if (cmd === 'load_sidecars') {
        if (fail) throw 'disk unavailable';
        return Object.fromEntries((args.paths as string[]).map((p) => [p, { version: 2, rating: 4, label: null }]));
      }
      if (cmd === 'load_sidecar') throw 'disk unavailable';
      return null;
    };
    const stop = started(startRecordLoader());
    openListing(paths);
    await settle();
    expect(mainStore.peek().metaByPath).toEqual({});
    fail = false;
    await vi.advanceTimersByTimeAsync(1100);
    expect(paths.map((p) => mainStore.peek().metaByPath[p]?.rating)).toEqual([4, 4, 4]);
    stop();
  });

  it('no record is read while a scan hides the listing', async () => {
    const stop = started(startRecordLoader());
    progressStore.beginScan('/f');
    openListing(photos(5));
    await settle();
    expect(fake.calls).toHaveLength(0);
    stop();
  });
});

describe('write-back', () => {
  const A = '/f/a.jpg';
  beforeEach(() => {
    openListing([A], loadAll([A]));
  });

  it('a rating changed twice within 400 ms is written once, with the second value', async () => {
    const stop = started(startRecordWriteBack());
    mainStore.applyBatchMeta({ [A]: meta({ rating: 2 }) });
    await vi.advanceTimersByTimeAsync(200);
    mainStore.applyBatchMeta({ [A]: meta({ rating: 3 }) });
    await vi.advanceTimersByTimeAsync(WRITE_DELAY_MS - 1);
    expect(calls('save_sidecar')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls('save_sidecar').map((c) => (c.args.data as { rating: number }).rating)).toEqual([3]);
    stop();
  });

  it('a record set back to the defaults is deleted instead of written', async () => {
    const stop = started(startRecordWriteBack());
    mainStore.applyBatchMeta({ [A]: meta({ rating: 2 }) });
    await vi.advanceTimersByTimeAsync(WRITE_DELAY_MS);
    mainStore.undo();
    await vi.advanceTimersByTimeAsync(WRITE_DELAY_MS);
    expect(fake.calls.map((c) => c.cmd)).toEqual(['save_sidecar', 'delete_sidecar']);
    stop();
  });

  it('freshly loaded records are never written back unchanged', async () => {
    const stop = started(startRecordWriteBack());
    mainStore.hydrateMetaBatch({ '/f/a.jpg': meta({ rating: 5 }) });
    openListing(['/f/b.jpg'], { '/f/b.jpg': meta({ rating: 5 }) });
    await vi.advanceTimersByTimeAsync(2000);
    await flushRecords();
    expect(fake.calls).toHaveLength(0);
    stop();
  });

  it('a failed save is retried, the next flush writes it, and fails when it fails again; the user is told', async () => {
    let saveFails = true;
    answer = (cmd) => {
      if (cmd === 'save_sidecar' && saveFails) throw 'read-only file system';
      return null;
    };
    const stop = started(startRecordWriteBack());
    mainStore.applyBatchMeta({ [A]: meta({ rating: 2 }) });
    await vi.advanceTimersByTimeAsync(WRITE_DELAY_MS);
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls('save_sidecar')).toHaveLength(2);
    expect(recordWriteFailures.value[A]).toBe('read-only file system');
    expect(calls('plugin:dialog|message')).toHaveLength(1);
    await expect(flushRecords()).rejects.toBe('read-only file system');
    saveFails = false;
    await expect(flushRecords()).resolves.toBeUndefined();
    expect(calls('save_sidecar')).toHaveLength(4);
    expect(recordWriteFailures.value[A]).toBeUndefined();
    stop();
  });

  it('a write answered "image not found" is dropped, not retried by every flush', async () => {
    answer = (cmd) => {
      if (cmd === 'save_sidecar') throw 'image not found: /f/a.jpg';
      return null;
    };
    const stop = started(startRecordWriteBack());
    mainStore.applyBatchMeta({ [A]: meta({ rating: 2 }) });
    await vi.advanceTimersByTimeAsync(WRITE_DELAY_MS + 3000);
    await expect(flushRecords()).resolves.toBeUndefined();
    expect(calls('save_sidecar')).toHaveLength(1);
    stop();
  });

  it('a flush given paths waits only for those', async () => {
    const B = '/f/b.jpg';
    openListing([A, B], loadAll([A, B]));
    answer = (cmd, args) => {
      if (cmd === 'save_sidecar' && args.imagePath === B) return new Promise(() => {});
      return null;
    };
    const stop = started(startRecordWriteBack());
    mainStore.applyBatchMeta({ [A]: meta({ rating: 1 }), [B]: meta({ rating: 1 }) });
    let done = false;
    void flushRecords([A]).then(() => (done = true));
    await settle();
    expect(done).toBe(true);
    stop();
  });

  it('at a close every pending edit is written at once, without waiting for a patch of another window first', async () => {
    const B = '/f/b.jpg';
    openListing([A, B], loadAll([A, B]));
    const stop = started(startRecordWriteBack());
    mainStore.applyBatchMeta({ [A]: meta({ rating: 4 }) });
    // A patch still waiting for its record's slow read.
    let patchDone!: () => void;
    trackMarkPatch(new Promise<void>((r) => (patchDone = r)), B);
    const unsaved = flushBeforeClose(4000);
    await settle();
    expect(calls('save_sidecar').map((c) => c.args.imagePath)).toEqual([A]);
    patchDone();
    mainStore.applyBatchMeta({ [B]: meta({ label: 'red' }) });
    expect(await unsaved).toEqual([]);
    expect(calls('save_sidecar').map((c) => c.args.imagePath)).toEqual([A, B]);
    stop();
  });

  it.each<[string, (cmd: string) => unknown, { path: string; error: string | null }[]]>([
    ['a failed write is named with its failure', (cmd) => {
      if (cmd === 'save_sidecar') throw 'No space left on device';
      return null;
    }, [{ path: A, error: 'No space left on device' }]],
    ['a write still running when the time is up is named without one', (cmd) => (cmd === 'save_sidecar' ? new Promise(() => {}) : null),
      [{ path: A, error: null }]],
  ])('at a close %s, and nobody else is told', async (_, a, expected) => {
    answer = a;
    const stop = started(startRecordWriteBack());
    mainStore.applyBatchMeta({ [A]: meta({ rating: 4 }) });
    const unsaved = flushBeforeClose(4000);
    await vi.advanceTimersByTimeAsync(4000);
    expect(await unsaved).toEqual(expected);
    expect(calls('plugin:dialog|message')).toHaveLength(0);
    stop();
  });

  it('at a close a patch that never lands names its photo', async () => {
    const stop = started(startRecordWriteBack());
    trackMarkPatch(new Promise(() => {}), A);
    const unsaved = flushBeforeClose(4000);
    await vi.advanceTimersByTimeAsync(4000);
    expect(await unsaved).toEqual([{ path: A, error: null }]);
    stop();
  });

  it('a record shown from a batch null is read alone before its first write, and never written over a different file', async () => {
    const paths = ['/f/x.jpg', '/f/y.jpg'];
    answer = (cmd, args) => {
      if (cmd === 'load_sidecars') return { '/f/x.jpg': null, '/f/y.jpg': null };
      // y's record exists but the batch could not read it
      if (cmd === 'load_sidecar') return args.imagePath === '/f/y.jpg' ? { version: 2, rating: 5, label: 'blue' } : null;
      return null;
    };
    const loader = started(startRecordLoader());
    const writer = started(startRecordWriteBack());
    mainStore.setBrowse({ dir: '/f', parent: '/', subdirs: [], paths, fingerprint: 'z' });
    mainStore.setCurrentIndex(0);
    await settle();
    fake.calls.length = 0;
    mainStore.applyBatchMeta({ '/f/y.jpg': meta({ rating: 1 }) });
    await vi.advanceTimersByTimeAsync(WRITE_DELAY_MS);
    expect(calls('load_sidecar').map((c) => c.args.imagePath)).toEqual(['/f/y.jpg']);
    expect(calls('save_sidecar')).toHaveLength(0);
    expect(mainStore.peek().metaByPath['/f/y.jpg']).toMatchObject({ rating: 5, label: 'blue' });
    expect(calls('plugin:dialog|message')).toHaveLength(1);
    loader();
    writer();
  });

  it('a single read arriving after a batch null shows the record it read', async () => {
    const paths = ['/f/x.jpg', '/f/y.jpg'];
    let releaseSingle: () => void = () => {};
    answer = (cmd) => {
      if (cmd === 'load_sidecars') return { '/f/x.jpg': null, '/f/y.jpg': null };
      if (cmd === 'load_sidecar') return new Promise((r) => (releaseSingle = () => r({ version: 2, rating: 3, label: null })));
      return null;
    };
    started(startRecordLoader());
    mainStore.setBrowse({ dir: '/f', parent: '/', subdirs: [], paths, fingerprint: 'z' });
    await settle();
    expect(mainStore.peek().metaByPath['/f/x.jpg'].rating).toBe(0);
    releaseSingle();
    await settle();
    expect(mainStore.peek().metaByPath['/f/x.jpg'].rating).toBe(3);
  });
});

describe('culling edits load their targets first', () => {
  it('rating a photo whose record is not loaded keeps its label and pick mark', async () => {
    const A = '/f/a.jpg';
    answer = (cmd) => (cmd === 'load_sidecar' ? { version: 2, rating: 1, label: 'green', selectionStatus: 'picked' } : null);
    openListing([A]);
    expect(await applyRating(A, 4)).toBe(1);
    expect(mainStore.peek().metaByPath[A]).toMatchObject({ rating: 4, label: 'green', selectionStatus: 'picked' });
  });

  it('a failing read refuses the edit and shows the error', async () => {
    const A = '/f/a.jpg';
    answer = (cmd) => {
      if (cmd === 'load_sidecar') throw 'permission denied';
      return null;
    };
    openListing([A]);
    expect(await applyRating(A, 4)).toBe(0);
    expect(mainStore.peek().metaByPath[A]).toBeUndefined();
    expect(calls('plugin:dialog|message')[0].args.message).toBe('permission denied');
  });

  it('an edit requested while the listing is replaced answers 0', async () => {
    const A = '/f/a.jpg';
    openListing([A], loadAll([A]));
    const edit = applyRating(A, 3);
    openListing([A], loadAll([A]));
    expect(await edit).toBe(0);
  });

  it('giving every target its value creates no undo step but answers the count', async () => {
    const [A, B, C] = photos(3);
    openListing([A, B, C], { [A]: meta({ rating: 2 }), [B]: meta({ rating: 2 }), [C]: meta({ rating: 2 }) });
    mainStore.checkRange([A, B, C]);
    expect(await applyRating(B, 2)).toBe(3);
    expect(mainStore.peek().undoStack).toHaveLength(0);
  });
});
