import { describe, expect, it } from 'vitest';
import { createThumbnailQueue } from './thumbnailQueue';
import type { Thumbnail } from '../api/types';

function deferredWork() {
  const calls: { path: string; regenerate: boolean; resolve: (t: Thumbnail) => void; reject: (e: unknown) => void }[] = [];
  const work = (path: string, regenerate: boolean) =>
    new Promise<Thumbnail>((resolve, reject) => calls.push({ path, regenerate, resolve, reject }));
  return { calls, work };
}
const flush = () => new Promise((r) => setTimeout(r, 0));
const thumb = (path: string): Thumbnail => ({ path: `/cache/${path}.png`, width: 3, height: 2 });

describe('thumbnail queue', () => {
  it('runs at most four requests and starts the next when one settles', async () => {
    const { calls, work } = deferredWork();
    const q = createThumbnailQueue(work);
    const handles = ['a', 'b', 'c', 'd', 'e', 'f'].map((p) => q.request(p));
    expect(calls.map((c) => c.path)).toEqual(['a', 'b', 'c', 'd']);
    expect(q.inFlight()).toBe(4);
    calls[1].resolve(thumb('b'));
    await expect(handles[1].promise).resolves.toEqual(thumb('b'));
    await flush();
    expect(calls.map((c) => c.path)).toEqual(['a', 'b', 'c', 'd', 'e']);
    expect(q.peakInFlight()).toBe(4);
  });

  it('moves the waiting requests of the photos asked for first to the head of the line, in that order', async () => {
    const { calls, work } = deferredWork();
    const q = createThumbnailQueue(work, 1);
    ['a', 'b', 'c', 'd', 'e'].map((p) => q.request(p));
    // 'a' runs already; 'z' is not asked for at all
    q.promote(['d', 'a', 'z', 'c']);
    for (const next of ['d', 'c', 'b', 'e']) {
      calls.at(-1)!.resolve(thumb(calls.at(-1)!.path));
      await flush();
      expect(calls.at(-1)!.path).toBe(next);
    }
  });

  it('remembers the latest answer per photo, and forgets it when told', async () => {
    const { calls, work } = deferredWork();
    const q = createThumbnailQueue(work);
    const h = q.request('k');
    expect(q.known('k')).toBeUndefined();
    calls[0].resolve(thumb('k'));
    await h.promise;
    h.cancel();
    expect(q.known('k')).toEqual(thumb('k'));
    q.forget('k');
    expect(q.known('k')).toBeUndefined();
  });

  it('shares one call per [path, regenerate] among holders', async () => {
    const { calls, work } = deferredWork();
    const q = createThumbnailQueue(work);
    const a = q.request('x');
    const b = q.request('x');
    const c = q.request('x', true);
    expect(calls.map((k) => [k.path, k.regenerate])).toEqual([['x', false], ['x', true]]);
    calls[0].resolve(thumb('x'));
    expect(await a.promise).toBe(await b.promise);
    void c;
  });

  it('drops a cancelled request before it starts', async () => {
    const { calls, work } = deferredWork();
    const q = createThumbnailQueue(work, 1);
    q.request('a');
    const b = q.request('b');
    b.cancel();
    b.cancel(); // a second cancel does nothing
    calls[0].resolve(thumb('a'));
    await flush();
    await flush();
    expect(calls.map((c) => c.path)).toEqual(['a']);
    expect(q.waitingCount()).toBe(0);
  });

  it('keeps a running request without holders so a new request joins it', async () => {
    const { calls, work } = deferredWork();
    const q = createThumbnailQueue(work);
    const a = q.request('a');
    a.cancel();
    const again = q.request('a');
    expect(calls).toHaveLength(1);
    calls[0].resolve(thumb('a'));
    await expect(again.promise).resolves.toEqual(thumb('a'));
  });

  it('never shares a failure with a later request', async () => {
    const { calls, work } = deferredWork();
    const q = createThumbnailQueue(work);
    const a = q.request('a');
    calls[0].reject('broken');
    await expect(a.promise).rejects.toBe('broken');
    await flush();
    q.request('a');
    expect(calls).toHaveLength(2);
  });

  it('a settled answer stays shared while a holder keeps it, and goes with the last', async () => {
    const { calls, work } = deferredWork();
    const q = createThumbnailQueue(work);
    const a = q.request('a');
    calls[0].resolve(thumb('a'));
    await a.promise;
    await flush();
    const b = q.request('a');
    expect(calls).toHaveLength(1);
    a.cancel();
    b.cancel();
    q.request('a');
    expect(calls).toHaveLength(2);
  });
});
