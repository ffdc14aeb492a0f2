import { afterEach, describe, expect, it } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { PRELOAD_KEEP, createPreviewPreloader, knownAddress, needsDecoding, notePhotoRewritten, sharedDisplayDecode, versioned } from './previewSource';
import { createRenditionQueue, displayAddress, parseNaturalSize, renditionArea, type Loaded } from './displayRenditions';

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

  it('knows a photo\'s address without waiting once its plain decode has answered', async () => {
    installFakeBridge((_c, a) => `/cache/${String(a.imagePath).split('/').pop()}.jpg`);
    expect(knownAddress('/p/k.jpg')).toBe('asset://localhost/p/k.jpg');
    expect(knownAddress('/p/k.nef')).toBeNull();
    await sharedDisplayDecode('/p/k.nef', { rotation: 1, orientationRotation: 0, crop: null, fillRotation: true });
    await flush();
    expect(knownAddress('/p/k.nef')).toBeNull();
    await sharedDisplayDecode('/p/k.nef');
    await flush();
    expect(knownAddress('/p/k.nef')).toBe('asset://localhost/cache/k.nef.jpg');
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
    renditionArea.width = 0;
    renditionArea.height = 0;
  });

  // A loader that answers nothing until told, and records what it was asked.
  function fakeLoader() {
    const asked: string[] = [];
    const pending = new Map<string, (l: Loaded | null) => void>();
    const load = (address: string) => {
      asked.push(address);
      return new Promise<Loaded | null>((resolve) => {
        pending.set(address, resolve);
      });
    };
    const answer = (address: string) =>
      pending.get(address)!({ image: new Image(), natural: { w: 6000, h: 4000 }, release: () => {} });
    return { asked, load, answer };
  }

  it('asks display pictures for five on each side, nearest first, RAW through the display decode', async () => {
    renditionArea.width = 1200;
    renditionArea.height = 800;
    const fake = installFakeBridge((_c, a) => `/cache/${String(a.imagePath).split('/').pop()}.jpg`);
    const loader = fakeLoader();
    const queue = createRenditionQueue(loader.load, 3);
    const paths = Array.from({ length: 60 }, (_, i) => (i % 2 ? `/p/${i}.nef` : `/p/${i}.jpg`));
    const pre = createPreviewPreloader(queue);
    pre.update(paths, 10);
    await flush();
    expect([...pre.table.keys()].sort()).toEqual(paths.slice(5, 16).sort());
    expect(fake.calls.map((c) => c.args.imagePath).sort()).toEqual(paths.slice(5, 16).filter((p) => p.endsWith('.nef')).sort());
    expect(pre.table.get('/p/6.jpg')!.url).toBe('asset://localhost/p/6.jpg');
    expect(pre.table.get('/p/7.nef')!.url).toBe('asset://localhost/cache/7.nef.jpg');
    // three at a time, the current photo first
    expect(loader.asked[0]).toBe('asset://localhost/p/10.jpg?display=1200x800');
    // (the RAW photos' addresses come later, from their display decode)
    expect(loader.asked).toEqual([
      'asset://localhost/p/10.jpg?display=1200x800',
      'asset://localhost/p/12.jpg?display=1200x800',
      'asset://localhost/p/8.jpg?display=1200x800',
    ]);
    loader.answer(loader.asked[0]);
    await flush();
    const r = pre.rendition('asset://localhost/p/10.jpg')!;
    expect(r.done).toBe(true);
    expect(r.natural).toEqual({ w: 6000, h: 4000 });
    expect(loader.asked).toHaveLength(4);
  });

  it('keeps the 32 most recent and drops pictures not started for photos the window left', async () => {
    renditionArea.width = 100;
    renditionArea.height = 100;
    installFakeBridge(() => '/cache/x.jpg');
    const loader = fakeLoader();
    const queue = createRenditionQueue(loader.load, 1);
    const paths = Array.from({ length: 60 }, (_, i) => `/p/${i}.jpg`);
    const pre = createPreviewPreloader(queue);
    for (let i = 10; i < 50; i++) pre.update(paths, i);
    await flush();
    expect(pre.table.size).toBe(PRELOAD_KEEP);
    expect(pre.table.has('/p/54.jpg')).toBe(true);
    expect(pre.table.has('/p/5.jpg')).toBe(false);
    // one at a time: pictures asked for photos the window left still run
    // unseen (the native side finishes them), at most twice the limit;
    // pictures not started for them were dropped, so only the window's
    // eleven wait
    expect(queue.running).toBe(2);
    expect(queue.wanted).toBe(0);
    expect(queue.waiting).toBe(11);
    expect(pre.rendition('asset://localhost/p/10.jpg')).toBeUndefined();
    // a key held: only the current photo stays in line
    pre.update(paths, 30, 0);
    expect(queue.waiting).toBe(1);
  });

  it('lets the photo a held key stops on start as soon as a slot frees, not behind the photos it passed', async () => {
    renditionArea.width = 100;
    renditionArea.height = 100;
    const loader = fakeLoader();
    const queue = createRenditionQueue(loader.load, 3);
    const paths = Array.from({ length: 40 }, (_, i) => `/p/${i}.jpg`);
    const pre = createPreviewPreloader(queue);
    // every step of a held key asks for its photo; none of them is answered
    for (let i = 1; i <= 20; i++) {
      pre.update(paths, i, 0);
      pre.ensure(`asset://localhost/p/${i}.jpg`, paths[i]);
    }
    // never more than twice the limit asked of the native side together;
    // only the photo under the cursor waits, for the first slot to free
    expect(queue.running).toBe(6);
    expect(queue.wanted).toBe(0);
    expect(queue.waiting).toBe(1);
    loader.answer(loader.asked[0]);
    await flush();
    expect(loader.asked.at(-1)).toBe('asset://localhost/p/20.jpg?display=100x100');
    expect(queue.wanted).toBe(1);
    loader.answer('asset://localhost/p/20.jpg?display=100x100');
    await flush();
    expect(pre.rendition('asset://localhost/p/20.jpg')!.image).not.toBeNull();
  });

  it.each([
    [1, ['/p/10.jpg', '/p/11.jpg', '/p/12.jpg', '/p/13.jpg']],
    [-1, ['/p/10.jpg', '/p/9.jpg', '/p/8.jpg', '/p/7.jpg']],
  ] as const)('while a key is held in direction %d, asks for the photos ahead only, nearest first', (direction, want) => {
    renditionArea.width = 100;
    renditionArea.height = 100;
    const loader = fakeLoader();
    const pre = createPreviewPreloader(createRenditionQueue(loader.load, 8));
    const paths = Array.from({ length: 40 }, (_, i) => `/p/${i}.jpg`);
    pre.update(paths, 10, undefined, { ahead: 3, direction });
    expect(loader.asked).toEqual(want.map((p) => `asset://localhost${p}?display=100x100`));
  });

  it('asks again when the view changes size, and a failure leaves no picture', async () => {
    renditionArea.width = 100;
    renditionArea.height = 100;
    const loader = fakeLoader();
    const pre = createPreviewPreloader(createRenditionQueue(loader.load, 4));
    const r1 = pre.ensure('asset://localhost/p/a.jpg', '/p/a.jpg')!;
    expect(r1.box).toBe('100x100');
    renditionArea.width = 200;
    const r2 = pre.rendition('asset://localhost/p/a.jpg')!;
    expect(r2).not.toBe(r1);
    expect(r1.done).toBe(true);
    expect(r2.box).toBe('200x100');
    await flush();
    const failing = createPreviewPreloader(createRenditionQueue(async () => null, 4));
    const r3 = failing.ensure('asset://localhost/p/b.jpg', '/p/b.jpg')!;
    const settled = await r3.ready;
    expect(settled.image).toBeNull();
    expect(settled.done).toBe(true);
  });

  it('has no picture to ask for before the view has a size', () => {
    const loader = fakeLoader();
    const pre = createPreviewPreloader(createRenditionQueue(loader.load, 4));
    expect(pre.ensure('asset://localhost/p/a.jpg', '/p/a.jpg')).toBeUndefined();
    expect(loader.asked).toHaveLength(0);
  });
});

describe('display addresses', () => {
  it.each([
    ['asset://localhost/p/a.jpg', '10x20', 'asset://localhost/p/a.jpg?display=10x20'],
    ['asset://localhost/p/a.jpg?v=2', '10x20', 'asset://localhost/p/a.jpg?v=2&display=10x20'],
  ])('%s', (url, box, want) => expect(displayAddress(url, box)).toBe(want));

  it.each([
    ['6000x4000', { w: 6000, h: 4000 }], [null, null], ['', null], ['0x10', null], ['12x', null], ['1x2x3', null],
  ])('natural size %s', (text, want) => expect(parseNaturalSize(text)).toEqual(want));

  it('gives a rewritten photo a new address', () => {
    expect(versioned('asset://localhost/p/r.jpg', '/p/r.jpg')).toBe('asset://localhost/p/r.jpg');
    notePhotoRewritten('/p/r.jpg');
    expect(versioned('asset://localhost/p/r.jpg', '/p/r.jpg')).toBe('asset://localhost/p/r.jpg?v=1');
    notePhotoRewritten('/p/r.jpg');
    expect(versioned('asset://localhost/p/r.jpg', '/p/r.jpg')).toBe('asset://localhost/p/r.jpg?v=2');
  });
});
