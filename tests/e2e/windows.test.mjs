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
import { App, ARTIFACTS, BIN, eventually, privateHome, removeHome, removeTree } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const keysAt = (x, y, ...k) => execFileSync('python3', [path.join(here, 'xkeys.py'), '--move', String(x), String(y), ...k]);
const shotRoot = (name) => execFileSync('import', ['-window', 'root', path.join(ARTIFACTS, `${name}.png`)]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function photoFolder(n) {
  const gen = process.env.TARVILO_FIXTURE_GEN ?? path.resolve(path.dirname(BIN), '..', '..', '..', 'tests', 'fixtures', 'tarvilo_fixture_gen');
  const corpus = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-e2e-corpus-'));
  execFileSync(gen, [corpus]);
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-e2e-windows-'));
  const names = Array.from({ length: n }, (_, i) => `img_${i}.jpg`);
  names.forEach((name, i) => {
    copyFileSync(path.join(corpus, 'grey.jpg'), path.join(dir, name));
    utimesSync(path.join(dir, name), 1_600_000_000 + i, 1_600_000_000 + i);
  });
  removeTree(corpus);
  return { dir, paths: names.map((name) => path.join(dir, name)) };
}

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

    assert.deepEqual(await app.menu('open-settings'), { ok: true, value: null });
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
    await eventually('limits stored', async () =>
      (await app.exec('return localStorage.getItem("tarvilo:cache-config")')) === '{"maxSizeMb":512,"maxAgeDays":30}');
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

// A new cache location applied in the settings window is pending until the
// next start, which moves the cache there; the tab then shows it as current.
test('a cache location applied in the settings window is the cache folder after a restart', async () => {
  const home = privateHome();
  const target = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-e2e-cache-target-'));
  try {
    let app = await App.start({ home });
    try {
      assert.deepEqual(await app.menu('open-settings'), { ok: true, value: null });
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
      assert.deepEqual(await app.menu('open-settings'), { ok: true, value: null });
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
