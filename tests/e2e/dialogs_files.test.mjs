// The dialogs that write files, in the real window: a batch export of five
// photos to JPEG with a taken name answered by appending a number; XMP
// sidecars that exiftool reads back; two checked photos moved to another
// folder with their records. The folder chooser is answered through the
// test sessions' facility: under Xvfb the GTK chooser takes no typed path.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import {
  answerFolderChooser, broadcast, clickButton, dialogShown, onDisk, patch, record, recordFile, settledScreenshot, startIn, state,
  textShown,
} from './dialogs_common.mjs';
import { fixtureFolder, photoFolder, privateHome, removeHome, removeTree, eventually } from './harness.mjs';

function writeRecords(records) {
  for (const [photo, r] of Object.entries(records)) {
    mkdirSync(path.dirname(recordFile(photo)), { recursive: true });
    writeFileSync(recordFile(photo), JSON.stringify(r));
  }
}

// Width and height of a JPEG as libjpeg decodes it (a file it cannot decode
// fails the journey).
function decodedSize(file) {
  const pnm = execFileSync('djpeg', ['-pnm', file], { maxBuffer: 256 << 20 });
  const [, w, h] = /^P[56]\s+(\d+)\s+(\d+)\s/.exec(pnm.subarray(0, 64).toString('latin1'));
  return { width: Number(w), height: Number(h), bytes: pnm.length };
}

const checkedCount = (app) => app.exec('return window.__tarviloState().main.checkedPaths.size');

test('a batch export of five photos to JPEG, a taken name answered by appending a number', async () => {
  const home = privateHome();
  const { dir, paths } = photoFolder(5);
  const out = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-e2e-export-'));
  writeFileSync(path.join(out, 'img_0002.jpg'), 'a file of the same name, not ours');
  try {
    const app = await startIn(home, dir, 5);
    try {
      await clickButton(app, '全選択');
      await eventually('five photos checked', async () => (await checkedCount(app)) === 5);
      await clickButton(app, '書き出し', { starts: true });
      await eventually('the batch export dialog', () => dialogShown(app, '一括書き出し'));
      assert.ok(await textShown(app, '5 件'));

      await answerFolderChooser(app, out);
      await clickButton(app, '選択', { inDialog: true });
      await eventually('the chosen folder shown', () => textShown(app, out));
      await eventually('JPEG offered and chosen', () => app.exec(
        'const r = document.querySelector("input[name=export-format][value=jpeg]"); return !!r && r.checked && !r.disabled'));
      const policy = await app.exec(
        `const r = [...document.querySelectorAll('input[name=export-policy]')];
         r[0].click();
         return r.map((x) => x.parentElement.textContent.trim() + ':' + x.checked);`);
      assert.deepEqual(policy, ['番号を付加して保存:true', '上書き:false']);
      await clickButton(app, '書き出し開始', { inDialog: true });
      await eventually('the batch finished', () => textShown(app, '完了: 5 件成功'), 60_000);
      await settledScreenshot(app, 'dialog-batch-export-done-ja');
      await clickButton(app, '閉じる', { inDialog: true });
      await eventually('the dialog closed', async () => !(await dialogShown(app, '一括書き出し')));
      assert.equal(await checkedCount(app), 0, 'a finished batch clears the checks');
    } finally {
      await app.stop();
    }

    assert.deepEqual(readdirSync(out).sort(), [
      'img_0000.jpg', 'img_0001.jpg', 'img_0002.jpg', 'img_0002_2.jpg', 'img_0003.jpg', 'img_0004.jpg',
    ]);
    assert.equal(readFileSync(path.join(out, 'img_0002.jpg'), 'utf8'), 'a file of the same name, not ours');
    const source = decodedSize(paths[0]);
    for (const name of ['img_0000.jpg', 'img_0001.jpg', 'img_0002_2.jpg', 'img_0003.jpg', 'img_0004.jpg']) {
      const file = path.join(out, name);
      const decoded = decodedSize(file);
      assert.deepEqual([decoded.width, decoded.height], [source.width, source.height], name);
      assert.ok(statSync(file).size > 200, `${name} holds an image`);
    }
    // The originals are untouched and keep their names.
    assert.deepEqual(readdirSync(dir).filter((n) => n.endsWith('.jpg')).sort(), paths.map((p) => path.basename(p)));
  } finally {
    removeHome(home);
    removeTree(dir);
    removeTree(out);
  }
});

