// The preview's stand-in in the real window: while a photo's display picture
// is on its way, the photo's thumbnail fills the same box, and the display
// picture then takes its place without moving anything. The page's requests
// for display pictures are held back here (its fetch is wrapped before the
// folder opens) until the journey lets each one go, so the stand-in is on
// screen for as long as the journey looks at it. Screenshots of both states
// in Japanese and English are kept as artefacts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { cullingWindow, eventually, openFolderFromFavourites, removeTree, setLanguage } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const keys = (...k) => execFileSync('python3', [path.join(here, 'xkeys.py'), '--move', '700', '400', ...k]);

// Display pictures are asked with `?display=<w>x<h>`. Those of the photos
// named in HELD wait in the page until `__releaseDisplay(name)` lets them go
// (and every later one of that photo with them); the others pass, so the
// page's queue of pictures, a few at a time, keeps moving as it would.
const HELD = ['DSC_0001.jpg', 'DSC_0003.jpg'];
const HOLD_DISPLAY = `
  const real = window.fetch.bind(window);
  const holding = new Set(${JSON.stringify(HELD)});
  const held = [];
  const named = (url) => decodeURIComponent(url.split('?')[0].split('/').pop());
  window.__heldDisplay = () => held.map((h) => h.url);
  window.__releaseDisplay = (name) => {
    holding.delete(name);
    for (let i = held.length - 1; i >= 0; i--) if (named(held[i].url) === name) held.splice(i, 1)[0].go();
  };
  window.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    if (!url.includes('display=') || !holding.has(named(url))) return real(input, init);
    return new Promise((resolve, reject) => held.push({ url, go: () => real(input, init).then(resolve, reject) }));
  };`;

const state = (app) => app.exec('const s = window.__tarviloState?.(); return s ? { paths: s.main.paths, index: s.main.currentIndex, scan: s.progress.scan } : null');

// The preview's pictures as drawn: the stand-in and the display picture,
// each with its box on the page, and the box of the frame around them.
const shown = (app) =>
  app.exec(`const box = (e) => { if (!e) return null; const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map((v) => Math.round(v * 2) / 2); };
    const standIn = document.querySelector('.p-preview__standin');
    const image = document.querySelector('.p-preview__image');
    return {
      standIn: standIn && standIn.complete && standIn.naturalWidth > 0 ? box(standIn) : null,
      standInSize: standIn ? [standIn.naturalWidth, standIn.naturalHeight] : null,
      image: image && image.complete && image.naturalWidth > 0 && image.isConnected ? box(image) : null,
      imageSrc: image ? image.dataset.src ?? '' : '',
      clip: box(document.querySelector('.p-preview__clip')),
      strip: box(document.querySelector('[data-testid=filmstrip]')),
    };`);

async function shoot(app, name) {
  for (const lang of ['ja', 'en']) {
    await setLanguage(app, lang);
    await app.screenshot(`standin-${name}-${lang}`);
  }
  await setLanguage(app, 'ja');
}

describe('the preview stand-in', () => {
  let app;
  let dir;
  before(async () => {
    ({ app, dir } = await cullingWindow('tarvilo-e2e-standin-'));
  });
  after(async () => {
    await app?.stop();
    if (dir) removeTree(dir);
  });

  // Shows photo `index` from its thumbnail while its display picture is
  // held, then lets the picture go: the picture lands in the thumbnail's box.
  async function standInThenPicture(index, name) {
    const s = await eventually(`photo ${index} current`, async () => {
      const v = await state(app);
      return v && v.index === index ? v : null;
    });
    const file = path.basename(s.paths[index]);
    const thumb = await eventually(`stand-in of ${file}`, async () => {
      const v = await shown(app);
      return v.standIn && !v.image ? v : null;
    }, 30_000);
    assert.ok((await app.exec('return window.__heldDisplay()')).some((u) => u.includes(`/${file}?`)),
      'the display picture is still on its way');
    await shoot(app, `${name}-thumbnail`);
    // measured again in the language the shots end in
    const before = await shown(app);
    assert.ok(before.standIn && !before.image, 'the stand-in is still shown');
    await app.exec('window.__releaseDisplay(arguments[0])', file);
    const done = await eventually(`display picture of ${file}`, async () => {
      const v = await shown(app);
      return v.image && !v.standIn && v.imageSrc.includes(file) ? v : null;
    }, 30_000);
    assert.deepEqual(done.image, before.standIn, 'the display picture takes the stand-in\'s box');
    assert.deepEqual(done.clip, before.clip, 'the frame around the photo holds still');
    assert.deepEqual(done.strip, before.strip, 'the filmstrip holds still');
    await shoot(app, `${name}-display`);
    return before;
  }

  test('the first photo of a folder shows its thumbnail, then its display picture in the same box', async () => {
    await openFolderFromFavourites(app, dir, {}, HOLD_DISPLAY);
    const open = await eventually('folder open', async () => {
      const v = await state(app);
      return v && v.paths.length === 10 && !v.scan ? v : null;
    });
    assert.deepEqual([open.paths[0], open.paths[2]].map((p) => path.basename(p)), HELD, 'the held photos are the first and the third');
    const thumb = await standInThenPicture(0, '1-landscape');
    const [w, h] = thumb.standIn.slice(2);
    assert.ok(w > h, `a landscape photo's box: ${w} x ${h}`);
  });

  test('a step to a portrait photo shows its thumbnail upright in the portrait box', async () => {
    // DSC_0003.jpg is stored sideways with an EXIF turn.
    keys('Right');
    await eventually('photo 1 current', async () => (await state(app)).index === 1);
    keys('Right');
    const thumb = await standInThenPicture(2, '2-portrait');
    const [w, h] = thumb.standIn.slice(2);
    assert.ok(h > w, `a portrait photo's box: ${w} x ${h}`);
    assert.ok(thumb.standInSize[1] > thumb.standInSize[0], `the thumbnail itself is upright: ${thumb.standInSize}`);
  });
});
