import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { meta, openListing, resetPage } from '../test/factories';
import { mainStore } from '../stores/mainStore';
import { RECORD_REFRESH_MS, startRecordRefresh } from './recordRefresh';
import { resetWriteBackForTests, startRecordWriteBack } from './recordWriteBack';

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
