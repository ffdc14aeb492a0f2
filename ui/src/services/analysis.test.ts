import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { openListing, photos } from '../test/factories';
import { mainStore } from '../stores/mainStore';
import { progressStore } from '../stores/progressStore';
import { exifSuggestions, matchExif } from './exifIndexer';
import { startFocusEvaluation } from './focusEvaluation';

beforeEach(() => {
  localStorage.clear();
  mainStore.reset();
  progressStore.reset();
});

describe('focus evaluation', () => {
  it('20 photos: one cached call, then 8 and 4 with the current photo first, then one flush', async () => {
    vi.useFakeTimers();
    const paths = photos(20);
    const cached = Object.fromEntries(paths.slice(0, 8).map((p) => [p, false]));
    const fake = installFakeBridge((cmd, args) =>
      cmd === 'get_focus_warnings' ? (args.cachedOnly ? cached : Object.fromEntries((args.paths as string[]).map((p) => [p, true]))) : null,
    );
    openListing(paths);
    mainStore.setCurrentIndex(15);
    const stop = startFocusEvaluation();
    progressStore.startFocusEvaluation();
    await vi.advanceTimersByTimeAsync(100);
    const focus = fake.calls.filter((c) => c.cmd === 'get_focus_warnings' || c.cmd === 'flush_focus_cache');
    // the first run (not requested) made one cached pass before the request
    const requested = focus.slice(1);
    expect(requested.map((c) => [c.cmd, (c.args.paths as string[] | undefined)?.length ?? 0])).toEqual([
      ['get_focus_warnings', 20], ['get_focus_warnings', 8], ['get_focus_warnings', 4], ['flush_focus_cache', 0],
      ['get_focus_warnings', 20],
    ]);
    expect((requested[1].args.paths as string[])[0]).toBe(paths[15]);
    expect(progressStore.peek().focusRequested).toBe(false);
    expect(progressStore.peek().focus).toBeNull();
    stop();
    vi.useRealTimers();
  });
});

describe('EXIF filter', () => {
  const index = {
    '/a': { camera: 'NIKON Z 8', lens: 'NIKKOR Z 24-70mm', focalLength: '50 mm', iso: '200', takenAt: '2024-05-01 10:00:00' },
    '/b': { camera: 'Canon EOS R5', lens: '""', focalLength: '35 mm', iso: ' ', takenAt: '2024-05-02 11:00:00' },
  } as never;

  it.each([
    ['iso 200', ['/a']], ['canon', ['/b']], ['2024-05-02', ['/b']], ['nikkor', ['/a']], ['mm', ['/a', '/b']],
  ])('%s matches %j', (q, expected) => expect(matchExif(q, index)).toEqual(expected));

  it('suggestions skip empty and quote-only values', () => {
    expect(exifSuggestions(index)).toEqual(
      ['200', '2024-05-01', '2024-05-02', '35 mm', '50 mm', 'Canon EOS R5', 'ISO 200', 'NIKKOR Z 24-70mm', 'NIKON Z 8'].sort((x, y) => x.localeCompare(y)),
    );
  });
});
