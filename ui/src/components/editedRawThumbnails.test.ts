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

  // Instances of earlier cases still listen on `window`: cases that send
  // window events to one instance give it a target of its own.
  const make = (win: EventTarget = window) => createEditedRawThumbnails(() => new FakeWorker() as unknown as Worker, win as Window);
  const d = developDefaults();
  // The setting on and one edited thumbnail made for the shown photo.
  const oneMade = () => {
    const e = make();
    e.setEnabled(true);
    e.scheduleEditedThumbnail('/p/a.nef', d, 'asset://x');
    vi.advanceTimersByTime(QUIET_MS);
    FakeWorker.made[0].answer(new Blob(['png']));
    return e;
  };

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
    const e = oneMade();
    e.setEnabled(false);
    expect(URL.revokeObjectURL).toHaveBeenCalledTimes(1);
    expect(e.editedThumbnailUrl('/p/a.nef', d)).toBeNull();
  });

  // The setting switched on while a RAW photo is shown: here, from another
  // window (the settings window writes the storage), or after the preview
  // moved on (nothing to make then).
  const switchOn = {
    here: (e: ReturnType<typeof make>) => e.setEnabled(true),
    'another window': (_e: ReturnType<typeof make>, win: EventTarget) => {
      localStorage.setItem('tarvilo:raw-edited-thumbnails', 'true');
      win.dispatchEvent(new StorageEvent('storage', { key: 'tarvilo:raw-edited-thumbnails' }));
    },
  };
  for (const [where, on] of Object.entries(switchOn)) {
    it(`switched on ${where} while a photo is shown, makes its thumbnail after a second`, () => {
      const win = new EventTarget();
      const e = make(win);
      e.scheduleEditedThumbnail('/p/a.nef', d, 'asset://x');
      vi.advanceTimersByTime(5000);
      expect(FakeWorker.made).toHaveLength(0);
      on(e, win);
      vi.advanceTimersByTime(QUIET_MS);
      expect(FakeWorker.made).toHaveLength(1);
      expect(FakeWorker.made[0].posted).toEqual(['asset://x']);
      FakeWorker.made[0].answer(new Blob(['png']));
      expect(e.editedThumbnailUrl('/p/a.nef', d)).toMatch(/^blob:/);
      // on again with the image made: nothing new
      on(e, win);
      vi.advanceTimersByTime(QUIET_MS);
      expect(FakeWorker.made).toHaveLength(1);
    });
  }

  it('switched on after the preview left the photo, makes nothing', () => {
    const e = make();
    e.scheduleEditedThumbnail('/p/a.nef', d, 'asset://x');
    e.cancelEditedThumbnail();
    e.setEnabled(true);
    vi.advanceTimersByTime(5000);
    expect(FakeWorker.made).toHaveLength(0);
  });

  it('switched off and on again, makes the shown photo\'s thumbnail anew', () => {
    const e = oneMade();
    e.setEnabled(false);
    vi.advanceTimersByTime(5000);
    expect(FakeWorker.made).toHaveLength(1);
    e.setEnabled(true);
    vi.advanceTimersByTime(QUIET_MS);
    expect(FakeWorker.made).toHaveLength(2);
    expect(FakeWorker.made[1].posted).toEqual(['asset://x']);
  });
});
