import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createThumbnailQueue } from './thumbnailQueue';
import { createThumbnailLoader, type ShownThumbnail } from './thumbnailLoader';
import type { Thumbnail } from '../api/types';

describe('thumbnail loader', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup(answers: ((path: string, regenerate: boolean) => Promise<Thumbnail>)) {
    const calls: [string, boolean][] = [];
    const queue = createThumbnailQueue((p, r) => {
      calls.push([p, r]);
      return answers(p, r);
    });
    const shown: (ShownThumbnail | null)[] = [];
    const loader = createThumbnailLoader((t) => shown.push(t), queue);
    return { calls, shown, loader };
  }

  it('shows the answer with its asset address', async () => {
    const { shown, loader } = setup(async (p) => ({ path: `/c/${p}.png`, width: 6, height: 4 }));
    loader.setPath('a.jpg');
    await vi.runAllTimersAsync();
    expect(shown.at(-1)).toEqual({ path: '/c/a.jpg.png', width: 6, height: 4, url: 'asset://localhost/c/a.jpg.png?retry=0' });
  });

  it('asks again with regeneration after 150 ms when the image fails to load', async () => {
    const { calls, shown, loader } = setup(async (p) => ({ path: `/c/${p}.png`, width: 6, height: 4 }));
    loader.setPath('a.jpg');
    await vi.runAllTimersAsync();
    loader.onImageError();
    expect(shown.at(-1)).toBeNull();
    await vi.advanceTimersByTimeAsync(149);
    expect(calls).toEqual([['a.jpg', false]]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toEqual([['a.jpg', false], ['a.jpg', true]]);
    expect(shown.at(-1)?.url).toBe('asset://localhost/c/a.jpg.png?retry=1');
  });

  it('three failures in a row leave the placeholder and ask no more', async () => {
    const { calls, shown, loader } = setup(() => Promise.reject('no'));
    loader.setPath('a.jpg');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls).toEqual([['a.jpg', false], ['a.jpg', true], ['a.jpg', true]]);
    expect(shown.at(-1)).toBeNull();
  });

  it('drops a late answer for a path the cell has left', async () => {
    let release!: (t: Thumbnail) => void;
    const { shown, loader } = setup((p) =>
      p === 'slow.jpg' ? new Promise((r) => (release = r)) : Promise.resolve({ path: '/c/fast.png', width: 1, height: 1 }),
    );
    loader.setPath('slow.jpg');
    loader.setPath('fast.jpg');
    await vi.runAllTimersAsync();
    release({ path: '/c/slow.png', width: 1, height: 1 });
    await vi.runAllTimersAsync();
    expect(shown.filter(Boolean).map((t) => t!.path)).toEqual(['/c/fast.png']);
  });
});
