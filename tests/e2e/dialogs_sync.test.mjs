// Windows in step and the dialogs in the real window: a mark sent by the
// contact-sheet window reaches the main window and its record file within a
// second; a backup made through the dialog, a change, and a restore that
// brings the record back; and the Japanese dialogs photographed.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { App, eventually, photoFolder, privateHome, removeHome, removeTree } from './harness.mjs';

const recordFile = (photo) => path.join(path.dirname(photo), 'tarvilo', `${path.basename(photo)}.json`);
const onDisk = (photo) => (existsSync(recordFile(photo)) ? JSON.parse(readFileSync(recordFile(photo), 'utf8')) : null);
const record = (rating) => ({
  rating, label: null, selectionStatus: 'none', version: 2,
  develop: { exposure: 0.5, contrast: 0, highlights: 0, shadows: 0, saturation: 0, highlightProtection: 0, toneProfile: 'standard' },
  transform: { rotation: 0, orientationRotation: 0, crop: null, fillRotation: true },
});
const state = (app) => app.exec('return window.__tarviloState ? window.__tarviloState() : null');
const patch = (p, rating) => ({ type: 'SET_META_PATCH', path: p, rating, label: null, selectionStatus: 'none' });

// Starts the program and, through its stored session, opens the folder in
// Japanese.
async function startIn(home, dir, count) {
  const app = await App.start({ home });
  await eventually('the main page started', () => app.exec('return !!window.__tarviloState'));
  const s0 = await state(app);
  if (s0.main.currentDir !== dir) {
    await app.exec('localStorage.setItem("lens-cradle:language-mode", "ja")');
    await app.exec('localStorage.setItem("tarvilo:browse-session", arguments[0])',
      JSON.stringify({ currentDir: dir, currentPath: null, includeSubfolders: false, sortKey: 'fileName', sortDirection: 'asc' }));
    await app.exec('location.reload()');
    await app.waitForBridge();
  }
  await eventually(`${dir} open with its records`, async () => {
    const s = await state(app);
    return s && s.main.currentDir === dir && Object.keys(s.main.metaByPath).length === count && s.progress.metadata === null;
  }, 20_000);
  return app;
}

async function openContactSheet(app) {
  const opened = await app.invoke('plugin:window|create', {
    label: 'contact-sheet', url: '/?view=contact-sheet', width: 900, height: 600, title: 'コンタクトシート — Tarvilo',
  });
  assert.equal(opened.ok, true, JSON.stringify(opened));
}

const textShown = (app, text) => app.exec('return document.body.innerText.includes(arguments[0])', text);
// A dialog's title, looked for in the dialogs only: the top bar names some
// of the same actions.
const dialogShown = (app, title) =>
  app.exec('return [...document.querySelectorAll("[role=dialog]")].some((d) => d.innerText.includes(arguments[0]))', title);
async function clickButton(app, text) {
  const clicked = await app.exec(
    `const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === arguments[0] && !x.disabled);
     if (b) b.click();
     return !!b;`,
    text,
  );
  assert.ok(clicked, `an enabled button "${text}"`);
}

test('a rating sent by the contact sheet shows in the main window and on disk within a second', async () => {
  const home = privateHome();
  const { dir, paths } = photoFolder(3);
  try {
    const app = await startIn(home, dir, 3);
    try {
      await openContactSheet(app);
      // The main page notes when it first holds the new rating.
      await app.exec(
        `window.__seen = null;
         const t = setInterval(() => {
           const m = window.__tarviloState().main.metaByPath[arguments[0]];
           if (m && m.rating === 4) { window.__seen = Date.now(); clearInterval(t); }
         }, 10);`,
        paths[1],
      );
      await app.switchTo('contact-sheet');
      // The contact sheet asked for the state and shows the main window's folder.
      await eventually('the folder in the contact sheet', async () => {
        const s = await state(app);
        return s && s.main.currentDir === dir && s.main.paths.length === 3;
      });
      const sentAt = await app.exec(
        'const c = new BroadcastChannel("tarvilo-sync"); c.postMessage(arguments[0]); return Date.now();',
        patch(paths[1], 4),
      );
      await app.switchTo('main');
      const seenAt = await eventually('the rating in the main window', () => app.exec('return window.__seen'), 3000);
      assert.ok(seenAt - sentAt < 1000, `shown after ${seenAt - sentAt} ms`);
      await eventually('the rating on disk', () => onDisk(paths[1])?.rating === 4, 3000);
      // And the other way: a change announced in the main window reaches the contact sheet.
      await app.exec('new BroadcastChannel("tarvilo-sync").postMessage(arguments[0])', patch(paths[2], 1));
      await app.switchTo('contact-sheet');
      await eventually('the rating in the contact sheet', async () => (await state(app)).main.metaByPath[paths[2]]?.rating === 1, 3000);
    } finally {
      await app.stop();
    }
  } finally {
    removeHome(home);
    removeTree(dir);
  }
});

