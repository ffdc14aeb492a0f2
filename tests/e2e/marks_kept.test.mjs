// Marks kept in the real windows, with real keys and pointer through XTest:
// every modal box holds the keyboard (a click on the dimmed area or the focus
// on the page's body lets no key rate or step the photos behind it); a write
// that fails when the window closes keeps the window open and names the
// photos; a stored folder that is missing at start is opened at the next
// start; a folder sorted by capture time opens on the first photo of its
// order; the top bar lays out without overlap or cut at 1280 x 800 and in
// the contact sheet at its own size; the windows carry our icon; the batch
// export names each photo a format cannot take, with the reason. Screenshots
// of each state in both languages are kept as artefacts.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import {
  App, eventually, fixtureFolder, openFolderFromFavourites, photoFolder, privateHome, removeHome, removeTree, setLanguage, topBarFaults,
} from './harness.mjs';
import { onDisk, recordFile, startIn, state } from './dialogs_common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const keys = (...k) => execFileSync('python3', [path.join(here, 'xkeys.py'), '--move', '640', '400', ...k]);
const mouse = (...steps) => execFileSync('python3', [path.join(here, 'xmouse.py'), ...steps]);
const closeByWindowManager = () => execFileSync('python3', [path.join(here, 'xclose.py'), 'Tarvilo']);

// A screenshot of the state in each language, Japanese again afterwards.
async function shoot(app, name) {
  for (const lang of ['ja', 'en']) {
    await setLanguage(app, lang);
    await app.screenshot(`marks-${name}-${lang}`);
  }
  await setLanguage(app, 'ja');
}

// A point of the page on the X screen (the window's menu bar sits above it).
const screenPoint = (app, x, y) =>
  app.exec(`const top = window.screenY + window.outerHeight - window.innerHeight;
    return [Math.round(window.screenX + arguments[0]), Math.round(top + arguments[1])];`, x, y);

const clickTopBar = (app, text) =>
  app.exec(`const b = [...document.querySelectorAll('[data-testid=top-bar] button')].find((x) => x.textContent.trim().startsWith(arguments[0]) && !x.disabled);
    if (b) b.click(); return !!b;`, text);
const dialogOpen = (app) => app.exec('return !!document.querySelector("[role=dialog][aria-modal=true]")');
const focusInDialog = (app) => app.exec('const d = document.querySelector("[role=dialog][aria-modal=true]"); return !!d && d.contains(document.activeElement)');
const recordFiles = (dir) => (existsSync(path.join(dir, 'tarvilo')) ? readdirSync(path.join(dir, 'tarvilo')).filter((f) => f.endsWith('.json')) : []);

test('every modal box holds the keyboard: "4" and the arrows change neither a record nor the current photo', async () => {
  const home = privateHome();
  const { dir } = photoFolder(6, 'tarvilo-e2e-modal-');
  const app = await startIn(home, dir, 6);
  try {
    await app.call('size', (d) => d.manage().window().setRect({ width: 1280, height: 800 }));
    assert.ok(await clickTopBar(app, '全選択'));
    await eventually('all checked', () => app.exec('return document.querySelector(".p-status-bar__checked")?.textContent === "選択中: 6 枚"'));
    const index = (await state(app)).main.currentIndex;
    // The dialogs, each opened as the top bar opens it; how the focus leaves
    // the box: a click on the dimmed area (the move dialog stays open), or the
    // focus put on the page's body (the others close on such a click).
    const modals = [
      ['move', '選択画像を移動', 'click'],
      ['batch-export', '書き出し', 'body'],
      ['backup', null, 'body'],
    ];
    for (const [name, button, away] of modals) {
      if (button) assert.ok(await clickTopBar(app, button), name);
      else await app.exec('window.__tarviloDialogs.backup()');
      await eventually(`${name} open`, () => dialogOpen(app));
      await sleep(400);
      await shoot(app, `modal-${name}`);
      if (away === 'click') {
        const [x, y] = await screenPoint(app, 20, await app.exec('return innerHeight - 20'));
        mouse(`move:${x},${y}`, 'click:1');
        await sleep(300);
        assert.equal(await focusInDialog(app), true, `${name}: a press on the dimmed area keeps the focus in the box`);
      }
      await app.exec('document.activeElement?.blur?.()');
      assert.equal(await focusInDialog(app), false);
      keys('4', 'Right', 'Right', 'Left', 'Down');
      await sleep(1200);
      assert.deepEqual(recordFiles(dir), [], `${name}: no record written behind the box`);
      const s = await state(app);
      assert.equal(s.main.currentIndex, index, `${name}: the current photo stayed`);
      assert.ok(Object.values(s.main.metaByPath).every((m) => m.rating === 0), `${name}: no rating in the page`);
      assert.equal(await dialogOpen(app), true, `${name}: still open`);
      assert.equal(await focusInDialog(app), true, `${name}: a key brings the focus back into the box`);
      keys('Escape');
      if (await dialogOpen(app)) await app.exec('[...document.querySelectorAll("[role=dialog] button")].find((b) => /^(キャンセル|閉じる)$/.test(b.textContent.trim()) && !b.disabled)?.click()');
      await eventually(`${name} closed`, async () => !(await dialogOpen(app)));
    }
    // With every box closed the keys act again.
    keys('4');
    await eventually('rating 4 written for the checked photos', () => recordFiles(dir).length === 6, 5_000);
  } finally {
    await app.stop();
    removeHome(home);
    removeTree(dir);
  }
});

