// The settings window and the manual in the real program: opened through the
// menu, every tab in both languages (screenshots at the window's own size),
// a language switch that every window follows, a key rebound in the editor
// that the main window obeys at once, a conflict shown, cache limits applied.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, utimesSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import {
  App, ARTIFACTS, eventually, openFolderFromFavourites, photoFolder, privateHome, removeHome, removeTree,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const keysAt = (x, y, ...k) => execFileSync('python3', [path.join(here, 'xkeys.py'), '--move', String(x), String(y), ...k]);
const shotRoot = (name) => execFileSync('import', ['-window', 'root', path.join(ARTIFACTS, `${name}.png`)]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const recordFile = (photo) => path.join(path.dirname(photo), 'tarvilo', `${path.basename(photo)}.json`);
const onDisk = (photo) => (existsSync(recordFile(photo)) ? JSON.parse(readFileSync(recordFile(photo), 'utf8')) : null);

// The centre of the current window on the display, for keys sent through XTest.
async function centre(app) {
  const r = await app.call('window rect', (d) => d.manage().window().getRect());
  return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];
}

async function rect(app) {
  return app.call('window rect', (d) => d.manage().window().getRect());
}

// A point of the main window that no other window covers (windows are not
// managed under the virtual display, so they may overlap).
function uncovered(main, others) {
  const inside = (r, x, y) => x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
  for (const [fx, fy] of [[0.9, 0.9], [0.9, 0.1], [0.1, 0.9], [0.5, 0.9], [0.9, 0.5]]) {
    const x = Math.round(main.x + main.width * fx);
    const y = Math.round(main.y + main.height * fy);
    if (!others.some((r) => inside(r, x, y))) return [x, y];
  }
  throw new Error('the main window is covered everywhere');
}

// A window's first screenshot may still hold its first frame: take one to
// throw away, then the one kept.
async function shot(app, name) {
  await app.call('warm-up screenshot', (d) => d.takeScreenshot(), 30_000);
  await sleep(400);
  await app.screenshot(name);
}

async function clickButton(app, text) {
  await eventually(`button "${text}"`, () =>
    app.exec('const b = [...document.querySelectorAll("button")].find((e) => e.textContent.trim() === arguments[0] && !e.disabled); if (b) b.click(); return !!b;', text));
}

async function clickCss(app, css) {
  await eventually(`${css} present`, () => app.exec('return !!document.querySelector(arguments[0])', css));
  await app.exec('document.querySelector(arguments[0]).click()', css);
}

const tabs = ['cache', 'similarity', 'keyboard', 'language', 'updates'];

async function shootTabs(app, language) {
  for (const tab of tabs) {
    await clickCss(app, `[data-tab-button="${tab}"]`);
    await eventually(`${tab} tab shown`, () => app.exec('return !!document.querySelector(arguments[0])', `[data-tab="${tab}"]`));
    await shot(app, `settings-${tab}-${language}`);
  }
  // The model credits lie below the fold: the first one opened and in view.
  await clickCss(app, '[data-tab-button="similarity"]');
  await eventually('credits shown', () => app.exec('return !!document.querySelector(".p-settings__credit")'));
  await app.exec('const c = document.querySelector(".p-settings__credit"); c.open = true; c.scrollIntoView()');
  await shot(app, `settings-similarity-credits-${language}`);
}

