// The command bridge under load and under bad input, in the real window: many
// and large answers in one session, messages nested far too deep, windows and
// events a page may not make, and an asset that is not a regular file.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { App, removeTree } from './harness.mjs';
import { png } from './png.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A page-side helper: the asset address of a path, as the front-end builds it.
const ASSET_URL = `const assetUrl = (p) => {
  let out = 'asset://localhost';
  for (const b of new TextEncoder().encode(p)) {
    const c = String.fromCharCode(b);
    out += b < 0x80 && /[A-Za-z0-9\\-_.~/]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
};`;

// Sends count requests for answers of size bytes, parallel at a time, from
// the page; answers how many came back whole and the first failure.
async function answers(app, size, count, parallel) {
  return app.call(
    `${count} answers of ${size} bytes`,
    (d) =>
      d.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         const [size, count, parallel] = [arguments[0], arguments[1], arguments[2]];
         let next = 0, whole = 0, failure = null;
         async function worker() {
           while (next < count) {
             next++;
             try {
               const v = await window.__TARVILO__.invoke('plugin:test|answer', { bytes: size });
               if (typeof v === 'string' && v.length === size) whole++;
               else failure ??= 'answer of length ' + (v && v.length);
             } catch (e) {
               failure ??= String(e);
             }
           }
         }
         Promise.all(Array.from({ length: parallel }, worker)).then(() => done({ whole, failure }), (e) => done({ whole, failure: String(e) }));`,
        size,
        count,
        parallel,
      ),
    120_000,
  );
}

describe('the command bridge', () => {
  let app;
  before(async () => {
    app = await App.start();
  });
  after(async () => {
    await app?.stop();
  });

  test('100,000 answers of 4 KiB and 20 of 1 MiB in one session, then a command is still answered', async () => {
    const started = Date.now();
    const small = await answers(app, 4096, 100_000, 16);
    assert.deepEqual(small, { whole: 100_000, failure: null });
    const large = await answers(app, 1 << 20, 20, 4);
    assert.deepEqual(large, { whole: 20, failure: null });
    console.log(`# 100,000 x 4 KiB and 20 x 1 MiB answered in ${Date.now() - started} ms`);
    assert.deepEqual(await app.invoke('bring_contact_sheet_to_front'), { ok: true, value: false });
    assert.equal((await app.invoke('open_devtools')).error, '検証ツールはデバッグビルドでのみ使用できます');
  });

  test('a 100,000-deep payload to a command and to an event is refused and the window keeps working', async () => {
    const deep = '['.repeat(100_000) + ']'.repeat(100_000);
    const refusal = JSON.stringify({ ok: false, error: 'malformed request: nested deeper than 128 levels' });
    const toCommand = `{"cmd":"save_sidecar","args":{"imagePath":"/tmp/x.jpg","data":${deep}}}`;
    // The deep value before the name: the order that would overflow a parser
    // copying members as its object grows.
    const deepFirst = `{"args":{"data":${deep},"imagePath":"/tmp/x.jpg"},"cmd":"save_sidecar"}`;
    const toEvent = `{"cmd":"plugin:event|emit","args":{"event":"e2e-deep","payload":${deep}}}`;
    for (const text of [toCommand, deepFirst, toEvent]) assert.equal(await app.rawMessage(text), refusal);
    // Through the page's own bridge: a value the page can still serialise.
    const viaBridge = await app.execAsync(
      `const done = arguments[arguments.length - 1];
       let v = 1;
       for (let i = 0; i < 1000; i++) v = [v];
       window.__TARVILO__.invoke('plugin:event|emit', { event: 'e2e-deep', payload: v }).then(
         () => done('accepted'), (e) => done(String(e)));`,
    );
    assert.equal(viaBridge, 'malformed request: nested deeper than 128 levels');
    assert.deepEqual(await app.invoke('bring_contact_sheet_to_front'), { ok: true, value: false });
    assert.deepEqual(await app.invoke('plugin:window|labels'), { ok: true, value: ['main'] });
  });

  test('an unknown command name comes back cut in its error text', async () => {
    const name = 'x'.repeat(1_000_000);
    const r = await app.invoke(name);
    assert.equal(r.ok, false);
    assert.ok(r.error.length < 200, `error of ${r.error.length} characters`);
    assert.match(r.error, /^unknown command: x+…$/);
  });

  test('pages may not emit the events only the native side raises', async () => {
    for (const event of ['update-unlock', 'tarvilo://drag-drop', 'open-settings', 'open-manual', 'check-updates']) {
      for (const [op, args] of [['emit', {}], ['emit_to', { target: 'main' }]]) {
        const r = await app.invoke(`plugin:event|${op}`, { event, payload: { paths: ['/etc/passwd'] }, ...args });
        assert.equal(r.ok, false, `${op} ${event}`);
        assert.equal(r.error, `the event "${event}" is raised by the application only`);
      }
    }
    // The page's own events still travel.
    const got = await app.execAsync(
      `const done = arguments[arguments.length - 1];
       window.__TARVILO__.addEventSink((n, p) => { if (n === 'e2e-own') done(p); });
       window.__TARVILO__.invoke('plugin:event|listen', { event: 'e2e-own' })
         .then(() => window.__TARVILO__.invoke('plugin:event|emit', { event: 'e2e-own', payload: 5 }))
         .catch((e) => done(String(e)));`,
    );
    assert.equal(got, 5);
    // The menu, a native source, still raises its event.
    const heard = await app.execAsync(
      `const done = arguments[arguments.length - 1];
       window.__TARVILO__.addEventSink((n) => { if (n === 'check-updates') done(true); });
       window.__TARVILO__.invoke('plugin:event|listen', { event: 'check-updates' })
         .then(() => window.__TARVILO__.invoke('plugin:test|menu', { id: 'check-updates' }))
         .catch((e) => done(String(e)));`,
    );
    assert.equal(heard, true);
  });

  test('a FIFO named like a photo is answered with an error, never waited on; a photo still loads', async () => {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-e2e-fifo-'));
    const fifo = path.join(dir, 'IMG_0001.jpg');
    execFileSync('mkfifo', [fifo]);
    const photo = path.join(dir, 'photo.png');
    writeFileSync(photo, png(5, 4));
    try {
      const r = await app.execAsync(
        `const done = arguments[arguments.length - 1];
         ${ASSET_URL}
         // Opening a FIFO for reading waits for a writer that never comes: a
         // hang here ends the journey at its time limit.
         const fifo = fetch(assetUrl(arguments[0])).then(async (r) => ({ status: r.status, text: await r.text() }));
         // A cross-scheme fetch only resolves when the answer allows this
         // page's origin (the header itself is not shown to the page).
         const photo = fetch(assetUrl(arguments[1])).then(async (r) => ({ status: r.status, bytes: (await r.arrayBuffer()).byteLength }));
         Promise.all([fifo, photo]).then(done, (e) => done(String(e)));`,
        fifo,
        photo,
      );
      assert.equal(typeof r, 'object', String(r));
      const [fifoAnswer, photoAnswer] = r;
      assert.equal(fifoAnswer.status, 403);
      assert.match(fifoAnswer.text, /Invalid argument/);
      assert.deepEqual(photoAnswer, { status: 200, bytes: png(5, 4).length });
    } finally {
      removeTree(dir);
    }
  });

  test('"settings" cannot create a window labelled "main"', async () => {
    assert.deepEqual(
      await app.invoke('plugin:window|create', { label: 'settings', url: '/?view=settings', title: 'settings', width: 600, height: 400 }),
      { ok: true, value: 'settings' },
    );
    await app.switchTo('settings');
    for (const label of ['main', 'anything-else']) {
      const r = await app.invoke('plugin:window|create', { label, url: '/index.html', title: 'x', width: 400, height: 300 });
      assert.deepEqual(r, { ok: false, error: `a page cannot create the window "${label}"` });
    }
    const viaWebview = await app.invoke('plugin:webview|create', { label: 'main', url: '/index.html' });
    assert.equal(viaWebview.ok, false);
    // What the settings window may open, it still opens.
    assert.deepEqual(
      await app.invoke('plugin:window|create', { label: 'compare', url: '/?view=compare', title: 'c', width: 400, height: 300 }),
      { ok: true, value: 'compare' },
    );
    await sleep(200);
    assert.deepEqual(await app.invoke('plugin:window|labels'), { ok: true, value: ['compare', 'main', 'settings'] });
    await app.switchTo('main');
  });
});