// Makes the data folder refuse writes, also to root (whom permissions do not
// stop): immutable where the file system allows it, else a folder in the
// record's place, which no rename can replace.
function refuseWrites(dataDir, record) {
  if (process.getuid() !== 0) {
    chmodSync(dataDir, 0o555);
    return () => chmodSync(dataDir, 0o755);
  }
  const attribute = (flag) => execFileSync('chattr', [flag, dataDir], { stdio: 'ignore' });
  let immutable = false;
  try {
    attribute('+i');
    immutable = true;
  } catch {
    // no such attribute here
  }
  if (immutable) {
    try {
      writeFileSync(path.join(dataDir, 'probe'), '');
    } catch {
      return () => attribute('-i');
    }
    rmSync(path.join(dataDir, 'probe'));
    attribute('-i');
  }
  const kept = readFileSync(record);
  rmSync(record);
  mkdirSync(record);
  return () => {
    rmSync(record, { recursive: true, force: true });
    writeFileSync(record, kept);
  };
}

test('a write that fails at the close keeps the window open and names the photo; closing anyway closes', async () => {
  const home = privateHome();
  const { dir, paths } = photoFolder(3, 'tarvilo-e2e-close-');
  const photo = paths[0];
  let allowWrites = () => {};
  const app = await startIn(home, dir, 3);
  try {
    keys('3');
    await eventually('rating 3 on disk', () => onDisk(photo)?.rating === 3, 5_000);
    allowWrites = refuseWrites(path.join(dir, 'tarvilo'), recordFile(photo));
    keys('4');
    await eventually('rating 4 in the page', async () => (await state(app)).main.metaByPath[photo].rating === 4, 5_000);
    closeByWindowManager();
    const unsaved = () => app.exec('const l = document.querySelector("[data-testid=unsaved-photos]"); return l ? l.textContent : null');
    const listed = await eventually('the photos not saved are named', unsaved, 15_000);
    assert.match(listed, new RegExp(path.basename(photo).replace('.', '\\.')));
    assert.equal((await app.handles()).length, 1, 'the window stays open');
    await shoot(app, 'close-unsaved');
    await app.exec('[...document.querySelectorAll("[role=dialog] button")].find((b) => b.textContent.trim() === "閉じずに戻る").click()');
    await eventually('the question answered', async () => (await unsaved()) === null);
    await sleep(500);
    assert.equal((await app.handles()).length, 1, 'kept open');
    assert.equal((await state(app)).main.metaByPath[photo].rating, 4, 'the edit is still held');

    closeByWindowManager();
    await eventually('asked again', unsaved, 15_000);
    // Clicked after the script has answered: the window goes at once.
    await app.exec('const b = [...document.querySelectorAll("[role=dialog] button")].find((x) => x.textContent.trim() === "保存せずに閉じる"); setTimeout(() => b.click(), 200);');
    await eventually('the window closed', async () => {
      try {
        return (await app.handles()).length === 0;
      } catch {
        return true;
      }
    }, 10_000);
    allowWrites();
    allowWrites = () => {};
    assert.equal(onDisk(photo)?.rating, 3, 'what was on disk stayed');
  } finally {
    allowWrites();
    await app.stop();
    removeHome(home);
    removeTree(dir);
  }
});