test('a backup made in the dialog brings a changed record back on restore; the dialogs in Japanese', async () => {
  const home = privateHome();
  const { dir, paths } = photoFolder(3);
  mkdirSync(path.join(dir, 'tarvilo'), { recursive: true });
  writeFileSync(recordFile(paths[0]), JSON.stringify(record(2)));
  try {
    const app = await startIn(home, dir, 3);
    try {
      await app.exec('window.__tarviloDialogs.backup()');
      await eventually('the backup summary', () => textShown(app, '対象: 1 フォルダ・編集データ 1 件'));
      await eventually('the empty list', () => textShown(app, 'バックアップなし'));
      await new Promise((r) => setTimeout(r, 400));
      await app.screenshot('dialog-backup-ja');
      await clickButton(app, '新規バックアップ作成');
      await eventually('the backup listed', () => textShown(app, '直下のみ'), 10_000);

      // A change after the backup, as another window would send it.
      await app.exec('new BroadcastChannel("tarvilo-sync").postMessage(arguments[0])', patch(paths[0], 5));
      await eventually('the change on disk', () => onDisk(paths[0])?.rating === 5, 3000);

      await clickButton(app, '復元');
      await eventually('the restore question', () => textShown(app, 'の状態に戻します。'));
      await new Promise((r) => setTimeout(r, 400));
      await app.screenshot('dialog-backup-restore-ja');
      await clickButton(app, '復元する');
      await eventually('the record restored on disk', () => onDisk(paths[0])?.rating === 2, 10_000);
      await eventually('the main window reads the restored record', async () => {
        const s = await state(app);
        return s.main.metaByPath[paths[0]]?.rating === 2 && s.main.undoStack.length === 0;
      }, 10_000);
      assert.equal(onDisk(paths[0]).develop.exposure, 0.5);
      await clickButton(app, '閉じる');

      // The other dialogs as a user sees them, with two photos checked.
      await app.exec('new BroadcastChannel("tarvilo-sync").postMessage({ type: "SET_CHECKED_PATHS", paths: arguments[0] })', paths.slice(0, 2));
      await eventually('two photos checked', () => app.exec('return window.__tarviloState().main.checkedPaths.size === 2'));
      for (const [name, opener, title, close] of [
        ['move', 'move', '選択画像を移動', 'キャンセル'],
        ['export', 'export', '画像書き出し', 'キャンセル'],
        ['batch-export', 'batchExport', '一括書き出し', 'キャンセル'],
        ['xmp', 'xmp', 'XMPの出力（JPEGは埋め込み）', '閉じる'],
        ['nksc', 'nksc', 'NX Studio用の編集情報出力', '閉じる'],
      ]) {
        await app.exec(`window.__tarviloDialogs[arguments[0]]()`, opener);
        await eventually(`the ${name} dialog`, () => dialogShown(app, title));
        await new Promise((r) => setTimeout(r, 400));
        await app.screenshot(`dialog-${name}-ja`);
        await clickButton(app, close);
        await eventually(`the ${name} dialog closed`, async () => !(await dialogShown(app, title)));
      }
    } finally {
      await app.stop();
    }
  } finally {
    removeHome(home);
    removeTree(dir);
  }
});

test('an update preparation locks the main and contact-sheet windows through the channel, and the guard unlocks them', async () => {
  const home = privateHome();
  const { dir } = photoFolder(2);
  try {
    const app = await startIn(home, dir, 2);
    try {
      await openContactSheet(app);
      await app.switchTo('contact-sheet');
      await app.switchTo('main');
      await eventually('both windows known to the shell', async () => {
        const l = await app.invoke('plugin:window|labels');
        return l.ok && l.value.includes('contact-sheet');
      });
      const begun = await app.invoke('try_begin_preparation');
      assert.equal(begun.ok, true, JSON.stringify(begun));
      assert.deepEqual([...begun.value].sort(), ['contact-sheet', 'main']);
      const answered = await app.execAsync(
        `const done = arguments[arguments.length - 1];
         const seen = [];
         const c = new BroadcastChannel('tarvilo-sync');
         c.onmessage = (e) => {
           if (e.data && e.data.type === 'UPDATE_READY' && e.data.id === 'e2e-1') seen.push(e.data.window);
           if (seen.length === 2) { c.close(); done(seen.sort()); }
         };
         c.postMessage({ type: 'UPDATE_PREPARE', id: 'e2e-1' });
         setTimeout(() => { c.close(); done(seen.sort()); }, 5000);`,
      );
      assert.deepEqual(answered, ['contact-sheet', 'main']);
      const locked = () => app.exec('return document.documentElement.classList.contains("is-update-locked")');
      assert.equal(await locked(), true);
      await app.switchTo('contact-sheet');
      assert.equal(await locked(), true);
      await app.switchTo('main');
      assert.deepEqual(await app.invoke('seal_preparation', { windows: begun.value }), { ok: true, value: null });
      // A refused install would leave the windows locked until this cancel.
      assert.deepEqual(await app.invoke('cancel_preparation'), { ok: true, value: null });
      await eventually('the main window unlocked', async () => !(await locked()));
      await app.switchTo('contact-sheet');
      await eventually('the contact sheet unlocked', async () => !(await locked()));
    } finally {
      await app.stop();
    }
  } finally {
    removeHome(home);
    removeTree(dir);
  }
});
