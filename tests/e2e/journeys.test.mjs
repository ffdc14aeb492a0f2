// End-to-end journeys through the real window. Each starts its own
// application with a private home and ends it, so they do not depend on one
// another.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { App, BIN, eventually, homeWithCacheLocation, privateHome, removeHome, removeTree, withTimeout } from './harness.mjs';
import { png } from './png.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const here = path.dirname(fileURLToPath(import.meta.url));


// The main view subscribes to its events once it has mounted; until then an
// event finds no listener, so the menu entry is chosen again until the window
// is up. Only the native side raises these events: pages may not emit them.
async function openByEvent(app, event, label) {
  await app.openByMenu(event, label);
}

describe('the main window', () => {
  let app;
  before(async () => {
    app = await App.start();
  });
  after(async () => {
    await app?.stop();
  });

  test('is titled Tarvilo at 1400 x 900 and shows the main view', async () => {
    assert.equal(await app.call('title', (d) => d.getTitle()), 'Tarvilo');
    const size = await app.invoke('plugin:window|inner_size', {});
    assert.deepEqual(size, { ok: true, value: { width: 1400, height: 900 } });
    const view = await app.exec('return document.querySelector("#root [data-view]")?.dataset.view ?? null');
    assert.equal(view, 'main');
    await app.screenshot('main-window');
  });

  test('cannot be made smaller than 800 x 600', async () => {
    await app.call('set rect', (d) => d.manage().window().setRect({ width: 500, height: 400 }));
    await eventually('resize settled', async () => {
      const r = await app.invoke('plugin:window|inner_size', {});
      return r.value.width !== 1400 ? r.value : null;
    }, 5_000).catch(() => null);
    const size = (await app.invoke('plugin:window|inner_size', {})).value;
    assert.ok(size.width >= 800 && size.height >= 600, JSON.stringify(size));
    await app.call('set rect', (d) => d.manage().window().setRect({ width: 1400, height: 900 }));
  });

  test('answers a command and passes an error text on', async () => {
    assert.deepEqual(await app.invoke('bring_contact_sheet_to_front'), { ok: true, value: false });
    const refused = await app.invoke('open_devtools');
    assert.equal(refused.ok, false);
    assert.equal(refused.error, '検証ツールはデバッグビルドでのみ使用できます');
    const unknown = await app.invoke('no_such_command');
    assert.equal(unknown.ok, false);
    assert.match(unknown.error, /no_such_command/);
  });

  test('a context menu asked for by the page pops up and answers the chosen item', async () => {
    await app.exec(`window.__menuAnswer = undefined;
      window.__TARVILO__.invoke('plugin:menu|popup', { items: [
        { id: 'first', label: 'First' }, { separator: true }, { id: 'second', label: 'Second' } ] })
        .then((v) => { window.__menuAnswer = { value: v }; }, (e) => { window.__menuAnswer = { error: String(e) }; });`);
    // Let the menu map, then choose its second item with the keyboard as a user would.
    await sleep(700);
    execFileSync('python3', [path.join(here, 'xkeys.py'), 'Down', 'Down', 'Return']);
    const answer = await eventually('the menu answered', () => app.exec('return window.__menuAnswer ?? null'));
    assert.deepEqual(answer, { value: 'second' });
  });

  test('a progress channel delivers 1,000 messages in order before the answer', async () => {
    const result = await app.execAsync(`
      const done = arguments[arguments.length - 1];
      const got = [];
      const id = window.__TARVILO__.registerChannel((m) => got.push(m));
      window.__TARVILO__.invoke('plugin:test|progress', { count: 1000, onProgress: { __channel__: id } })
        .then((answer) => done({ answer, got }), (e) => done({ error: String(e) }));`);
    assert.equal(result.error, undefined);
    assert.equal(result.answer, 1000);
    assert.equal(result.got.length, 1000);
    assert.deepEqual(result.got, Array.from({ length: 1000 }, (_, i) => i));
  });

  test('asset URLs load files whose paths hold spaces, "#", "?" and non-ASCII characters', async () => {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'tarvilo e2e #assets?'));
    const names = ['plain.png', 'with space.png', 'hash#name.png', 'what?.png', '写真 ümlaut.png', '100%.png'];
    const files = names.map((n, i) => {
      const p = path.join(dir, n);
      writeFileSync(p, png(4 + i, 3));
      return p;
    });
    const sizes = await app.execAsync(
      `const done = arguments[arguments.length - 1];
       const assetUrl = (p) => {
         let out = 'asset://localhost';
         for (const b of new TextEncoder().encode(p)) {
           const c = String.fromCharCode(b);
           out += b < 0x80 && /[A-Za-z0-9\\-_.~/]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
         }
         return out;
       };
       Promise.all(arguments[0].map((p) => new Promise((resolve) => {
         const img = new Image();
         img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
         img.onerror = () => resolve('failed: ' + p);
         img.src = assetUrl(p);
       }))).then(done);`,
      files,
    );
    removeTree(dir);
    assert.deepEqual(sizes, names.map((_, i) => [4 + i, 3]));
    const missing = await app.execAsync(`
      const done = arguments[arguments.length - 1];
      const img = new Image();
      img.onload = () => done('loaded');
      img.onerror = () => done('error');
      img.src = 'asset://localhost/definitely/not/here.png';`);
    assert.equal(missing, 'error');
  });
});