async function storeSession(home, session) {
  const app = await App.start({ home });
  try {
    await eventually('the main page started', () => app.exec('return !!window.__tarviloState'));
    await app.exec('localStorage.setItem("tarvilo:browse-session", arguments[0])', JSON.stringify(session));
    await app.exec('localStorage.setItem("lens-cradle:language-mode", "ja")');
  } finally {
    await app.stop();
  }
}

test('a stored folder missing at start stays stored and opens at the next start once it exists', async () => {
  const home = privateHome();
  const parent = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-e2e-card-'));
  const dir = path.join(parent, 'DCIM');
  const session = { currentDir: dir, currentPath: null, includeSubfolders: false, sortKey: 'fileName', sortDirection: 'asc' };
  try {
    await storeSession(home, session);
    let app = await App.start({ home });
    try {
      await eventually('the restore failed', async () => {
        const s = await state(app);
        return s && s.progress.scan === null && s.progress.error !== null;
      }, 20_000);
      // Other changes of the page's state write no session over it.
      await setLanguage(app, 'en');
      await setLanguage(app, 'ja');
      await sleep(500);
      const stored = JSON.parse(await app.exec('return localStorage.getItem("tarvilo:browse-session")'));
      assert.equal(stored.currentDir, dir);
      assert.equal((await state(app)).main.currentDir, null);
    } finally {
      await app.stop();
    }
    // The card is mounted: the folder exists now.
    const made = photoFolder(2, 'tarvilo-e2e-card-photos-');
    renameSync(made.dir, dir);
    app = await App.start({ home });
    try {
      await eventually('the stored folder opened', async () => {
        const s = await state(app);
        return s && s.main.currentDir === dir && s.main.paths.length === 2;
      }, 20_000);
      await app.screenshot('marks-session-reopened');
    } finally {
      await app.stop();
    }
  } finally {
    removeHome(home);
    removeTree(parent);
  }
});

test('a folder sorted by capture time opens on the first photo of its order: "1 / N"', async () => {
  const app = await App.start();
  const folders = [];
  try {
    await app.call('size', (d) => d.manage().window().setRect({ width: 1280, height: 800 }));
    await eventually('main view', () => app.exec('return !!document.querySelector("[data-testid=explorer]")'));
    await app.exec('localStorage.setItem("lens-cradle:language-mode", "ja")');
    // Copies without their times: the last name copied first (the early
    // listing's first photo is last in capture order), and all at one time.
    const cases = [
      ['copied last name first', (i, n) => 1_600_000_000 + (n - i)],
      ['all at one time', () => 1_600_000_000],
    ];
    for (const [what, time] of cases) {
      const { dir, paths } = photoFolder(12, 'tarvilo-e2e-taken-');
      folders.push(dir);
      paths.forEach((p, i) => utimesSync(p, time(i, paths.length), time(i, paths.length)));
      await openFolderFromFavourites(app, dir);
      const s = await eventually(`${what}: listed`, async () => {
        const v = await state(app);
        return v && v.main.currentDir === dir && v.main.paths.length === 12 && !v.progress.scan ? v : null;
      }, 20_000);
      assert.equal(s.main.sortKey, 'takenAt');
      assert.equal(s.main.currentIndex, 0, `${what}: the first photo of the order is current`);
      const status = await eventually(`${what}: status`, () => app.exec('return document.querySelector(".p-status-bar__count")?.textContent'));
      assert.equal(status, '1 / 12 枚', what);
    }
    await app.screenshot('marks-taken-first');
  } finally {
    await app.stop();
    folders.forEach(removeTree);
  }
});

// The sizes of the X window's own icon, as a window manager reads them.
const windowIconSizes = (title) => execFileSync('python3', [path.join(here, 'xicon.py'), title]).toString().trim();