test('an XMP export through its dialog writes sidecars beside the photos that exiftool reads', async () => {
  const home = privateHome();
  const { dir, paths } = fixtureFolder({ 'a.nef': 'camera.nef', 'b.cr2': 'camera.cr2', 'c.png': 'rgb.png', 'd.jpg': 'rgb.jpg' });
  const [nef, cr2, png, jpg] = paths;
  writeRecords({
    [nef]: record(5, { label: 'red' }),
    [cr2]: record(2, { label: 'blue', selectionStatus: 'rejected' }),
    [png]: record(3, { label: 'green', exposure: 0.5 }),
    [jpg]: record(4, { label: 'yellow' }),
  });
  const rawBytes = [nef, cr2].map((p) => readFileSync(p));
  try {
    const app = await startIn(home, dir, 4);
    try {
      await clickButton(app, '全選択');
      await eventually('four photos checked', async () => (await checkedCount(app)) === 4);
      await clickButton(app, 'その他の操作');
      await clickButton(app, 'XMP書き出し…');
      await eventually('the XMP dialog', () => dialogShown(app, 'XMPの出力（JPEGは埋め込み）'));
      assert.ok(await textShown(app, '対象: 4 枚'));
      assert.ok(await textShown(app, '各写真と同じフォルダ'));
      await clickButton(app, 'XMP出力', { inDialog: true });
      await eventually('the export answered', () => textShown(app, '4 件のXMPを出力しました'), 30_000);
      assert.equal(await textShown(app, '件は出力しませんでした'), false);
      await settledScreenshot(app, 'dialog-xmp-done-ja');
      await clickButton(app, '閉じる', { inDialog: true });
    } finally {
      await app.stop();
    }

    const files = [path.join(dir, 'a.xmp'), path.join(dir, 'b.xmp'), path.join(dir, 'c.png.xmp'), jpg];
    const read = JSON.parse(execFileSync('exiftool', ['-j', '-n', '-XMP:Rating', '-XMP:Label', '-XMP-crs:Exposure2012', ...files], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }));
    const seen = Object.fromEntries(read.map((r) => [path.basename(r.SourceFile), [r.Rating, r.Label, r.Exposure2012]]));
    assert.deepEqual(seen, {
      'a.xmp': [5, 'Red', 0.5],
      'b.xmp': [-1, 'Blue', 0.5],
      'c.png.xmp': [3, 'Green', 0.5],
      'd.jpg': [4, 'Yellow', 0.5],
    });
    // The RAW originals are not written to.
    assert.deepEqual([nef, cr2].map((p) => readFileSync(p)), rawBytes);
  } finally {
    removeHome(home);
    removeTree(dir);
  }
});

test('two checked photos moved to another folder through the dialog take their records along', async () => {
  const home = privateHome();
  const { dir, paths } = photoFolder(4);
  const target = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-e2e-move-'));
  writeRecords({ [paths[1]]: record(3), [paths[2]]: record(4, { label: 'green' }) });
  const moved = [paths[1], paths[2]];
  const movedTo = moved.map((p) => path.join(target, path.basename(p)));
  try {
    const app = await startIn(home, dir, 4);
    try {
      await broadcast(app, { type: 'SET_CHECKED_PATHS', paths: moved });
      await eventually('two photos checked', async () => (await checkedCount(app)) === 2);
      // An edit just before the move must travel with the photo.
      await broadcast(app, patch(paths[1], 5));
      await eventually('the edit in the store', async () => (await state(app)).main.metaByPath[paths[1]]?.rating === 5);

      await clickButton(app, '選択画像を移動…');
      await eventually('the move dialog', () => dialogShown(app, '選択画像を移動'));
      assert.ok(await textShown(app, 'チェックで選択した 2 枚の画像を移動します。'));
      await answerFolderChooser(app, target);
      await clickButton(app, '選択', { inDialog: true });
      await eventually('the chosen folder shown', () => textShown(app, target));
      await clickButton(app, '確認へ', { inDialog: true });
      await eventually('the warning', () => textShown(app, 'この操作はUndoで元に戻せません。'));
      await settledScreenshot(app, 'dialog-move-confirm-ja');
      await clickButton(app, '2 枚を移動', { inDialog: true });
      await eventually('the dialog closed', async () => !(await dialogShown(app, '選択画像を移動')), 30_000);
      await eventually('the main window lists the two left', async () => {
        const s = await state(app);
        return s.main.paths.length === 2 && s.main.paths.every((p) => !moved.includes(p));
      });
    } finally {
      await app.stop();
    }

    for (const p of moved) assert.equal(existsSync(p), false, `${p} left its folder`);
    for (const p of movedTo) assert.ok(statSync(p).size > 0, `${p} arrived`);
    assert.deepEqual([onDisk(movedTo[0])?.rating, onDisk(movedTo[1])?.rating, onDisk(movedTo[1])?.label], [5, 4, 'green']);
    assert.equal(onDisk(movedTo[0]).develop.exposure, 0.5);
    for (const p of moved) assert.equal(existsSync(recordFile(p)), false, `the record of ${p} moved too`);
    for (const p of [paths[0], paths[3]]) assert.ok(existsSync(p), `${p} stays`);
  } finally {
    removeHome(home);
    removeTree(dir);
    removeTree(target);
  }
});
