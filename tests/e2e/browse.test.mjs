// Browsing a folder in the real window: the progress reports and the early
// listing reach the page's channels in order, before the answer.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, utimesSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { App } from './harness.mjs';

// A JPEG header is all a listing reads; the names are chosen so that name
// order and modification-time order differ.
function makeFolder() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-e2e-browse-'));
  const jpeg = Buffer.from([0xff, 0xd8, 0xff, 0xd9]);
  const names = ['c.jpg', 'a.jpg', 'b.jpg'];
  names.forEach((name, i) => {
    const p = path.join(dir, name);
    writeFileSync(p, jpeg);
    utimesSync(p, 1_600_000_000 + i, 1_600_000_000 + i);  // c oldest, b newest
  });
  writeFileSync(path.join(dir, 'IMG_1.NEF'), Buffer.from('II*\0\0\0\0\0'));
  writeFileSync(path.join(dir, 'img_1.jpg'), jpeg);  // paired: shown as the NEF
  utimesSync(path.join(dir, 'IMG_1.NEF'), 1_500_000_000, 1_500_000_000);
  mkdirSync(path.join(dir, 'sub'));
  mkdirSync(path.join(dir, 'tarvilo'));
  return dir;
}

describe('browsing a folder', () => {
  let app;
  before(async () => {
    app = await App.start();
  });
  after(async () => {
    await app?.stop();
  });

  test('reports progress and an early listing on its channels, then answers the listing', async () => {
    const dir = makeFolder();
    const result = await app.execAsync(
      `const done = arguments[arguments.length - 1];
       const progress = [];
       const initial = [];
       const t = window.__TARVILO__;
       const onProgress = { __channel__: t.registerChannel((m) => progress.push(m)) };
       const onInitial = { __channel__: t.registerChannel((m) => initial.push(m)) };
       t.invoke('browse_directory', {
         path: arguments[0], sortKey: 'takenAt', sortDirection: 'desc', includeSubfolders: false,
         onProgress, onInitial, initialDisplay: true,
       }).then((answer) => done({ answer, progress, initial }), (e) => done({ error: String(e) }));`,
      dir,
    );
    assert.equal(result.error, undefined);
    const { answer, progress, initial } = result;
    const at = (n) => path.join(dir, n);
    assert.deepEqual(answer.images, [at('b.jpg'), at('a.jpg'), at('c.jpg'), at('IMG_1.NEF')]);
    assert.deepEqual(answer.subdirs, [at('sub')]);
    assert.equal(answer.dir, dir);
    assert.match(answer.fingerprint, /^[0-9a-f]{16}$/);
    assert.deepEqual(progress[0], { stage: 'scan', completed: 0, total: null });
    assert.deepEqual(progress.at(-2), { stage: 'takenAt', completed: 4, total: 4 });
    assert.deepEqual(progress.at(-1), { stage: 'sort', completed: 0, total: null });
    assert.equal(initial.length, 1);
    assert.deepEqual(initial[0].images, [at('IMG_1.NEF'), at('a.jpg'), at('b.jpg'), at('c.jpg')]);
    assert.equal(initial[0].fingerprint, answer.fingerprint);

    const unchanged = await app.invoke('refresh_directory', {
      path: dir, sortKey: 'fileName', sortDirection: 'asc', includeSubfolders: false,
      fingerprint: answer.fingerprint,
    });
    assert.deepEqual(unchanged, { ok: true, value: null });
  });
});