test('settings through the menu: language, key binding, conflict and cache limits reach the other windows', async () => {
  const home = privateHome();
  const { dir, paths } = photoFolder(3);
  const current = paths[1];
  let app;
  try {
    const seed = await App.start({ home });
    await eventually('the main page started', () => seed.exec('return !!window.__tarviloState'));
    await seed.exec('localStorage.setItem("tarvilo:browse-session", arguments[0])',
      JSON.stringify({ currentDir: dir, currentPath: current, includeSubfolders: false, sortKey: 'fileName', sortDirection: 'asc' }));
    await seed.exec('localStorage.setItem("lens-cradle:language-mode", "ja")');
    await sleep(500);
    await seed.stop();

    app = await App.start({ home });
    await eventually('the folder open with its records', async () => {
      const s = await app.exec('return window.__tarviloState ? window.__tarviloState() : null');
      return s && s.main.currentDir === dir && s.main.paths.length === 3 && s.main.paths[s.main.currentIndex] === current;
    }, 15_000);
    const mainHandle = await app.switchTo('main');

    await app.openByMenu('open-settings', 'settings');
    await app.switchTo('settings');
    await eventually('the settings view', () => app.exec('return !!document.querySelector("[data-view=settings]")'));
    assert.equal(await app.exec('return document.documentElement.lang'), 'ja');
    assert.equal(await app.exec('return document.querySelector("[data-tab-button=cache]").textContent'), 'キャッシュ');
    await shootTabs(app, 'ja');

    // Cache limits: typed, applied, stored and handed to the native side.
    await clickCss(app, '[data-tab-button="cache"]');
    await eventually('cache tab', () => app.exec('return !!document.querySelector("input[name=maxSizeMb]")'));
    await app.exec(`const i = document.querySelector('input[name=maxSizeMb]');
      i.value = '512'; i.dispatchEvent(new Event('input', { bubbles: true }));`);
    await eventually('apply enabled', () => app.exec('return !document.querySelector("[data-role=apply-cache]").disabled'));
    await clickCss(app, '[data-role="apply-cache"]');
    // What the tab shows is kept for the failure's message: its button's
    // state and any error it reports.
    let tab;
    await eventually('limits stored', async () => {
      tab = await app.exec(`return {
        stored: localStorage.getItem("tarvilo:cache-config"),
        button: document.querySelector("[data-role=apply-cache]")?.textContent,
        typed: [...document.querySelectorAll("input[name=maxSizeMb]")].map((i) => i.value),
        error: document.querySelector("[data-tab=cache] [role=alert]")?.textContent ?? null }`);
      return tab.stored === '{"maxSizeMb":512,"maxAgeDays":30}';
    }).catch((e) => {
      throw new Error(`${e.message}: the tab showed ${JSON.stringify(tab)}`);
    });
    assert.deepEqual((await app.invoke('get_cache_config')).value, { max_size_mb: 512, max_age_days: 30 });

    // The key-binding editor: rating 1 becomes T through a real key press.
    await clickCss(app, '[data-tab-button="keyboard"]');
    await clickCss(app, '[data-action="rating.1"]');
    await eventually('listening', () => app.exec('return document.querySelector("[data-action=\'rating.1\']").classList.contains("is-listening")'));
    const settingsRect = await rect(app);
    const [sx, sy] = await centre(app);
    keysAt(sx, sy, 't');
    await eventually('rating 1 bound to T', async () =>
      JSON.parse((await app.exec('return localStorage.getItem("lens-cradle:keybindings")')) ?? '{}')['rating.1']?.code === 'KeyT');
    assert.equal(await app.exec('return document.querySelector("[data-action=\'rating.1\'] kbd").textContent'), 'T');

    // Z on rating 2 clashes with the pick action, which the editor does not list.
    await clickCss(app, '[data-action="rating.2"]');
    keysAt(sx, sy, 'z');
    await eventually('the conflict shows', () =>
      app.exec('return !!document.querySelector("[data-action=\'rating.2\'] .p-key-bindings__conflict")'));
    await shot(app, 'settings-keyboard-conflict-ja');
    await app.exec('document.querySelector("[data-action=\'rating.2\'] button").click()');
    await eventually('conflict gone after the reset', () =>
      app.exec('return !document.querySelector(".p-key-bindings__conflict")'));

    // The main window obeys the new key at once.
    await app.call('switch to main', (d) => d.switchTo().window(mainHandle));
    const mainRect = await rect(app);
    const [mx, my] = uncovered(mainRect, [settingsRect]);
    // The settings window took the keyboard focus when it was presented.
    await app.invoke('plugin:window|set_focus', { label: 'main' });
    await sleep(300);
    keysAt(mx, my, 't');
    await eventually('rating 1 on disk through T', () => onDisk(current)?.rating === 1, 5000);

    // Automatic advance switched on in the keyboard tab: a pick in the main
    // window moves to the next photo.
    await app.switchTo('settings');
    await clickCss(app, '[data-tab-button="keyboard"]');
    await clickCss(app, 'input[name="autoAdvance"]');
    await eventually('auto-advance stored', async () =>
      (await app.exec('return localStorage.getItem("tarvilo:selection-auto-advance")')) === 'true');
    await app.call('switch to main', (d) => d.switchTo().window(mainHandle));
    await app.invoke('plugin:window|set_focus', { label: 'main' });
    await sleep(300);
    keysAt(mx, my, 'z');
    await eventually('picked on disk and the next photo current', async () => {
      const s = await app.exec('return window.__tarviloState().main');
      return onDisk(current)?.selectionStatus === 'picked' && s.paths[s.currentIndex] === paths[2];
    }, 5000);

    // English from the language tab: the settings, the main window and the menu relabel.
    await app.switchTo('settings');
    await clickCss(app, '[data-tab-button="language"]');
    await clickCss(app, 'input[name="language"][value="en"]');
    await eventually('settings in English', async () =>
      (await app.exec('return document.querySelector("[data-tab-button=cache]").textContent')) === 'Cache');
    await shootTabs(app, 'en');
    await app.call('switch to main', (d) => d.switchTo().window(mainHandle));
    await eventually('main in English', async () => (await app.exec('return document.documentElement.lang')) === 'en');
    assert.equal(await app.exec('return localStorage.getItem("lens-cradle:language-mode")'), 'en');
    keysAt(mx, my, 'F10');
    await sleep(400);
    shotRoot('windows-menu-en');
    keysAt(mx, my, 'Escape', 'Escape');

    // F1 opens the manual in the stored language; switching back to Japanese
    // in the settings switches the open manual too.
    keysAt(mx, my, 'F1');
    const manual = await eventually('the manual window', async () => {
      for (const h of await app.handles()) {
        await app.call('switch', (d) => d.switchTo().window(h));
        const href = await app.exec('return location.pathname');
        if (href.endsWith('/manual/index.html')) return h;
      }
      return null;
    }, 15_000);
    assert.equal(await app.exec('return document.documentElement.lang'), 'en');
    assert.equal(await app.exec('return document.title'), 'Tarvilo Manual');
    await shot(app, 'manual-en');
    await app.switchTo('settings');
    await clickCss(app, '[data-tab-button="language"]');
    await clickCss(app, 'input[name="language"][value="ja"]');
    await app.call('switch to manual', (d) => d.switchTo().window(manual));
    await eventually('the manual in Japanese', async () => (await app.exec('return document.documentElement.lang')) === 'ja');
    assert.equal(await app.exec('return document.title'), 'Tarvilo マニュアル');
    await shot(app, 'manual-ja');
    // 720 px wide or narrower: one column with the language bar.
    const navShown = () => app.exec('return getComputedStyle(document.querySelector("nav")).display !== "none"');
    for (const [width, nav] of [[720, false], [721, true]]) {
      await app.call('resize manual', (d) => d.manage().window().setRect({ width, height: 700 }));
      await eventually(`navigation ${nav ? 'shown' : 'hidden'} at ${width} px`, async () =>
        (await app.exec('return window.innerWidth')) === width && (await navShown()) === nav);
      if (!nav) await shot(app, 'manual-narrow-ja');
    }
    // Its own switch changes this page only.
    await app.exec('document.querySelector("[data-set-lang=en]").click()');
    assert.equal(await app.exec('return document.documentElement.lang'), 'en');
    assert.equal(await app.exec('return localStorage.getItem("lens-cradle:language-mode")'), 'ja');
  } finally {
    if (app) await app.stop();
    removeTree(dir);
    removeHome(home);
  }
});