describe('pages and navigation', () => {
  let app;
  before(async () => {
    app = await App.start();
  });
  after(async () => {
    await app?.stop();
  });

  test('the page scheme serves the embedded files with their types and 404 otherwise', async () => {
    const r = await app.execAsync(`
      const done = arguments[arguments.length - 1];
      const head = async (u) => { const r = await fetch(u); await r.arrayBuffer(); return [r.status, r.headers.get('content-type')]; };
      Promise.all(['/', '/?view=settings', '/index.html', '/manual/index.html', '/no/such/file.js']
        .map(head)).then(done, (e) => done(String(e)));`);
    assert.deepEqual(r.slice(0, 4).map((x) => x[0]), [200, 200, 200, 200]);
    for (const [, type] of r.slice(0, 4)) assert.match(type, /^text\/html/);
    assert.equal(r[4][0], 404);
    const script = await app.exec('return [...document.scripts].map((s) => s.src).find((s) => s.includes("/assets/")) ?? null');
    assert.ok(script, 'the bundle is loaded from the embedded files');
    const type = await app.execAsync(
      'const done = arguments[arguments.length - 1]; fetch(arguments[0]).then((r) => done(r.headers.get("content-type")));',
      script,
    );
    assert.match(type, /^text\/javascript/);
  });

  test('navigation away from the application is refused', async () => {
    for (const target of ['file:///etc/hostname', 'https://example.invalid/', 'asset://localhost/tmp']) {
      await app.exec('window.location.assign(arguments[0])', target);
      await sleep(300);
      assert.equal(await app.exec('return window.location.href'), 'app://localhost/index.html');
    }
    assert.ok(await app.exec('return !!window.__TARVILO__'));
  });
});

