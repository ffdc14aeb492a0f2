import { describe, expect, it } from 'vitest';
import type { Thumbnail } from '../api/types';
import { STAND_IN_AHEAD_HELD, STAND_IN_KEEP, createStandIns, standInWindow } from './standIns';
import { createThumbnailQueue } from './thumbnailQueue';

const flush = () => new Promise((r) => setTimeout(r, 0));
const paths = Array.from({ length: 40 }, (_, i) => `/p/${i}.jpg`);

// A queue whose answers come when told, and a decoder that records what it
// decoded (a failing address decodes to nothing).
function fakes() {
  const asked: string[] = [];
  const answers = new Map<string, (t: Thumbnail) => void>();
  const queue = createThumbnailQueue((p) => {
    asked.push(p);
    return new Promise<Thumbnail>((resolve) => answers.set(p, resolve));
  }, 4);
  const decoded: string[] = [];
  // decoded pictures of 100 x 50 pixels (20,000 bytes), or as the address says
  const decode = async (url: string) => {
    decoded.push(url);
    if (url.includes('broken')) return null;
    const img = new Image();
    img.src = url;
    const wide = /wide/.test(url);
    Object.defineProperty(img, 'naturalWidth', { value: wide ? 400 : 100 });
    Object.defineProperty(img, 'naturalHeight', { value: 50 });
    return img;
  };
  const answer = (p: string, w = 6000, h = 4000) => answers.get(p)!({ path: `/cache/${p.split('/').pop()}.png`, width: w, height: h });
  return { queue, asked, decoded, decode, answer };
}

describe('stand-in window', () => {
  it.each([
    ['at a culler\'s pace, five each side, ahead first', 10, 1, false, ['/p/10.jpg', '/p/11.jpg', '/p/9.jpg', '/p/12.jpg', '/p/8.jpg']],
    ['stepping back, the photos before come first', 10, -1, false, ['/p/10.jpg', '/p/9.jpg', '/p/11.jpg', '/p/8.jpg', '/p/12.jpg']],
    ['at the folder\'s end', 39, 1, false, ['/p/39.jpg', '/p/38.jpg', '/p/37.jpg', '/p/36.jpg', '/p/35.jpg']],
  ] as const)('%s', (_name, index, direction, held, first) => {
    expect(standInWindow(paths, index, direction, held).slice(0, 5)).toEqual(first);
  });

  it('reaches further ahead and one behind while a key is held', () => {
    const w = standInWindow(paths, 10, 1, true);
    expect(w).toHaveLength(STAND_IN_AHEAD_HELD + 2);
    expect(w).toContain(`/p/${10 + STAND_IN_AHEAD_HELD}.jpg`);
    expect(w).toContain('/p/9.jpg');
    expect(w).not.toContain('/p/8.jpg');
    // every photo of a held key's window keeps its thumbnail
    expect(w.length).toBeLessThanOrEqual(STAND_IN_KEEP);
  });

  it('is empty without a current photo', () => {
    expect(standInWindow(paths, -1, 1, false)).toEqual([]);
    expect(standInWindow([], 0, 1, false)).toEqual([]);
  });
});

describe('stand-ins', () => {
  it('decodes a wanted photo\'s thumbnail once answered, with the photo\'s size from its record', async () => {
    const f = fakes();
    const s = createStandIns(f.queue, f.decode, 8);
    s.want(['/p/1.jpg']);
    expect(s.get('/p/1.jpg')).toBeNull();
    const ready = s.ready('/p/1.jpg')!;
    f.answer('/p/1.jpg', 4000, 6000);
    await ready;
    expect(f.decoded).toEqual(['asset://localhost/cache/1.jpg.png']);
    expect(s.get('/p/1.jpg')!.natural).toEqual({ w: 4000, h: 6000 });
  });

  it('takes a thumbnail another holder already had answered without asking again', async () => {
    const f = fakes();
    const cell = f.queue.request('/p/2.jpg');
    f.answer('/p/2.jpg');
    await cell.promise;
    cell.cancel();
    const s = createStandIns(f.queue, f.decode, 8);
    s.want(['/p/2.jpg']);
    await s.ready('/p/2.jpg');
    expect(f.asked).toEqual(['/p/2.jpg']);
    expect(s.get('/p/2.jpg')).not.toBeNull();
  });

  it('keeps the most recently wanted and lets the others go, cancelling their requests', async () => {
    const f = fakes();
    const queue = createThumbnailQueue((p) => {
      f.asked.push(p);
      return new Promise<Thumbnail>(() => {});
    }, 2);
    const s = createStandIns(queue, f.decode, 3);
    s.want(['/p/1.jpg', '/p/2.jpg', '/p/3.jpg']);
    s.want(['/p/4.jpg']);
    expect(s.size()).toBe(3);
    expect(s.ready('/p/1.jpg')).not.toBeNull();
    expect(s.ready('/p/3.jpg')).toBeNull();
    // asked in order, the nearest first; the dropped photo's request had not
    // started, so it never reaches the native side
    await flush();
    expect(f.asked).toEqual(['/p/1.jpg', '/p/2.jpg']);
    expect(queue.waitingCount()).toBe(1);
  });

  it('lets the least recently wanted go beyond the budget of decoded bytes, but never one of the latest window', async () => {
    const f = fakes();
    // room for three small pictures (20,000 bytes each) or one wide one (80,000)
    const s = createStandIns(f.queue, f.decode, 8, 60_000);
    const settle = async (ps: string[]) => {
      s.want(ps);
      for (const p of ps) if (!s.get(p)) f.answer(p);
      await Promise.all(ps.map((p) => s.ready(p)));
    };
    await settle(['/p/1.jpg', '/p/2.jpg', '/p/3.jpg']);
    expect(s.bytes()).toBe(60_000);
    await settle(['/p/4.jpg']);
    expect(s.size()).toBe(3);
    expect(s.ready('/p/3.jpg')).toBeNull();
    expect(s.bytes()).toBe(60_000);
    // a window that weighs more than the budget is kept whole
    s.want(['/p/wide5.jpg', '/p/wide6.jpg']);
    f.answer('/p/wide5.jpg');
    f.answer('/p/wide6.jpg');
    await Promise.all([s.ready('/p/wide5.jpg'), s.ready('/p/wide6.jpg')]);
    expect(s.get('/p/wide5.jpg')).not.toBeNull();
    expect(s.get('/p/wide6.jpg')).not.toBeNull();
    expect(s.size()).toBe(2);
    expect(s.bytes()).toBe(160_000);
  });

  it('offers nothing for a thumbnail that cannot be decoded, and settles all the same', async () => {
    const f = fakes();
    const s = createStandIns(f.queue, f.decode, 8);
    s.want(['/p/broken.jpg']);
    f.answer('/p/broken.jpg');
    await s.ready('/p/broken.jpg');
    expect(s.get('/p/broken.jpg')).toBeNull();
  });
});