test('the top bar fits at 1280 x 800 and in the contact sheet at its own size, in both languages; the windows carry the icon', async () => {
  const app = await App.start();
  const { dir } = photoFolder(12, 'tarvilo-e2e-layout-');
  try {
    await app.call('size', (d) => d.manage().window().setRect({ width: 1280, height: 800 }));
    await eventually('main view', () => app.exec('return !!document.querySelector("[data-testid=explorer]")'));
    await openFolderFromFavourites(app, dir);
    await eventually('listed', async () => {
      const s = await state(app);
      return s && s.main.paths.length === 12 && !s.progress.scan;
    }, 20_000);
    await setLanguage(app, 'ja');
    assert.ok(await clickTopBar(app, '全選択'));
    // Copies of one photo without capture times: the time condition finds no group.
    assert.ok(await clickTopBar(app, '類似グループ化'));
    await eventually('grouping over', () => app.exec('const m = document.querySelector(".p-top-bar__group-message"); return m && !window.__tarviloState().progress.grouping ? m.textContent : null'), 60_000);
    for (const lang of ['ja', 'en']) {
      await setLanguage(app, lang);
      assert.deepEqual(await topBarFaults(app), [], `main window in ${lang}`);
      await app.screenshot(`marks-layout-main-${lang}`);
    }
    await setLanguage(app, 'ja');
    assert.equal(await app.exec('const i = document.querySelector(".p-top-bar__logo img"); return i.complete ? i.naturalWidth + "x" + i.naturalHeight : null'), '64x64');
    assert.match(await app.exec('return document.querySelector(".p-top-bar__logo img").getAttribute("src")'), /^\/assets\/app-icon-[^/]+\.png$/);
    // Every size that fits in the window's property, the largest first to go.
    assert.match(windowIconSizes('Tarvilo'), /^16,24,32,48,64,128/, 'the main window carries the icon');

    assert.ok(await app.exec(`const b = [...document.querySelectorAll('[data-testid=top-bar] button')].find((x) => x.title === 'コンタクトシート — Tarvilo'); b.click(); return !!b;`));
    await app.switchTo('contact-sheet');
    await eventually('sheet shows the photos', () => app.exec('return document.querySelectorAll(".p-sheet .p-thumb").length === 12'), 20_000);
    const size = await app.exec('return [innerWidth, innerHeight]');
    assert.deepEqual(size, [1200, 800], 'the sheet opens at its own size');
    assert.ok(await clickTopBar(app, '類似グループ化'));
    await eventually('sheet grouping over', () => app.exec(`const m = document.querySelector('.p-top-bar__group-message');
      const running = [...document.querySelectorAll('[data-testid=top-bar] button')].some((b) => b.textContent.trim() === 'キャンセル');
      return m && !running ? m.textContent : null;`), 60_000);
    for (const lang of ['ja', 'en']) {
      await setLanguage(app, lang);
      assert.deepEqual(await topBarFaults(app), [], `contact sheet in ${lang}`);
      await app.screenshot(`marks-layout-sheet-${lang}`);
    }
    assert.match(windowIconSizes('コンタクトシート — Tarvilo'), /^16,24,32,48,64,128/, 'the contact sheet carries the icon');
  } finally {
    await app.stop();
    removeTree(dir);
  }
});

test('a format some checked photos cannot take names each of them with the reason', async () => {
  const home = privateHome();
  const { dir, paths } = fixtureFolder({ 'a.jpg': 'rgb.jpg', 'b.jpg': 'rgb.jpg', 'c.jpg': 'grey.jpg' }, 'tarvilo-e2e-support-');
  // A camera set to Adobe RGB: the EXIF declares ColorSpace 65535, no profile comes with it.
  execFileSync('exiftool', ['-q', '-ColorSpace=Uncalibrated', '-overwrite_original', paths[1]]);
  const app = await startIn(home, dir, 3);
  try {
    await app.call('size', (d) => d.manage().window().setRect({ width: 1280, height: 800 }));
    assert.ok(await clickTopBar(app, '全選択'));
    assert.ok(await clickTopBar(app, '書き出し'));
    const listed = await eventually('the photo named under the format', () =>
      app.exec('const l = document.querySelector(".p-export__unavailable[data-format=jpeg]"); return l ? l.textContent : null'), 15_000);
    assert.match(listed, /^b\.jpg: sRGB以外の色宣言がありますが、対応するICCを取得できません。$/);
    assert.equal(await app.exec('return document.querySelector(".p-export__unavailable[data-format=jpeg]").previousElementSibling.textContent'),
      '選択中の1件がこの形式に未対応です。');
    await sleep(300);
    await shoot(app, 'export-unavailable');
  } finally {
    await app.stop();
    removeHome(home);
    removeTree(dir);
  }
});
