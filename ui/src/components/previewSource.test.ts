import { afterEach, describe, expect, it } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { PRELOAD_KEEP, createPreviewPreloader, needsDecoding, sharedDisplayDecode } from './previewSource';

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('what needs decoding', () => {
  it.each([
    ['/a/x.jpg', false], ['/a/x.JPEG', false], ['/a/x.png', false], ['/a/x.webp', false],
    ['/a/x.NEF', true], ['/a/x.cr2', true], ['/a/x.tif', true], ['/a/x.TIFF', true], ['/a/x.heic', true], ['/a/x.avif', true],
    ['/a/x.heif', true], ['/a/noext', false],
  ])('%s -> %s', (p, want) => expect(needsDecoding(p)).toBe(want));
});

describe('shared display decode', () => {
  afterEach(() => {
    delete window.__TARVILO__;
  });

  it('merges identical pending requests and asks again once settled', async () => {
    const fake = installFakeBridge(() => '/cache/x.jpg');
    const a = sharedDisplayDecode('/p/x.nef');
    const b = sharedDisplayDecode('/p/x.nef');
    const c = sharedDisplayDecode('/p/x.nef', { rotation: 1, orientationRotation: 0, crop: null, fillRotation: true });
    expect(a).toBe(b);
    expect(c).not.toBe(a);
    await Promise.all([a, b, c]);
    await flush();
    sharedDisplayDecode('/p/x.nef');
    expect(fake.calls.filter((k) => k.cmd === 'decode_raw_for_display')).toHaveLength(3);
  });

  it('passes a failure to every waiting caller', async () => {
    installFakeBridge(() => {
      throw 'decode failed: /p/x.tif';
    });
    const a = sharedDisplayDecode('/p/x.tif');
    const b = sharedDisplayDecode('/p/x.tif');
    await expect(a).rejects.toBe('decode failed: /p/x.tif');
    await expect(b).rejects.toBe('decode failed: /p/x.tif');
  });
});

describe('preloader', () => {
  afterEach(() => {
    delete window.__TARVILO__;
  });

  it('fetches five on each side, RAW through the display decode, and keeps the 32 most recent', async () => {
    const fake = installFakeBridge((_c, a) => `/cache/${String(a.imagePath).split('/').pop()}.jpg`);
    const paths = Array.from({ length: 60 }, (_, i) => (i % 2 ? `/p/${i}.nef` : `/p/${i}.jpg`));
    const pre = createPreviewPreloader(() => new Image());
    pre.update(paths, 10);
    await flush();
    expect([...pre.table.keys()].sort()).toEqual(paths.slice(5, 16).sort());
    expect(fake.calls.map((c) => c.args.imagePath)).toEqual(paths.slice(5, 16).filter((p) => p.endsWith('.nef')));
    expect(pre.table.get('/p/6.jpg')!.src).toBe('asset://localhost/p/6.jpg');
    expect(pre.table.get('/p/7.nef')!.src).toBe('asset://localhost/cache/7.nef.jpg');
    for (let i = 10; i < 50; i++) {
      pre.update(paths, i);
      await flush();
    }
    expect(pre.table.size).toBe(PRELOAD_KEEP);
    expect(pre.table.has('/p/54.jpg')).toBe(true);
    expect(pre.table.has('/p/5.nef')).toBe(false);
  });
});
