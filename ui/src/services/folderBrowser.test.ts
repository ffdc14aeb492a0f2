import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { mainStore } from '../stores/mainStore';
import { progressStore } from '../stores/progressStore';
import { browseTo } from './folderBrowser';
import { startRefreshPoll, POLL_INTERVAL_MS } from './refreshPoll';

interface Pending {
  path: string;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
  initial?: number;
}
let pending: Pending[];
let fake: ReturnType<typeof installFakeBridge>;
const listing = (dir: string, images: string[], fingerprint = 'f') => ({ dir, parent: '/', subdirs: [], images, fingerprint });

beforeEach(() => {
  localStorage.clear();
  mainStore.reset();
  progressStore.reset();
  pending = [];
  fake = installFakeBridge();
  window.__TARVILO__!.invoke = (cmd: string, args?: unknown) => {
    const a = JSON.parse(JSON.stringify(args ?? {}));
    fake.calls.push({ cmd, args: a, wire: '' });
    if (cmd === 'browse_directory') {
      return new Promise((resolve, reject) => pending.push({ path: a.path, resolve, reject, initial: a.onInitial.__channel__ }));
    }
    if (cmd === 'load_similar_groups') return Promise.resolve([]);
    return Promise.resolve(null);
  };
});

describe('browseTo', () => {
  it('a newer browse overtakes an older one: only B shows and A\'s late answer is dropped', async () => {
    const a = browseTo('/A');
    const b = browseTo('/B');
    pending[1].resolve(listing('/B', ['/B/1.jpg']));
    await b;
    pending[0].resolve(listing('/A', ['/A/1.jpg']));
    await a;
    expect(mainStore.peek().currentDir).toBe('/B');
    expect(progressStore.peek().scan).toBeNull();
    expect(progressStore.peek().error).toBeNull();
  });

  it('an older browse cancelled by the native side leaves the newer scan running', async () => {
    const a = browseTo('/A');
    void browseTo('/B');
    pending[0].reject('フォルダ読み込みをキャンセルしました');
    await a;
    expect(progressStore.peek().scan?.dir).toBe('/B');
  });

  it('the early listing shows before the dates are read and the records loaded meanwhile stay', async () => {
    const done = browseTo('/A', 'takenAt', 'asc', false);
    fake.send(pending[0].initial!, listing('/A', ['/A/2.jpg', '/A/1.jpg']));
    expect(mainStore.peek().paths).toEqual(['/A/2.jpg', '/A/1.jpg']);
    expect(progressStore.peek().scan?.displayReady).toBe(true);
    mainStore.hydrateMeta('/A/1.jpg', { ...mainStore.peek().metaByPath['/A/1.jpg'], rating: 3 } as never);
    pending[0].resolve(listing('/A', ['/A/1.jpg', '/A/2.jpg']));
    await done;
    expect(mainStore.peek().paths).toEqual(['/A/1.jpg', '/A/2.jpg']);
    expect(mainStore.peek().metaByPath['/A/1.jpg']).toBeDefined();
  });

  it('the first photo of the final order is current when the user has not moved since the early listing', async () => {
    const done = browseTo('/A', 'takenAt', 'asc', false);
    fake.send(pending[0].initial!, listing('/A', ['/A/12.jpg', '/A/07.jpg', '/A/01.jpg']));
    expect(mainStore.peek().currentIndex).toBe(0);
    pending[0].resolve(listing('/A', ['/A/01.jpg', '/A/07.jpg', '/A/12.jpg']));
    await done;
    expect(mainStore.peek().paths[mainStore.peek().currentIndex]).toBe('/A/01.jpg');
  });

  it.each<[string, (s: typeof mainStore) => void]>([
    ['stepped', (s) => s.step(1)],
    ['stepped away and back', (s) => (s.step(1), s.step(-1))],
  ])('after the user %s during the scan, the photo chosen stays current', async (_, move) => {
    const done = browseTo('/A', 'takenAt', 'asc', false);
    fake.send(pending[0].initial!, listing('/A', ['/A/12.jpg', '/A/07.jpg', '/A/01.jpg']));
    move(mainStore);
    const chosen = mainStore.peek().paths[mainStore.peek().currentIndex];
    pending[0].resolve(listing('/A', ['/A/01.jpg', '/A/07.jpg', '/A/12.jpg']));
    await done;
    expect(mainStore.peek().paths[mainStore.peek().currentIndex]).toBe(chosen);
  });

  it('a folder listed anew (sorting) keeps its current photo', async () => {
    mainStore.setSort('fileName', 'asc');
    const first = browseTo('/A', 'fileName', 'asc', false);
    pending[0].resolve(listing('/A', ['/A/01.jpg', '/A/07.jpg', '/A/12.jpg']));
    await first;
    mainStore.setCurrentIndex(1);
    mainStore.setSort('takenAt', 'desc');
    const second = browseTo('/A', 'takenAt', 'desc', false);
    pending[1].resolve(listing('/A', ['/A/12.jpg', '/A/07.jpg', '/A/01.jpg']));
    await second;
    expect(mainStore.peek().paths[mainStore.peek().currentIndex]).toBe('/A/07.jpg');
  });

  it('a failed scan keeps the listing shown before and reports its text', async () => {
    mainStore.setSort('fileName', 'asc');
    const first = browseTo('/A', 'fileName');
    pending[0].resolve(listing('/A', ['/A/1.jpg']));
    await first;
    const second = browseTo('/B', 'fileName');
    pending[1].reject('not a directory: /B');
    await second;
    expect(mainStore.peek().currentDir).toBe('/A');
    expect(progressStore.peek().error).toBe('not a directory: /B');
  });
});

describe('refresh poll', () => {
  it('polls every 5 s with the fingerprint and applies a changed listing; nothing while a scan runs', async () => {
    vi.useFakeTimers();
    mainStore.setBrowse({ dir: '/A', parent: '/', subdirs: [], paths: ['/A/1.jpg'], fingerprint: 'f1' });
    window.__TARVILO__!.invoke = (cmd: string, args?: unknown) => {
      fake.calls.push({ cmd, args: args as Record<string, unknown>, wire: '' });
      return Promise.resolve(cmd === 'refresh_directory' ? listing('/A', ['/A/1.jpg', '/A/2.jpg'], 'f2') : null);
    };
    const stop = startRefreshPoll();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(fake.calls.at(-1)).toMatchObject({ cmd: 'refresh_directory', args: { path: '/A', fingerprint: 'f1', sortKey: 'takenAt' } });
    expect(mainStore.peek().paths).toEqual(['/A/1.jpg', '/A/2.jpg']);
    const n = fake.calls.length;
    progressStore.beginScan('/A');
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 2);
    expect(fake.calls.length).toBe(n);
    stop();
    vi.useRealTimers();
  });
});
