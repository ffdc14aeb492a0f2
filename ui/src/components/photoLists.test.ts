import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadAll, openListing } from '../test/factories';
import { mainStore } from '../stores/mainStore';
import { cellInputs, NATURAL_SIZE_FLUSH_MS } from './photoLists';

const A = '/f/a.jpg', B = '/f/b.jpg', C = '/f/c.jpg';

describe('sizes reported by cells', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
    mainStore.reset();
    openListing([A, B, C], loadAll([A, B, C]));
  });
  afterEach(() => vi.useRealTimers());

  it('a screen of arrivals is stored as one change a moment later', () => {
    const report = cellInputs(mainStore.peek(), A, false, 160).onNaturalSize!;
    let changes = 0;
    const stop = mainStore.state.subscribe(() => changes++);
    changes = 0;
    report(A, { w: 3, h: 2 });
    report(B, { w: 4, h: 3 });
    report(C, { w: 2, h: 5 });
    report(B, { w: 4, h: 3 });
    expect(changes).toBe(0);
    vi.advanceTimersByTime(NATURAL_SIZE_FLUSH_MS);
    stop();
    expect(changes).toBe(1);
    expect(mainStore.peek().imageNaturalSizeByPath).toEqual({ [A]: { w: 3, h: 2 }, [B]: { w: 4, h: 3 }, [C]: { w: 2, h: 5 } });
  });

  it('a size already stored starts no change', () => {
    mainStore.setImageNaturalSize(A, { w: 3, h: 2 });
    const before = mainStore.peek();
    cellInputs(before, A, false, 160).onNaturalSize!(A, { w: 3, h: 2 });
    vi.advanceTimersByTime(NATURAL_SIZE_FLUSH_MS * 2);
    expect(mainStore.peek()).toBe(before);
  });
});
