import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createEditedRawThumbnails, offerShownPicture, QUIET_MS } from './editedRawThumbnails';
import { defaultPhotoMeta, developDefaults, type PhotoMeta } from '../stores/photoMeta';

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

  // The shown picture is the whole photo whatever its geometry: the cell
  // draws the crop and the angle over the edited image.
  const geometries: [string, (m: PhotoMeta) => void][] = [
    ['as shot', () => {}],
    ['cropped', (m) => { m.transform.crop = { x: 0.1, y: 0.2, width: 0.5, height: 0.6 }; }],
    ['straightened', (m) => { m.transform.rotation = -2.5; }],
    ['cropped and straightened', (m) => { m.transform.crop = { x: 0, y: 0, width: 0.8, height: 0.8 }; m.transform.rotation = 4; m.transform.fillRotation = true; }],
    ['turned a quarter', (m) => { m.transform.orientationRotation = 90; }],
  ];
  for (const [name, shape] of geometries) {
    it(`a ${name} RAW photo the preview shows gets its edited thumbnail`, () => {
      const e = make();
      e.setEnabled(true);
      const meta = defaultPhotoMeta();
      shape(meta);
      meta.develop = { ...meta.develop, exposure: 0.7 };
      offerShownPicture(e, '/p/a.nef', meta, 'asset://dev');
      vi.advanceTimersByTime(QUIET_MS);
      expect(FakeWorker.made).toHaveLength(1);
      expect(FakeWorker.made[0].posted).toEqual(['asset://dev']);
      FakeWorker.made[0].answer(new Blob(['png']));
      expect(e.editedThumbnailUrl('/p/a.nef', meta.develop)).toMatch(/^blob:/);
      expect(e.editedThumbnailUrl('/p/a.nef', d)).toBeNull();
    });
  }

  it('photos that are not RAW, and RAWs without a record, are offered as they should be', () => {
    const calls: [string, unknown, string][] = [];
    const target = { scheduleEditedThumbnail: (p: string, dev: unknown, s: string) => void calls.push([p, dev, s]) };
    const cropped = defaultPhotoMeta();
    cropped.transform.crop = { x: 0.1, y: 0.1, width: 0.5, height: 0.5 };
    offerShownPicture(target, '/p/a.jpg', cropped, 'asset://a');
    offerShownPicture(target, '/p/b.tif', undefined, 'asset://b');
    expect(calls).toEqual([]);
    offerShownPicture(target, '/p/C.CR3', undefined, 'asset://c');
    expect(calls).toEqual([['/p/C.CR3', d, 'asset://c']]);
  });
});