describe('several windows', () => {
  let app;
  before(async () => {
    app = await App.start();
  });
  after(async () => {
    await app?.stop();
  });

  test('"settings" opens once; a second request brings the same window forward', async () => {
    await openByEvent(app, 'open-settings', 'settings');
    await app.switchTo('settings');
    assert.equal(await app.call('title', (d) => d.getTitle()), 'Tarvilo');
    assert.deepEqual(await app.invoke('plugin:window|title', { label: 'settings' }), { ok: true, value: '設定 — Tarvilo' });
    const view = await app.exec('return document.querySelector("#root [data-view]")?.dataset.view ?? null');
    assert.equal(view, 'settings');
    const before = (await app.handles()).length;
    await app.switchTo('main');
    await app.invoke('plugin:window|set_focus', { label: 'main' });
    await app.menu('open-settings');
    await eventually('settings focused', async () => (await app.invoke('plugin:window|is_focused', { label: 'settings' })).value);
    assert.equal((await app.handles()).length, before);
    assert.deepEqual(await app.invoke('plugin:window|labels'), { ok: true, value: ['main', 'settings'] });
    await app.screenshot('settings-window');
  });

  test('an event reaches every window that listens', async () => {
    await app.invoke('plugin:window|create', { label: 'compare', url: '/?view=compare', title: 'compare', width: 800, height: 600 });
    for (const label of ['main', 'settings', 'compare']) {
      await app.switchTo(label);
      const ok = await app.execAsync(`
        const done = arguments[arguments.length - 1];
        window.__e2eGot = [];
        window.__TARVILO__.addEventSink((n, p) => { if (n === 'e2e-ping') window.__e2eGot.push(p); });
        window.__TARVILO__.invoke('plugin:event|listen', { event: 'e2e-ping' }).then(() => done(true), (e) => done(String(e)));`);
      assert.equal(ok, true);
    }
    await app.switchTo('main');
    await app.invoke('plugin:event|emit', { event: 'e2e-ping', payload: { n: 7 } });
    for (const label of ['main', 'settings', 'compare']) {
      await app.switchTo(label);
      await eventually(`event in ${label}`, () => app.exec('return window.__e2eGot.length === 1'));
      assert.deepEqual(await app.exec('return window.__e2eGot'), [{ n: 7 }]);
    }
  });

  test('local storage and the broadcast channel are shared between windows', async () => {
    await app.switchTo('settings');
    await app.exec(`
      window.__e2eMessages = [];
      window.__e2eSync = new BroadcastChannel('tarvilo-sync');
      window.__e2eSync.onmessage = (e) => window.__e2eMessages.push(e.data);
      window.__e2eStorage = [];
      window.addEventListener('storage', (e) => window.__e2eStorage.push([e.key, e.newValue]));`);
    await app.switchTo('main');
    await app.exec(`
      localStorage.setItem('e2e-shared', 'from main');
      const c = new BroadcastChannel('tarvilo-sync');
      c.postMessage({ type: 'E2E', value: 42 });
      c.close();`);
    await app.switchTo('settings');
    // Storage reaches other web processes asynchronously, like its events.
    await eventually('shared storage', async () => (await app.exec("return localStorage.getItem('e2e-shared')")) === 'from main');
    await eventually('broadcast message', () => app.exec('return window.__e2eMessages.length === 1'));
    assert.deepEqual(await app.exec('return window.__e2eMessages'), [{ type: 'E2E', value: 42 }]);
    await eventually('storage event', () => app.exec('return window.__e2eStorage.length === 1'));
    assert.deepEqual(await app.exec('return window.__e2eStorage'), [['e2e-shared', 'from main']]);
  });

  test('only "main" may reach the updater and the browser', async () => {
    await app.switchTo('settings');
    for (const [cmd, args] of [['plugin:updater|check', {}], ['plugin:opener|open_url', { url: 'https://example.com/' }], ['plugin:process|relaunch', {}]]) {
      const r = await app.invoke(cmd, args);
      assert.equal(r.ok, false, cmd);
      assert.ok(r.error.includes(cmd), r.error);
    }
    await app.switchTo('main');
    const refused = await app.invoke('plugin:opener|open_url', { url: 'http://example.com/' });
    assert.equal(refused.ok, false);
    assert.match(refused.error, /scope/);
    // From "main" the check is allowed; with no reachable maker's site it
    // fails on the network, not on permissions.
    const check = await app.call('update check', (d) =>
      d.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.__TARVILO__.invoke('plugin:updater|check', {}).then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));`,
      ), 30_000);
    if (!check.ok) assert.ok(!check.e.includes('not allowed'), check.e);
  });

  test('the manual window is refused shell facilities while its commands work', async () => {
    await app.switchTo('main');
    await openByEvent(app, 'open-manual', 'manual');
    await app.switchTo('manual');
    const refused = await app.invoke('plugin:window|create', { label: 'x', url: '/index.html', width: 400, height: 300 });
    assert.equal(refused.ok, false);
    assert.match(refused.error, /plugin:window\|create/);
    const listen = await app.invoke('plugin:event|listen', { event: 'open-settings' });
    assert.equal(listen.ok, false);
    assert.deepEqual(await app.invoke('bring_contact_sheet_to_front'), { ok: true, value: false });
    assert.equal((await app.invoke('open_devtools')).error, '検証ツールはデバッグビルドでのみ使用できます');
    assert.deepEqual(await app.invoke('plugin:window|labels').then((r) => r.ok), false);
    await app.screenshot('manual-window');
  });
});

describe('closing windows', () => {
  let app;
  before(async () => {
    app = await App.start();
  });
  after(async () => {
    await app?.stop();
  });

  test('a closed window is forgotten and the next request creates it anew', async () => {
    await openByEvent(app, 'open-settings', 'settings');
    await app.invoke('plugin:window|close', { label: 'settings' });
    await eventually('settings gone', async () => !(await app.invoke('plugin:window|exists', { label: 'settings' })).value);
    assert.deepEqual(await app.invoke('plugin:window|labels'), { ok: true, value: ['main'] });
    assert.equal((await app.invoke('plugin:window|show', { label: 'settings' })).error, 'window not found: settings');
    await openByEvent(app, 'open-settings', 'settings');
    await app.switchTo('settings');
    assert.equal(await app.exec('return document.readyState'), 'complete');
  });
});

describe('single instance', () => {
  let app;
  before(async () => {
    app = await App.start({ env: { TARVILO_SINGLE_INSTANCE: '1' } });
  });
  after(async () => {
    await app?.stop();
  });

  test('a second start brings the hidden "main" back and exits', async () => {
    assert.deepEqual(await app.invoke('plugin:window|hide', { label: 'main' }), { ok: true, value: null });
    assert.deepEqual(await app.invoke('plugin:window|is_visible', { label: 'main' }), { ok: true, value: false });
    const second = spawn(BIN, [], { env: app.env, stdio: 'ignore' });
    const code = await withTimeout(
      new Promise((resolve) => second.on('exit', (c) => resolve(c))),
      20_000,
      'second instance to exit',
    ).catch((e) => {
      second.kill('SIGKILL');
      throw e;
    });
    assert.equal(code, 0);
    await eventually('main shown again', async () => (await app.invoke('plugin:window|is_visible', { label: 'main' })).value);
    assert.deepEqual(await app.invoke('plugin:window|labels'), { ok: true, value: ['main'] });
    assert.equal((await app.handles()).length, 1);
  });
});

describe('window geometry', () => {
  test('the size of "main" comes back at the next start', async () => {
    const home = privateHome();
    const first = await App.start({ home });
    try {
      await first.call('set rect', (d) => d.manage().window().setRect({ width: 1100, height: 750 }));
      await eventually('resized', async () => {
        const r = await first.invoke('plugin:window|inner_size', {});
        return r.value.width === 1100 && r.value.height === 750;
      });
      await sleep(800); // past the delayed write of the geometry file
    } finally {
      await first.stop();
    }
    const second = await App.start({ home });
    try {
      assert.deepEqual(await second.invoke('plugin:window|inner_size', {}), { ok: true, value: { width: 1100, height: 750 } });
    } finally {
      await second.stop();
      removeHome(home);
    }
  });
});

describe('start-up', () => {
  test('a malformed cache-location file stops the start with the fatal message', async () => {
    const { home, env } = homeWithCacheLocation('{ not json');
    const child = spawn(BIN, ['--automation'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (b) => (stderr += b));
    const code = await withTimeout(new Promise((resolve) => child.on('exit', resolve)), 30_000, 'failed start to end').catch(
      (e) => {
        child.kill('SIGKILL');
        throw e;
      },
    );
    removeHome(home);
    assert.equal(code, 101);
    assert.match(stderr, /error while running the application: /);
  });
});
