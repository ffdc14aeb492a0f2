// Windows in step and the dialogs in the real window: a mark sent by the
// contact-sheet window reaches the main window and its record file within a
// second; a backup made through the dialog, a change, and a restore that
// brings the record back; and the Japanese dialogs photographed.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import {
  broadcast, clickButton, dialogShown, onDisk, openContactSheet, patch, record, recordFile, startIn, state, textShown,
} from './dialogs_common.mjs';
import { eventually, patient, photoFolder, privateHome, removeHome, removeTree } from './harness.mjs';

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
      assert.ok(seenAt - sentAt < patient(1000), `shown after ${seenAt - sentAt} ms`);
      await eventually('the rating on disk', () => onDisk(paths[1])?.rating === 4, 3000);
      // And the other way: a change announced in the main window reaches the contact sheet.
      await broadcast(app, patch(paths[2], 1));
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
      await broadcast(app, patch(paths[0], 5));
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
      await broadcast(app, { type: 'SET_CHECKED_PATHS', paths: paths.slice(0, 2) });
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
