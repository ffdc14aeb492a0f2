import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createThumbnailQueue } from './thumbnailQueue';
import { CELL_PICTURE_STEPS, cellPictureSide, cellPictureUrl, createThumbnailLoader, type ShownThumbnail } from './thumbnailLoader';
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

describe('cell pictures', () => {
  it('asks for the smallest step that covers the drawn picture', () => {
    const cases: [number, number | null][] = [
      [0, 64], [1, 64], [64, 64], [64.2, 96], [96, 96], [120, 128], [128, 128], [150, 192], [240, 256],
      [300, 384], [512, 512], [513, null], [2000, null],
    ];
    for (const [drawn, want] of cases) expect([drawn, cellPictureSide(drawn)]).toEqual([drawn, want]);
    expect([...CELL_PICTURE_STEPS]).toEqual([...CELL_PICTURE_STEPS].sort((a, b) => a - b));
  });

  it('cells resized within a step keep their address', () => {
    const t = { path: '/c/a.png', width: 640, height: 427, url: 'asset://localhost/c/a.png?retry=0' };
    const sizes = [100, 110, 120, 128].map((s) => cellPictureUrl(t, s));
    expect(new Set(sizes).size).toBe(1);
    expect(sizes[0]).toBe('asset://localhost/c/a.png?retry=0&display=128x128');
    expect(cellPictureUrl(t, 130)).toBe('asset://localhost/c/a.png?retry=0&display=192x192');
  });

  it('draws the file itself when it is at most twice the step or the cell is larger than every step', () => {
    const small = { path: '/c/s.png', width: 300, height: 200, url: 'asset://localhost/c/s.png?retry=1' };
    expect(cellPictureUrl(small, 120)).toBe('asset://localhost/c/s.png?retry=1&display=128x128');
    expect(cellPictureUrl(small, 150)).toBe(small.url); // 192 a side: 300 is less than twice that
    expect(cellPictureUrl(small, 400)).toBe(small.url);
    const big = { path: '/c/b.png', width: 640, height: 640, url: 'asset://localhost/c/b.png?retry=0' };
    expect(cellPictureUrl(big, 256)).toBe('asset://localhost/c/b.png?retry=0&display=256x256');
    expect(cellPictureUrl(big, 300)).toBe(big.url);
    expect(cellPictureUrl(big, 600)).toBe(big.url);
  });

  it('a regenerated thumbnail gets another address for the same step', () => {
    const t0 = { path: '/c/a.png', width: 640, height: 427, url: 'asset://localhost/c/a.png?retry=0' };
    const t1 = { ...t0, url: 'asset://localhost/c/a.png?retry=1' };
    expect(cellPictureUrl(t0, 120)).not.toBe(cellPictureUrl(t1, 120));
  });
});

