import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createEditedRawThumbnails, QUIET_MS } from './editedRawThumbnails';
import { developDefaults } from '../stores/photoMeta';

class FakeWorker {
  static made: FakeWorker[] = [];
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: (() => void) | null = null;
  posted: unknown[] = [];
  terminated = false;
  constructor() {
    FakeWorker.made.push(this);
  }
  postMessage(m: unknown) {
    this.posted.push(m);
  }
  terminate() {
    this.terminated = true;
  }
  answer(data: unknown) {
    this.onmessage?.({ data } as MessageEvent);
  }
}

describe('edited RAW thumbnails', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
    FakeWorker.made = [];
    URL.createObjectURL = vi.fn(() => `blob:${Math.random()}`);
    URL.revokeObjectURL = vi.fn();
  });
  afterEach(() => vi.useRealTimers());

  const make = () => createEditedRawThumbnails(() => new FakeWorker() as unknown as Worker, window);
  const d = developDefaults();

  it('with the setting off, no worker ever starts', () => {
    const e = make();
    e.scheduleEditedThumbnail('/p/a.nef', d, 'asset://x');
    vi.advanceTimersByTime(5000);
    expect(FakeWorker.made).toHaveLength(0);
  });

  it('makes the thumbnail after a second without input, keyed by the development', () => {
    const e = make();
    e.setEnabled(true);
    e.scheduleEditedThumbnail('/p/a.nef', d, 'asset://x');
    vi.advanceTimersByTime(QUIET_MS - 1);
    expect(FakeWorker.made).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(FakeWorker.made[0].posted).toEqual(['asset://x']);
    FakeWorker.made[0].answer(new Blob(['png']));
    expect(e.editedThumbnailUrl('/p/a.nef', d)).toMatch(/^blob:/);
    expect(e.editedThumbnailUrl('/p/a.nef', { ...d, exposure: 1 })).toBeNull();
  });

  it('moving the mouse postpones the worker indefinitely', () => {
    const e = make();
    e.setEnabled(true);
    e.scheduleEditedThumbnail('/p/a.nef', d, 'asset://x');
    for (let i = 0; i < 10; i++) {
      vi.advanceTimersByTime(900);
      window.dispatchEvent(new Event('pointermove'));
    }
    expect(FakeWorker.made).toHaveLength(0);
  });

  it('switching off revokes every edited image at once', () => {
    const e = make();
    e.setEnabled(true);
    e.scheduleEditedThumbnail('/p/a.nef', d, 'asset://x');
    vi.advanceTimersByTime(QUIET_MS);
    FakeWorker.made[0].answer(new Blob(['png']));
    e.setEnabled(false);
    expect(URL.revokeObjectURL).toHaveBeenCalledTimes(1);
    expect(e.editedThumbnailUrl('/p/a.nef', d)).toBeNull();
  });
});