// The compare and contact-sheet windows as they open beside an empty main
// window: their frames in both languages at their own sizes.
test('the compare and contact-sheet windows open at their sizes in both languages', async () => {
  const home = privateHome();
  const app = await App.start({ home });
  try {
    await eventually('the main page started', () => app.exec('return !!window.__tarviloState'));
    await app.exec('localStorage.setItem("lens-cradle:language-mode", "ja")');
    const mainHandle = await app.switchTo('main');
    const open = (label, url, width, height) => app.invoke('plugin:window|create',
      { label, url, width, height, minWidth: 600, minHeight: 400, title: label, resizable: true });
    assert.equal((await open('contact-sheet', '/?view=contact-sheet', 1200, 800)).ok, true);
    assert.equal((await open('compare', '/?view=compare', 1400, 900)).ok, true);

    await app.switchTo('contact-sheet');
    await eventually('the sheet in Japanese', async () =>
      (await app.exec('return document.body.textContent')).includes('メインウインドウでフォルダを開いてください'));
    await sleep(500);
    await shot(app, 'contact-sheet-empty-ja');
    await app.switchTo('compare');
    await eventually('the compare header', async () =>
      (await app.exec('return document.querySelector("[data-role=compare-count]")?.textContent')) === '0 枚・100%');
    await shot(app, 'compare-empty');

    await app.call('switch to main', (d) => d.switchTo().window(mainHandle));
    await app.invoke('plugin:event|emit', { event: 'language-mode-changed', payload: 'en' });
    await app.switchTo('contact-sheet');
    await eventually('the sheet in English', async () =>
      (await app.exec('return document.documentElement.lang')) === 'en');
    await sleep(500);
    await shot(app, 'contact-sheet-empty-en');
  } finally {
    await app.stop();
    removeHome(home);
  }
});

