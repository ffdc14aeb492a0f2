// The culling journey in the real main window on a generated folder: open it
// through the explorer, see every thumbnail, step with the arrow keys, rate,
// label and pick from the keyboard and from the thumbnail menu (read back from
// disk), zoom to 100 %, store a crop, and see a failed preview's error text.
// Screenshots of every state in Japanese and English are kept as artefacts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { cullingWindow, eventually, openFolderFromFavourites, removeTree, topBarFaults } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Real key presses through the X server, as a keyboard would send them.
const keys = (...k) => execFileSync('python3', [path.join(here, 'xkeys.py'), '--move', '700', '400', ...k]);

function recordOf(dir, name) {
  for (const data of ['tarvilo', 'lenscradle']) {
    const folder = path.join(dir, data);
    if (!existsSync(folder)) continue;
    const file = readdirSync(folder).find((f) => f.startsWith(name) && f.endsWith('.json'));
    if (file) return JSON.parse(readFileSync(path.join(folder, file), 'utf8'));
  }
  return null;
}

// Where a page point is on the X screen (the window's menu bar sits above
// the page).
async function screenPoint(app, selector, fx = 0.5, fy = 0.5) {
  return app.exec(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
    const top = window.screenY + window.outerHeight - window.innerHeight;
    return [Math.round(window.screenX + r.left + r.width * arguments[1]), Math.round(top + r.top + r.height * arguments[2])];`,
    selector, fx, fy);
}
const mouse = (...steps) => execFileSync('python3', [path.join(here, 'xmouse.py'), ...steps]);
async function rightClick(app, selector) {
  const [x, y] = await screenPoint(app, selector);
  mouse(`move:${x},${y}`, 'click:3');
}

const state = (app) => app.exec('const s = window.__tarviloState?.(); return s ? { dir: s.main.currentDir, paths: s.main.paths, index: s.main.currentIndex, crop: s.main.cropMode, scan: s.progress.scan } : null');

// The settings window's way of switching the language: the native event.
async function setLanguage(app, mode) {
  await app.invoke('plugin:event|emit', { event: 'language-mode-changed', payload: mode });
  await eventually(`language ${mode}`, () => app.exec('return document.documentElement.lang === arguments[0]', mode), 5_000);
  await sleep(150);
}

async function shoot(app, name) {
  for (const lang of ['ja', 'en']) {
    await setLanguage(app, lang);
    await app.screenshot(`culling-${name}-${lang}`);
  }
  await setLanguage(app, 'ja');
}

// Clips and tofu: every visible text element of the chrome must show all of
// its text inside its own box, and no control of the top bar may paint over
// another.
const clippedTexts = async (app) => [...(await chromeClips(app)), ...(await topBarFaults(app))];
const chromeClips = (app) =>
  app.exec(`
    const out = [];
    for (const el of document.querySelectorAll('.l-main button, .l-main span, .l-main div, .l-main label')) {
      if (el.children.length > 0 || !el.textContent.trim()) continue;
      const cs = getComputedStyle(el);
      if (cs.visibility === 'hidden' || cs.display === 'none' || cs.opacity === '0') continue;
      if (cs.textOverflow === 'ellipsis' || cs.direction === 'rtl') continue;
      if (el.scrollWidth > el.clientWidth + 1 && cs.overflow !== 'visible') out.push(el.textContent.trim());
    }
    return out;`);

describe('the culling window', () => {
  let app;
  let dir;
  before(async () => {
    ({ app, dir } = await cullingWindow('tarvilo-e2e-cull-'));
  });
  after(async () => {
    await app?.stop();
    if (dir) removeTree(dir);
  });

  test('shows the empty window, then opens a folder from the explorer', async () => {
    await eventually('main view mounted', () => app.exec('return !!document.querySelector("[data-testid=explorer]")'));
    await shoot(app, '1-no-folder');
    assert.deepEqual(await clippedTexts(app), []);
    // A favourite is the explorer's own way into a folder without the
    // picker; B is bound to the grid view, as a user does in the key dialog.
    await openFolderFromFavourites(app, dir, { 'lens-cradle:keybindings': JSON.stringify({ 'view.grid': { code: 'KeyB' } }) });
    await shoot(app, '2-scanning');
    const s = await eventually('folder open', async () => {
      const v = await state(app);
      return v && v.dir === dir && v.paths.length > 0 && !v.scan ? v : null;
    });
    const names = s.paths.map((p) => path.basename(p));
    assert.equal(names.length, 10, names.join(' '));
    assert.ok(names.includes('DSC_0008.NEF') && !names.includes('DSC_0008.JPG'), 'the RAW+JPEG pair shows as its RAW');
  });

  test('thumbnails appear for every photo without moving the cells', async () => {
    const before = await app.exec('return [...document.querySelectorAll("[data-testid=filmstrip] .p-thumb")].map((c) => c.getBoundingClientRect().width)');
    await eventually('all thumbnails loaded', () =>
      app.exec(`const cells = [...document.querySelectorAll('[data-testid=filmstrip] .p-thumb')];
        return cells.length === 10 && cells.every((c) => { const i = c.querySelector('img'); return i && i.complete && i.naturalWidth > 0; });`),
      30_000,
    );
    const after = await app.exec('return [...document.querySelectorAll("[data-testid=filmstrip] .p-thumb")].map((c) => c.getBoundingClientRect().width)');
    assert.deepEqual(after, before, 'cells keep their size while images arrive');
    await sleep(300);
    await shoot(app, '3-filmstrip-photo');
    assert.deepEqual(await clippedTexts(app), []);
  });

  test('the arrow keys step and the preview follows', async () => {
    const path0 = (await state(app)).paths[0];
    await eventually('first preview painted', () =>
      app.exec('const i = document.querySelector(".p-preview__image"); return !!i && (i.tagName === "CANVAS" || (i.complete && i.naturalWidth > 0))'),
    );
    keys('Right');
    await eventually('second photo current', async () => (await state(app)).index === 1);
    const shown = await eventually('preview of the second photo', () =>
      app.exec('const i = document.querySelector(".p-preview__image"); return i && (i.tagName === "CANVAS" || (i.complete && i.naturalWidth > 0)) ? i.dataset.src : null'),
    );
    assert.ok(shown.includes(encodeURI(path.basename((await state(app)).paths[1]))), shown);
    keys('Left');
    await eventually('back to the first', async () => (await state(app)).paths[(await state(app)).index] === path0);
  });

  test('1-5, the keypad and Z/C/X change the records on disk', async () => {
    const s = await state(app);
    const name = path.basename(s.paths[0]);
    keys('3');
    await eventually('rating 3 on disk', () => recordOf(dir, name)?.rating === 3);
    keys('KP_1');
    await eventually('red label on disk', () => recordOf(dir, name)?.label === 'red');
    keys('z');
    await eventually('picked on disk', () => recordOf(dir, name)?.selectionStatus === 'picked');
    // A pick mark may advance; come back to the first photo for the next keys.
    await app.exec('document.querySelector("[data-testid=filmstrip] .p-thumb").click()');
    keys('c');
    await eventually('rejected on disk', () => recordOf(dir, name)?.selectionStatus === 'rejected');
    await app.exec('document.querySelector("[data-testid=filmstrip] .p-thumb").click()');
    keys('x');
    await eventually('pick mark cleared on disk', () => recordOf(dir, name)?.selectionStatus === 'none');
    keys('5');
    await eventually('rating 5 on disk', () => recordOf(dir, name)?.rating === 5);
  });

  // A right-click (press and release) pops the menu up at the pointer; it
  // stays open after the release and holds the keyboard once mapped. Its
  // items are then chosen with the keyboard, as a user may (GTK skips the
  // disabled target line and the separators).
  test('the thumbnail menu picks, rejects, rates and labels three checked photos at once', async () => {
    const s = await state(app);
    const three = s.paths.slice(1, 4);
    const names = three.map((p) => path.basename(p));
    const bystander = path.basename(s.paths[4]);
    await app.exec(`const cells = [...document.querySelectorAll('[data-testid=filmstrip] .p-thumb')];
      for (const i of [1, 2, 3]) cells[i].querySelector('.p-thumb__check').click();`);
    await eventually('three checked', () => app.exec('return document.querySelectorAll("[data-testid=filmstrip] .p-thumb.is-checked").length === 3'));
    const menuKeys = (...k) => execFileSync('python3', [path.join(here, 'xkeys.py'), ...k]);
    const choose = async (what, steps, holds) => {
      const [x, y] = await screenPoint(app, `[data-testid=filmstrip] .p-thumb[data-path="${three[1]}"]`);
      mouse(`move:${x},${y}`, 'click:3', 'grabbed:10000', 'wait:300');
      menuKeys(...steps, 'Return');
      mouse('released:5000');
      await eventually(what, () => names.every((n) => holds(recordOf(dir, n))), 10_000);
    };
    try {
      await choose('three picked on disk', ['Down'], (r) => r?.selectionStatus === 'picked');
      await choose('three rejected on disk', ['Down', 'Down'], (r) => r?.selectionStatus === 'rejected');
      // "Rating" opens its submenu on its first item, "None": three down is three stars.
      await choose('three rated 3 on disk', ['Down', 'Down', 'Down', 'Down', 'Right', 'Down', 'Down', 'Down'], (r) => r?.rating === 3);
      // "Label": None, Red, Yellow, Green.
      await choose('three labelled green on disk', ['Down', 'Down', 'Down', 'Down', 'Down', 'Right', 'Down', 'Down', 'Down'], (r) => r?.label === 'green');
      for (const n of names) {
        const r = recordOf(dir, n);
        assert.deepEqual([r.selectionStatus, r.rating, r.label], ['rejected', 3, 'green'], n);
      }
      // Photos that were not checked keep their records.
      const other = recordOf(dir, bystander);
      assert.ok(!other || (other.rating === 0 && other.label === null && other.selectionStatus === 'none'), JSON.stringify(other));
      // The menu took the right button's release; the page got it back, so
      // the next real click is a click (not a chord of two buttons).
      const [cx, cy] = await screenPoint(app, `[data-testid=filmstrip] .p-thumb[data-path="${s.paths[5]}"]`);
      mouse(`move:${cx},${cy}`, 'click:1');
      await eventually('a real click after the menu makes its photo current', async () => (await state(app)).index === 5, 5_000);
    } finally {
      // Escape closes a menu left open and then empties the checked set.
      keys('Escape', 'Escape');
      await eventually('nothing checked', () => app.exec('return window.__tarviloState().main.checkedPaths.size === 0'));
    }
  });

  test('zoom shows 100 % and the grid shows the folder', async () => {
    await app.exec('document.querySelector("[data-testid=filmstrip] .p-thumb").click()');
    await eventually('preview painted', () =>
      app.exec('const i = document.querySelector(".p-preview__image"); return !!i && (i.tagName === "CANVAS" || (i.complete && i.naturalWidth > 0))'),
    );
    keys('space');
    const label = await eventually('zoom label 100 %', () => app.exec('return document.querySelector("[data-testid=zoom-label]")?.textContent'));
    assert.equal(label, '100%');
    await shoot(app, '4-zoomed');
    keys('space');
    await eventually('fit again', () => app.exec('return document.querySelector("[data-testid=zoom-label]")?.textContent !== "100%"'));
  });

  test('crop mode stores a crop', async () => {
    // The ratings above rewrote JPEGs' XMP, changing their sizes: the page's
    // 5-second poll takes the new listing, and a new listing ends crop mode.
    // Wait until the page holds the folder as it is now.
    await eventually('the listing on screen is current', () =>
      app.execAsync(`const done = arguments[arguments.length - 1];
        const m = window.__tarviloState().main;
        window.__TARVILO__.invoke('refresh_directory', { path: m.currentDir, sortKey: m.sortKey,
          sortDirection: m.sortDirection, includeSubfolders: m.includeSubfolders, fingerprint: m.browseFingerprint })
          .then((listing) => done(listing === null), () => done(false));`),
    );
    const s = await state(app);
    const name = path.basename(s.paths[0]);
    keys('v');
    await eventually('crop mode on', async () => (await state(app)).crop === true);
    await eventually('overlay shown', () => app.exec('return !!document.querySelector("[data-testid=crop-overlay]")'));
    // Only the previous and next buttons leave in crop mode: the zoom label and reset stay.
    const controls = await app.exec(`return { nav: document.querySelectorAll('.p-preview__nav').length,
      label: document.querySelector('[data-testid=zoom-label]')?.textContent ?? null,
      reset: !!document.querySelector('.p-preview__zoom button') }`);
    assert.deepEqual(controls, { nav: 0, label: controls.label, reset: true });
    assert.ok(controls.label, 'zoom label shown in crop mode');
    await shoot(app, '5-crop-mode');
    // Drag the bottom-right handle a quarter of the frame inward.
    const h = await app.exec(`const o = document.querySelector('[data-testid=crop-overlay]').getBoundingClientRect();
      const b = document.querySelector('[data-handle=br]').getBoundingClientRect();
      return { x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2), w: o.width, h: o.height };`);
    const [x, y] = await screenPoint(app, '[data-handle=br]');
    mouse(`move:${x},${y}`, 'down:1', `move:${x - 40},${y - 40}`, `move:${Math.round(x - h.w / 4)},${Math.round(y - h.h / 4)}`, 'wait:100', 'up:1');
    keys('Return');
    const rec = await eventually('crop on disk', () => {
      const r = recordOf(dir, name);
      return r?.transform?.crop ? r : null;
    });
    assert.ok(rec.transform.crop.width < 0.9 && rec.transform.crop.width > 0.5, JSON.stringify(rec.transform.crop));
  });

  test('a failed preview shows its error text', async () => {
    const s = await state(app);
    const tif = s.paths.findIndex((p) => p.endsWith('.tif'));
    await app.exec(`document.querySelectorAll('[data-testid=filmstrip] .p-thumb')[arguments[0]].click()`, tif);
    const text = await eventually('an image or an error', () =>
      app.exec(`const a = document.querySelector('.p-preview__alert'); if (a) return { error: a.textContent };
        const i = document.querySelector('.p-preview__image'); return i && (i.tagName === 'CANVAS' || (i.complete && i.naturalWidth > 0)) ? { shown: true } : null;`),
    );
    if (text.error !== undefined) assert.ok(text.error.length > 0);
    // A photo that cannot be decoded at all always shows its error.
    const broken = path.join(dir, 'broken.tif');
    execFileSync('sh', ['-c', 'printf "II*\\0garbage" > "$1"', 'sh', broken]);
    await eventually('refresh lists the broken file', async () => (await state(app)).paths.includes(broken), 15_000);
    const idx = (await state(app)).paths.indexOf(broken);
    await app.exec(`document.querySelectorAll('[data-testid=filmstrip] .p-thumb')[arguments[0]].click()`, idx);
    const err = await eventually('error shown', () => app.exec('return document.querySelector(".p-preview__alert")?.textContent ?? null'));
    assert.ok(err.length > 0);
    await shoot(app, '6-error');
  });

  test('the grid shows every photo', async () => {
    keys('b');
    const n = await eventually('grid cells', () => app.exec('return document.querySelectorAll("[data-testid=grid] .p-thumb").length'));
    assert.ok(n >= 10);
    await eventually('grid thumbnails', () =>
      app.exec(`return [...document.querySelectorAll('[data-testid=grid] .p-thumb')].filter((c) => c.querySelector('img')).length >= 10`), 20_000);
    await shoot(app, '7-grid');
    assert.deepEqual(await clippedTexts(app), []);
    keys('b');
    await eventually('preview again', () => app.exec('return !!document.querySelector("[data-testid=preview]")'));
  });
});
