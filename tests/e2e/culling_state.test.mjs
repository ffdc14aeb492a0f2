// The front-end's data layer in the real window: the stored browse session
// opens a generated folder at start, key presses reach the record files on
// disk and Ctrl+Z takes them back, a record changed by another program
// shows, the language switch relabels the native menu, and closing the
// window right after a key press still leaves the change on disk. Keys go
// through XTest as a keyboard's would.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { App, ARTIFACTS, eventually, patient, photoFolder as sharedPhotoFolder, privateHome, removeHome, removeTree } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const keys = (...k) => execFileSync('python3', [path.join(here, 'xkeys.py'), '--move', '600', '400', ...k]);
const keyThenClose = (...k) => execFileSync('python3', [path.join(here, 'xclose.py'), 'Tarvilo', ...k]);
const shot = (name) => execFileSync('import', ['-window', 'root', path.join(ARTIFACTS, `${name}.png`)]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const photoFolder = (n) => sharedPhotoFolder(n, 'tarvilo-e2e-cull-');

const recordFile = (photo) => path.join(path.dirname(photo), 'tarvilo', `${path.basename(photo)}.json`);
const onDisk = (photo) => (existsSync(recordFile(photo)) ? JSON.parse(readFileSync(recordFile(photo), 'utf8')) : null);
const state = (app) => app.exec('return window.__tarviloState ? window.__tarviloState() : null');

// Answers the resident size of the page's web process at that moment (KiB).
async function storeSession(home, session, languageMode = 'system') {
  const app = await App.start({ home });
  try {
    // Once the page's data layer runs, its own first save is behind us.
    await eventually('the main page started', () => app.exec('return !!window.__tarviloState'));
    await app.exec('localStorage.setItem("tarvilo:browse-session", arguments[0])', JSON.stringify(session));
    await app.exec('localStorage.setItem("lens-cradle:language-mode", arguments[0])', languageMode);
    await sleep(500);
    return webProcessRss(app.driverProcess.pid);
  } finally {
    await app.stop();
  }
}

async function openedWithRecords(app, dir, count, ms) {
  let seen = 'no state';
  try {
    return await eventually(`${dir} opened with ${count} records`, async () => {
      const s = await state(app);
      if (!s) return null;
      const loaded = Object.keys(s.main.metaByPath).length;
      seen = JSON.stringify({ dir: s.main.currentDir, paths: s.main.paths.length, loaded, progress: s.progress });
      if (s.main.currentDir !== dir || s.main.paths.length !== count) return null;
      return loaded === count && s.progress.metadata === null ? s : null;
    }, ms);
  } catch (e) {
    throw new Error(`${e.message}; last seen ${seen}`);
  }
}

test('culling keys reach the record files, undo and outside changes too, and a close keeps the last key', async () => {
  const home = privateHome();
  const { dir, paths } = photoFolder(6);
  const current = paths[3];
  try {
    await storeSession(home, { currentDir: dir, currentPath: current, includeSubfolders: false, sortKey: 'fileName', sortDirection: 'asc' }, 'ja');
    const seed = await App.start({ home });
    assert.deepEqual(
      await seed.invoke('save_sidecar', { imagePath: current, data: { rating: 2, label: 'green', selectionStatus: 'none', version: 2,
        develop: { exposure: 0, contrast: 0, highlights: 0, shadows: 0, saturation: 0, highlightProtection: 0, toneProfile: 'standard' },
        transform: { rotation: 0, orientationRotation: 0, crop: null, fillRotation: true } } }),
      { ok: true, value: null },
    );
    await seed.stop();

    const app = await App.start({ home });
    try {
      const s = await openedWithRecords(app, dir, 6, 15_000);
      assert.equal(s.main.paths[s.main.currentIndex], current);
      assert.deepEqual(s.main.paths, paths);
      assert.equal(s.main.metaByPath[current].rating, 2);
      assert.equal(s.main.metaByPath[current].label, 'green');
      assert.equal(onDisk(paths[0]), null, 'a loaded record is never written back unchanged');

      const timed = async (key, what, check) => {
        const t0 = Date.now();
        keys(key);
        await eventually(what, () => check(onDisk(current)), 3000);
        return Date.now() - t0;
      };
      const times = [
        await timed('3', 'rating 3 on disk', (r) => r?.rating === 3),
        await timed('KP_1', 'red label on disk', (r) => r?.label === 'red'),
        await timed('z', 'picked on disk', (r) => r?.selectionStatus === 'picked'),
      ];
      // Each key press sleeps 400 ms in the sender; the write follows 400 ms
      // after the change, not at the next refresh or at close (a slow machine
      // has its slack).
      for (const ms of times) assert.ok(ms < patient(1600), `written after ${ms} ms`);
      await timed('ctrl+z', 'the pick undone on disk', (r) => r?.selectionStatus === 'none' && r?.label === 'red');

      // Another program changes a record: the page shows it within about 5 seconds.
      const other = onDisk(current);
      writeFileSync(recordFile(current), JSON.stringify({ ...other, rating: 5, label: 'purple' }));
      await eventually('the outside change in the page', async () => {
        const m = (await state(app)).main.metaByPath[current];
        return m.rating === 5 && m.label === 'purple';
      }, 7000);

      // Japanese as stored, then English: the page and the native menu follow.
      assert.equal(await app.exec('return document.documentElement.lang'), 'ja');
      keys('F10', 'Right', 'Right', 'Right', 'Right');
      await sleep(300);
      shot('culling-menu-ja-window');
      keys('Escape', 'Escape');
      await app.invoke('plugin:event|emit', { event: 'language-mode-changed', payload: 'en' });
      await eventually('page in English', async () => (await app.exec('return document.documentElement.lang')) === 'en');
      keys('F10', 'Right', 'Right', 'Right', 'Right');
      await sleep(300);
      shot('culling-menu-en-window');
      keys('Escape', 'Escape');
      assert.equal(await app.exec('return localStorage.getItem("lens-cradle:language-mode")'), 'en');

      // A key and at once the window's close: the change is on disk afterwards.
      keyThenClose('4');
      await eventually('the window closed', async () => {
        try {
          return (await app.handles()).length === 0;
        } catch {
          return true;
        }
      }, 8000).catch(() => {});
    } finally {
      await app.stop();
    }
    const last = onDisk(current);
    assert.equal(last?.rating, 4, 'the key pressed right before the close reached the disk');
    assert.equal(last?.label, 'purple');
  } finally {
    removeHome(home);
    removeTree(dir);
  }
});

// The page's memory after the records of a 2,000-photo folder are loaded:
// the resident size of the web process that shows the main window.
function webProcessRss(rootPid) {
  const children = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
    } catch {
      return [];
    }
  };
  const found = [];
  const walk = (pid) => {
    for (const c of children(pid)) {
      try {
        const status = readFileSync(`/proc/${c}/status`, 'utf8');
        const name = /^Name:\s*(.*)$/m.exec(status)?.[1] ?? '';
        const rss = Number(/^VmRSS:\s*(\d+)/m.exec(status)?.[1] ?? 0);
        if (name.startsWith('WebKitWebProces')) found.push(rss);
      } catch {
        // gone meanwhile
      }
      walk(c);
    }
  };
  walk(rootPid);
  return Math.max(0, ...found);
}