// Four photos of four coloured quarters (red, green / blue, light grey), the
// first one stored cropped to its red quarter and brightened.
const QUARTERS = { red: [208, 32, 32], green: [32, 160, 32], blue: [32, 64, 208], grey: [200, 200, 200] };
function quarterFolder() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-e2e-quarters-'));
  const hex = ([r, g, b]) => `rgb(${r},${g},${b})`;
  const paths = [0, 1, 2, 3].map((i) => path.join(dir, `q_${i}.jpg`));
  execFileSync('convert', [
    '-size', '200x150', `xc:${hex(QUARTERS.red)}`, `xc:${hex(QUARTERS.green)}`, '+append',
    '(', '-size', '200x150', `xc:${hex(QUARTERS.blue)}`, `xc:${hex(QUARTERS.grey)}`, '+append', ')', '-append',
    '-quality', '95', paths[0],
  ]);
  paths.forEach((p, i) => {
    if (i > 0) copyFileSync(paths[0], p);
    utimesSync(p, 1_600_000_000 + i, 1_600_000_000 + i);
  });
  return { dir, paths };
}

// The mean colour of a box of a screenshot file.
function meanColour(file, { x, y, width, height }) {
  const out = execFileSync('convert', [file, '-crop', `${Math.round(width)}x${Math.round(height)}+${Math.round(x)}+${Math.round(y)}`,
    '+repage', '-scale', '1x1!', '-depth', '8', 'txt:-']).toString();
  const m = /\((\d+(?:\.\d+)?),(\d+(?:\.\d+)?),(\d+(?:\.\d+)?)/.exec(out.split('\n')[1]);
  return m.slice(1, 4).map(Number);
}
const near = (c, target, tolerance = 40) => c.every((v, i) => Math.abs(v - target[i]) <= tolerance);

// The four quarters' mean colours of the picture a compare cell shows (the
// picture is fitted into the cell keeping its 4:3 shape).
async function cellQuarters(app, photo, file) {
  const r = await app.exec(`const c = document.querySelector('.p-compare__cell[data-path="' + arguments[0] + '"]').getBoundingClientRect();
    return { x: c.x, y: c.y, width: c.width, height: c.height, ratio: window.devicePixelRatio };`, photo);
  const scale = Math.min(r.width / 4, r.height / 3);
  const w = 4 * scale;
  const h = 3 * scale;
  const left = r.x + (r.width - w) / 2;
  const top = r.y + (r.height - h) / 2;
  const box = (fx, fy) => ({ x: (left + w * fx) * r.ratio, y: (top + h * fy) * r.ratio, width: w * 0.2 * r.ratio, height: h * 0.2 * r.ratio });
  return [box(0.15, 0.15), box(0.65, 0.15), box(0.15, 0.65), box(0.65, 0.65)].map((b) => meanColour(file, b));
}

const mainState = (app) => app.exec(`const s = window.__tarviloState().main;
  return { paths: s.paths, index: s.currentIndex, checked: [...s.checkedPaths], dir: s.currentDir };`);
const pressIn = (app, code, key, init = {}) => app.exec(
  'document.body.dispatchEvent(new KeyboardEvent("keydown", Object.assign({ code: arguments[0], key: arguments[1], bubbles: true, cancelable: true }, arguments[2])))',
  code, key, init);

// Compare and the contact sheet beside the main window: four checked photos
// compared, the stored crop and development shown, one wheel step zooming all
// four; a development made in the main window reaching compare; the contact
// sheet showing the main window's folder and culling to disk with its keys.
test('compare and the contact sheet follow the main window and show photos as edited', async () => {
  const { dir, paths } = quarterFolder();
  const other = photoFolder(2, 'tarvilo-e2e-other-');
  const moved = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-e2e-moved-'));
  const home = privateHome();
  let app;
  try {
    app = await App.start({ home });
    const crop = { x: 0, y: 0, width: 0.5, height: 0.5 };
    const saved = await app.invoke('save_sidecar', { imagePath: paths[0], data: {
      rating: 0, label: null, selectionStatus: 'none', version: 2,
      develop: { exposure: 1, contrast: 0, highlights: 0, shadows: 0, saturation: 0, highlightProtection: 0, toneProfile: 'standard' },
      transform: { rotation: 0, orientationRotation: 0, crop, fillRotation: true },
    } });
    assert.equal(saved.ok, true, saved.error);
    await openFolderFromFavourites(app, dir, {
      'lens-cradle:language-mode': 'ja', lenscradle_favorites: JSON.stringify([dir, other.dir]),
    });
    await eventually('the folder listed', async () => (await mainState(app)).paths.length === 4, 30_000);
    const mainHandle = await app.switchTo('main');
    await clickButton(app, '全選択');
    await eventually('all four checked', async () => (await mainState(app)).checked.length === 4);

    // Compare: the four photos in check order, the first one as edited.
    await app.exec('document.querySelector("[data-testid=top-bar] [aria-label=\'比較表示\']").click()');
    await app.switchTo('compare');
    await app.call('size compare', (d) => d.manage().window().setRect({ x: 0, y: 0, width: 1200, height: 800 }));
    const loaded = () => app.exec(`const i = [...document.querySelectorAll('.p-compare__image')];
      return i.length === 4 && i.every((e) => e.complete && e.naturalWidth > 0);`);
    await eventually('four pictures in compare', loaded, 30_000);
    assert.deepEqual(await app.exec('return [...document.querySelectorAll(".p-compare__cell")].map((c) => c.dataset.path)'), paths);
    assert.equal(await app.exec('return document.querySelector("[data-role=compare-count]").textContent'), '4 枚・100%');
    await sleep(300);
    await shot(app, 'compare-four-ja');
    const fitted = path.join(ARTIFACTS, 'compare-four-ja.png');
    const edited = await cellQuarters(app, paths[0], fitted);
    const plain = await cellQuarters(app, paths[1], fitted);
    // The cropped photo shows only its red quarter, brightened twice over.
    const bright = [255, 64, 64];
    for (const c of edited) assert.ok(near(c, bright, 45), `cropped and brightened: ${c} is not near ${bright}`);
    for (const [c, want] of plain.map((c, i) => [c, Object.values(QUARTERS)[i]])) {
      assert.ok(near(c, want), `unedited quarter ${c} is not near ${want}`);
    }

    // One wheel step over one photo zooms all four.
    await app.exec(`document.querySelector('.p-compare__cell[data-path="' + arguments[0] + '"]')
      .dispatchEvent(new WheelEvent('wheel', { deltaY: -100, bubbles: true, cancelable: true }))`, paths[2]);
    await eventually('zoomed to 120 %', async () =>
      (await app.exec('return document.querySelector("[data-role=compare-count]").textContent')) === '4 枚・120%');
    const scales = await app.exec('return [...document.querySelectorAll(".p-compare__image")].map((i) => i.style.transform)');
    assert.equal(scales.length, 4);
    for (const t of scales) assert.match(t, /scale\(1\.2\)/);
    await sleep(300);
    await shot(app, 'compare-zoomed-ja');

    // A development made in the main window reaches compare through the sync.
    await app.call('switch to main', (d) => d.switchTo().window(mainHandle));
    await clickButton(app, '選択解除');
    await eventually('nothing checked', async () => (await mainState(app)).checked.length === 0);
    await app.exec(`document.querySelector('[data-testid=filmstrip] .p-thumb[data-path="' + arguments[0] + '"]').click()`, paths[1]);
    await eventually('the second photo current', async () => (await mainState(app)).index === 1);
    await app.switchTo('compare');
    await eventually('compare shows the current photo alone', async () =>
      JSON.stringify(await app.exec('return [...document.querySelectorAll(".p-compare__cell")].map((c) => c.dataset.path)')) ===
      JSON.stringify([paths[1]]));
    await app.call('switch to main', (d) => d.switchTo().window(mainHandle));
    await eventually('exposure slider', () => app.exec('return !!document.querySelector("input[data-key=exposure]")'), 20_000);
    await app.exec(`const s = document.querySelector('input[data-key=exposure]');
      s.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
      for (const v of ['0.5', '1']) { s.value = v; s.dispatchEvent(new Event('input', { bubbles: true })); }
      s.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));`);
    await app.switchTo('compare');
    await eventually('compare shows the new exposure', () =>
      app.exec('return (document.querySelector(".p-compare__image")?.style.filter ?? "").includes("brightness(2)")'));
    await app.exec('document.querySelector(".p-compare__header button").click()');
    await eventually('fitted again', async () =>
      (await app.exec('return document.querySelector("[data-role=compare-count]").textContent')) === '1 枚・100%');
    await sleep(300);
    await shot(app, 'compare-developed-ja');
    const [red] = await cellQuarters(app, paths[1], path.join(ARTIFACTS, 'compare-developed-ja.png'));
    assert.ok(near(red, bright, 45), `the main window's exposure is shown: ${red}`);

    // The contact sheet: the main window's folder, its current photo, and
    // culling with its own keys to the records on disk.
    await app.call('switch to main', (d) => d.switchTo().window(mainHandle));
    await app.exec('document.querySelector("[data-testid=top-bar] [aria-label=\'コンタクトシート — Tarvilo\']").click()');
    await app.switchTo('contact-sheet');
    await app.call('size sheet', (d) => d.manage().window().setRect({ x: 0, y: 0, width: 1100, height: 760 }));
    await eventually('the sheet shows the folder', async () =>
      (await app.exec('return document.querySelectorAll(".p-sheet__body .p-thumb").length')) === 4 &&
      (await app.exec('return document.querySelector(".p-sheet__folder").textContent')) === path.basename(dir), 30_000);
    assert.equal(await app.exec('return document.querySelector(".p-sheet__body .p-thumb.is-current").dataset.path'), paths[1]);
    assert.equal(await app.exec('return !!document.querySelector("[data-testid=top-bar] [aria-label=\'コンタクトシート — Tarvilo\']")'), false);
    assert.match(await app.exec('return document.querySelector("[data-testid=status-bar]").textContent'), /2 \/ 4 枚/);
    await pressIn(app, 'ArrowRight', 'ArrowRight');
    await pressIn(app, 'Digit4', '4');
    await pressIn(app, 'Numpad2', '2');
    await pressIn(app, 'KeyZ', 'z');
    await eventually('the third photo culled on disk', () => {
      const r = onDisk(paths[2]);
      return r?.rating === 4 && r.label === 'yellow' && r.selectionStatus === 'picked';
    }, 15_000);
    await eventually('thumbnails drawn', () => app.exec(
      'return [...document.querySelectorAll(".p-sheet__body .p-thumb img")].filter((i) => i.complete && i.naturalWidth > 0).length === 4'), 30_000);
    await sleep(300);
    await shot(app, 'contact-sheet-ja');
    await pressIn(app, 'KeyZ', 'z', { ctrlKey: true });
    await eventually('the pick undone on disk', () => onDisk(paths[2])?.selectionStatus === 'none', 15_000);
    assert.equal(onDisk(paths[2]).rating, 4);
    // A turn from the sheet's top bar is written by the main window.
    await app.exec('document.querySelector("[data-testid=top-bar] [aria-label=\'右に90度回転\']").click()');
    await eventually('the turn on disk', () => onDisk(paths[2])?.transform?.orientationRotation === 90, 15_000);
    assert.equal(onDisk(paths[2]).rating, 4);
    await app.call('switch to main', (d) => d.switchTo().window(mainHandle));
    assert.equal((await mainState(app)).index, 2);

    // Only the main window lists the folder and writes records; the sheet's
    // commands are watched at its message handler (the folder picker, the
    // system's dialog, is answered there by the journey).
    await app.switchTo('contact-sheet');
    const watching = await app.exec(`const dest = arguments[0];
      const h = window.webkit.messageHandlers.tarvilo;
      const send = h.postMessage;
      window.__sheetCommands = [];
      h.postMessage = function (text) {
        const cmd = JSON.parse(text).cmd;
        window.__sheetCommands.push(cmd);
        if (cmd === 'pick_directory') return Promise.reject({ message: JSON.stringify({ ok: true, value: dest }) });
        return send.call(h, text);
      };
      return window.webkit.messageHandlers.tarvilo.postMessage !== send;`, moved);
    assert.equal(watching, true);
    const sheetCommands = () => app.exec('return window.__sheetCommands');
    const sorts = () => app.exec('const s = window.__tarviloState().main; return [s.sortKey, s.sortDirection, s.paths];');
    // A sort chosen in the sheet: the main window lists the folder in the new
    // order and the sheet follows, listing nothing itself.
    await app.exec(`const s = document.querySelector('[data-testid=top-bar] .p-top-bar__sort select');
      s.value = 'fileName'; s.dispatchEvent(new Event('change', { bubbles: true }));`);
    await app.call('switch to main', (d) => d.switchTo().window(mainHandle));
    await eventually('the main window sorts by name', async () => (await sorts())[0] === 'fileName', 15_000);
    await app.switchTo('contact-sheet');
    await app.exec('document.querySelector("[data-testid=top-bar] [data-testid=sort-direction]").click()');
    const descending = [...paths].sort().reverse();
    await app.call('switch to main', (d) => d.switchTo().window(mainHandle));
    await eventually('the main window lists by name, descending', async () =>
      JSON.stringify(await sorts()) === JSON.stringify(['fileName', 'desc', descending]), 15_000);
    await app.switchTo('contact-sheet');
    await eventually('the sheet in the same order', async () =>
      JSON.stringify(await sorts()) === JSON.stringify(['fileName', 'desc', descending]), 15_000);
    assert.deepEqual((await sheetCommands()).filter((c) => c === 'browse_directory'), []);
    // A photo rated in the sheet and moved at once from its bar: the main
    // window writes the rating before the move, the sheet writes nothing.
    await app.exec(`document.querySelector('.p-sheet__body .p-thumb[data-path="' + arguments[0] + '"]')
      .dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }))`, paths[3]);
    await eventually('the last photo checked and current in the sheet', async () => {
      const s = await app.exec('const s = window.__tarviloState().main; return [s.paths[s.currentIndex], [...s.checkedPaths]];');
      return JSON.stringify(s) === JSON.stringify([paths[3], [paths[3]]]);
    });
    await pressIn(app, 'Digit2', '2');
    await clickButton(app, '選択画像を移動…');
    await clickButton(app, '選択');
    await clickButton(app, '確認へ');
    await clickButton(app, '1 枚を移動');
    const movedPhoto = path.join(moved, path.basename(paths[3]));
    await eventually('the photo moved with its rating', () => onDisk(movedPhoto)?.rating === 2, 15_000);
    assert.equal(existsSync(paths[3]), false);
    const commands = await sheetCommands();
    assert.ok(commands.includes('transfer_images'), commands.join(' '));
    assert.deepEqual(commands.filter((c) => c === 'save_sidecar'), []);
    // The backup dialog (a restore replaces records) opens in the main window.
    await app.exec('document.querySelector("[data-testid=top-bar] [aria-label=\'その他の操作\']").click()');
    await clickButton(app, 'バックアップ / 復元…');
    await app.call('switch to main', (d) => d.switchTo().window(mainHandle));
    await eventually('the backup dialog in the main window', () =>
      app.exec('return !!document.querySelector(".l-dialog-host [role=dialog]")'), 15_000);
    await app.exec('document.querySelector(".l-dialog-host [role=dialog] [aria-label=\'閉じる\']").click()');
    await app.switchTo('contact-sheet');
    assert.equal(await app.exec('return !!document.querySelector(".l-dialog-host [role=dialog]")'), false);
    await app.call('switch to main', (d) => d.switchTo().window(mainHandle));

    // Another folder opened in the main window: the sheet follows.
    await app.exec('document.querySelector(".p-explorer__list-main[title=\'" + arguments[0] + "\']").click()', other.dir);
    await eventually('the main window in the other folder', async () => (await mainState(app)).dir === other.dir, 30_000);
    await app.switchTo('contact-sheet');
    await eventually('the sheet follows to the other folder', async () =>
      (await app.exec('return document.querySelectorAll(".p-sheet__body .p-thumb").length')) === 2 &&
      (await app.exec('return document.querySelector(".p-sheet__folder").textContent')) === path.basename(other.dir), 30_000);
    await app.call('switch to main', (d) => d.switchTo().window(mainHandle));

    // Both windows in English (compare's texts are fixed).
    await app.invoke('plugin:event|emit', { event: 'language-mode-changed', payload: 'en' });
    await app.switchTo('contact-sheet');
    await eventually('the sheet in English', async () => (await app.exec('return document.documentElement.lang')) === 'en');
    await sleep(500);
    await shot(app, 'contact-sheet-en');
    await app.switchTo('compare');
    await shot(app, 'compare-en');
  } finally {
    if (app) await app.stop();
    removeTree(dir);
    removeTree(other.dir);
    removeTree(moved);
    removeHome(home);
  }
});

// A new cache location applied in the settings window is pending until the
// next start, which moves the cache there; the tab then shows it as current.
test('a cache location applied in the settings window is the cache folder after a restart', async () => {
  const home = privateHome();
  const target = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-e2e-cache-target-'));
  try {
    let app = await App.start({ home });
    try {
      await app.openByMenu('open-settings', 'settings');
      await app.switchTo('settings');
      await eventually('cache location known', () =>
        app.exec('return document.querySelector(".p-settings__path")?.value !== ""'));
      // The folder picker is the system's; the journey hands its answer to the same command.
      const status = await app.invoke('set_cache_location', { directory: target });
      assert.equal(status.ok, true, status.error);
      await clickCss(app, '[data-tab-button="similarity"]');
      await clickCss(app, '[data-tab-button="cache"]');
      await eventually('the pending location shown', async () =>
        ((await app.exec('return document.querySelector("[data-role=location-status]")?.textContent')) ?? '')
          .endsWith(path.join(target, 'lenscradle-cache')));
      await shot(app, 'settings-cache-pending');
    } finally {
      await app.stop();
    }
    app = await App.start({ home });
    try {
      await app.openByMenu('open-settings', 'settings');
      await app.switchTo('settings');
      await eventually('the moved cache is current', async () =>
        (await app.exec('return document.querySelector(".p-settings__path")?.value')) === path.join(target, 'lenscradle-cache'));
      assert.equal(await app.exec('return document.querySelector("[data-role=location-status]")'), null);
    } finally {
      await app.stop();
    }
  } finally {
    removeTree(target);
    removeHome(home);
  }
});
