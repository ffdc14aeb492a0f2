import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { meta, openListing, resetPage } from '../test/factories';
import { mainStore } from '../stores/mainStore';
import { RECORD_REFRESH_MS, startRecordRefresh } from './recordRefresh';
import { resetWriteBackForTests, startRecordWriteBack, WRITE_DELAY_MS } from './recordWriteBack';

const A = '/f/a.jpg', B = '/f/b.jpg';
let disk: Record<string, unknown>;

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  disk = {};
  installFakeBridge((cmd, args) =>
    cmd === 'load_sidecars' ? Object.fromEntries((args.paths as string[]).map((p) => [p, disk[p] ?? null])) : null,
  );
});
afterEach(() => {
  resetWriteBackForTests();
  vi.useRealTimers();
});

describe('records changed by another program', () => {
  it('show within one refresh period, but never over an edit still on its way to disk', async () => {
    openListing([A, B], { [A]: meta({ rating: 1 }), [B]: meta() });
    const stopWrite = startRecordWriteBack();
    const stop = startRecordRefresh();
    disk[A] = { version: 2, rating: 4, label: 'yellow' };
    disk[B] = { version: 2, rating: 5, label: null };
    await vi.advanceTimersByTimeAsync(RECORD_REFRESH_MS - 100);
    // B's edit waits for its write when the refresh reads the disk.
    mainStore.applyBatchMeta({ [B]: meta({ rating: 2 }) });
    await vi.advanceTimersByTimeAsync(100);
    expect(mainStore.peek().metaByPath[A]).toMatchObject({ rating: 4, label: 'yellow' });
    expect(mainStore.peek().baseMetaByPath[A]).toBe(mainStore.peek().metaByPath[A]);
    expect(mainStore.peek().metaByPath[B].rating).toBe(2);
    stop();
    stopWrite();
  });

  it('a photo whose reads all failed gets its record at the next period', async () => {
    openListing([A, B], { [A]: meta() });
    disk[B] = { version: 2, rating: 3, label: null };
    const stop = startRecordRefresh();
    await vi.advanceTimersByTimeAsync(RECORD_REFRESH_MS);
    expect(mainStore.peek().metaByPath[B]?.rating).toBe(3);
    stop();
  });
});

describe('a slow re-read of the records', () => {
  // The disk as the native side sees it: load_sidecars reads it when it is
  // called and answers a second later; save_sidecar writes it at once.
  const SLOW_READ_MS = 1000;
  beforeEach(() => {
    installFakeBridge((cmd, args) => {
      if (cmd === 'load_sidecars') {
        const read = Object.fromEntries((args.paths as string[]).map((p) => [p, disk[p] ?? null]));
        return new Promise((resolve) => setTimeout(() => resolve(read), SLOW_READ_MS));
      }
      if (cmd === 'save_sidecar') disk[args.imagePath as string] = args.data;
      if (cmd === 'delete_sidecar') delete disk[args.imagePath as string];
      return null;
    });
  });

  it('that began before an edit was written never brings the old marks back', async () => {
    disk[A] = { version: 2, rating: 1, label: null };
    openListing([A, B], { [A]: meta({ rating: 1 }), [B]: meta() });
    const stopWrite = startRecordWriteBack();
    const stop = startRecordRefresh();
    // The edit waits for its write when the re-read reads the disk; the
    // write lands while the read is still on its way back.
    await vi.advanceTimersByTimeAsync(RECORD_REFRESH_MS - 100);
    mainStore.applyBatchMeta({ [A]: meta({ rating: 3 }) });
    await vi.advanceTimersByTimeAsync(100 + WRITE_DELAY_MS);
    expect(disk[A]).toMatchObject({ rating: 3 });
    await vi.advanceTimersByTimeAsync(SLOW_READ_MS);
    expect(mainStore.peek().metaByPath[A].rating).toBe(3);
    // The next edit is laid on the record the user made.
    mainStore.applyBatchMeta({ [A]: meta({ rating: 3, label: 'red' }) });
    await vi.advanceTimersByTimeAsync(WRITE_DELAY_MS);
    expect(disk[A]).toMatchObject({ rating: 3, label: 'red' });
    stop();
    stopWrite();
  });

  it('still takes a change made on disk by another program meanwhile', async () => {
    disk[A] = { version: 2, rating: 1, label: null };
    openListing([A, B], { [A]: meta({ rating: 1 }), [B]: meta() });
    const stopWrite = startRecordWriteBack();
    const stop = startRecordRefresh();
    disk[A] = { version: 2, rating: 5, label: 'blue' };
    await vi.advanceTimersByTimeAsync(RECORD_REFRESH_MS + SLOW_READ_MS);
    expect(mainStore.peek().metaByPath[A]).toMatchObject({ rating: 5, label: 'blue' });
    stop();
    stopWrite();
  });
});