test('the records of a 2,000-photo folder all load; the page memory is reported', async () => {
  const home = privateHome();
  const { dir } = photoFolder(2000);
  try {
    const emptyKb = await storeSession(home, { currentDir: dir, currentPath: null, includeSubfolders: false, sortKey: 'fileName', sortDirection: 'asc' });
    const app = await App.start({ home });
    try {
      const t0 = Date.now();
      await openedWithRecords(app, dir, 2000, 60_000);
      const ms = Date.now() - t0;
      const stateChars = await app.exec('return JSON.stringify(window.__tarviloState().main, (k, v) => (v instanceof Set ? [...v] : v)).length');
      const rssKb = webProcessRss(app.driverProcess.pid);
      const mib = (kb) => (kb / 1024).toFixed(1);
      const line = `2000-photo folder: records loaded ${ms} ms after the page answered; web process RSS ${mib(rssKb)} MiB ` +
        `(the same page with no folder open: ${mib(emptyKb)} MiB); main store as JSON ${(stateChars / 1048576).toFixed(2)} MiB`;
      console.log(line);
      writeFileSync(path.join(ARTIFACTS, 'records-2000-memory.txt'), `${line}\n`);
      assert.ok(rssKb > 0);
      assert.equal(readdirSync(path.join(dir)).filter((n) => n.endsWith('.jpg')).length, 2000);
    } finally {
      await app.stop();
    }
  } finally {
    removeHome(home);
    removeTree(dir);
  }
});
