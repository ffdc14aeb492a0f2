// The boundary between the pages and the program, probed as a hostile page
// would: each step sends a page's own message or markup. The web inspector
// stays closed whatever the environment says, the page scheme's policy stops
// scripts that are not the program's own (while every window still works in
// both languages), an oversized context menu is refused before GTK sees it,
// the browser gets one clean address, and each window shows only its page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { App, eventually, freePort, photoFolder, privateHome, removeHome, removeTree } from './harness.mjs';
import { png } from './png.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The maker's host of a build with the default settings (TARVILO_MAKER_HOST).
const MAKER = 'https://tarvilo.invalid';

// Whether anything accepts a connection on the port: 'refused' or 'accepted'.
function probe(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve('accepted');
    });
    socket.once('error', (e) => resolve(e.code === 'ECONNREFUSED' ? 'refused' : e.code));
  });
}

// Markup a page could be made to hold: an inline script, a script from disk
// through the asset scheme, an inline event handler and a string made into
// code. Answers what the code attempts threw; what ran and the policy
// violations the page reports collect in window.__ran and __violations.
async function hostileMarkup(app, assetScript) {
  return app.exec(
    `window.__violations = [];
     document.addEventListener('securitypolicyviolation', (e) =>
       window.__violations.push(e.effectiveDirective + ' ' + (e.blockedURI || '')));
     window.__ran = [];
     const inline = document.createElement('script');
     inline.textContent = 'window.__ran.push("inline")';
     document.head.appendChild(inline);
     const fromDisk = document.createElement('script');
     fromDisk.src = arguments[0];
     document.head.appendChild(fromDisk);
     const holder = document.createElement('div');
     holder.id = 'e2e-hostile';
     holder.innerHTML = '<img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" onerror="window.__ran.push(\\'handler\\')" onload="window.__ran.push(\\'handler\\')">';
     document.body.appendChild(holder);
     let evaluated = 'no error';
     try { eval('window.__ran.push("eval")'); } catch (e) { evaluated = e.name; }
     let constructed = 'no error';
     try { new Function('window.__ran.push("function")')(); } catch (e) { constructed = e.name; }
     return { evaluated, constructed };`,
    assetScript,
  );
}

describe('a shipped build started with the inspector variable', () => {
  test('serves nothing on the inspector port', async () => {
    const port = await freePort();
    const app = await App.start({ env: { WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` } });
    try {
      // The server would start with the first web view; the page is up.
      assert.equal(await app.exec('return document.readyState'), 'complete');
      assert.equal(await probe(port), 'refused');
      assert.deepEqual(await app.invoke('plugin:window|exists', { label: 'main' }), { ok: true, value: true });
    } finally {
      await app.stop();
    }
  });
});

describe('the pages of the program', () => {
  let app;
  let dir;
  let evil;
  before(async () => {
    app = await App.start();
    dir = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-e2e-boundary-'));
    evil = path.join(dir, 'evil.js');
    writeFileSync(evil, 'window.__ran.push("asset");');
  });
  after(async () => {
    await app?.stop();
    removeTree(dir);
  });

  test('run no script that is not the program\'s own, and say why', async () => {
    const asset = `asset://localhost${evil}`;
    assert.deepEqual(await hostileMarkup(app, asset), { evaluated: 'EvalError', constructed: 'EvalError' });
    // Each refusal is reported (as a task, so it may come a little later).
    const violations = await eventually('every refusal reported', async () => {
      const v = await app.exec('return window.__violations');
      const has = (d) => v.some((x) => x.startsWith(d));
      return has('script-src-elem inline') && v.includes(`script-src-elem ${asset}`) && has('script-src-attr') && has('script-src eval') ? v : null;
    });
    assert.ok(violations.every((v) => v.startsWith('script-src')), JSON.stringify(violations));
    // The picture itself loaded, so its handler would have run by now.
    await eventually('the picture loaded', () => app.exec('return document.querySelector("#e2e-hostile img").complete'));
    assert.deepEqual(await app.exec('return window.__ran'), []);
    await app.exec('document.getElementById("e2e-hostile").remove()');
    // The program's own scripts still run: the view and its bridge answer.
    assert.ok(await app.exec('return !!document.querySelector("#root [data-view]")'));
    assert.deepEqual(await app.invoke('bring_contact_sheet_to_front'), { ok: true, value: false });
  });

  test('are served with the policy, each file as its type says', async () => {
    const headers = await app.execAsync(
      `const done = arguments[arguments.length - 1];
       const read = async (u) => { const r = await fetch(u); await r.arrayBuffer();
         return { csp: r.headers.get('content-security-policy'), nosniff: r.headers.get('x-content-type-options') }; };
       Promise.all(['/index.html', '/manual/index.html', '/no/such/file.js'].map(read)).then(done, (e) => done(String(e)));`,
    );
    for (const page of headers) {
      assert.match(page.csp, /script-src 'self' 'sha256-/);
      assert.match(page.csp, /object-src 'none'/);
      assert.equal(page.nosniff, 'nosniff');
    }
    const [index, manual] = headers;
    assert.ok(manual.csp.length > index.csp.length, 'the manual lists its inline scripts');
  });

  test('the program\'s worker fetches a picture through the asset scheme and its blob is shown', async () => {
    const picture = path.join(dir, 'picture.png');
    writeFileSync(picture, png(900, 600));
    const result = await app.execAsync(
      `const done = arguments[arguments.length - 1];
       const violations = [];
       document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective + ' ' + e.blockedURI));
       (async () => {
         const bundle = [...document.scripts].map((s) => s.src).find((s) => s.includes('/assets/'));
         const name = (await (await fetch(bundle)).text()).match(/rawThumbnail\\.worker-[\\w-]+\\.js/)[0];
         const worker = new Worker('/assets/' + name, { type: 'module' });
         const blob = await new Promise((resolve) => { worker.onmessage = (e) => resolve(e.data); worker.postMessage(arguments[0]); });
         worker.terminate();
         const img = new Image();
         await new Promise((resolve) => { img.onload = img.onerror = resolve; img.src = URL.createObjectURL(blob); });
         return { type: blob && blob.type, width: img.naturalWidth, height: img.naturalHeight, violations };
       })().then(done, (e) => done({ error: String(e), violations }));`,
      `asset://localhost${picture}`,
    );
    assert.deepEqual(result, { type: 'image/png', width: 640, height: 427, violations: [] });
  });

  test('a 20,000-entry context menu is refused before any menu is built, and the next command is answered', async () => {
    const built = (await app.invoke('plugin:test|menus_built')).value;
    const items = Array.from({ length: 20_000 }, (_, i) => ({ id: `i${i}`, label: `Entry ${i}` }));
    const started = Date.now();
    const refusal = await app.rawMessage(JSON.stringify({ cmd: 'plugin:menu|popup', args: { items } }));
    const next = await app.invoke('plugin:app|info');
    const elapsed = Date.now() - started;
    assert.deepEqual(JSON.parse(refusal), { ok: false, error: 'the menu has more than 256 entries' });
    assert.equal(next.ok, true);
    assert.equal((await app.invoke('plugin:test|menus_built')).value, built, 'no menu reached GTK');
    console.log(`refusal and the next answer after ${elapsed} ms (information only)`);

    let nested = [{ id: 'leaf', label: 'leaf' }];
    for (let i = 0; i < 5; i++) nested = [{ label: `level ${i}`, items: nested }];
    const deep = await app.rawMessage(JSON.stringify({ cmd: 'plugin:menu|popup', args: { items: nested } }));
    assert.deepEqual(JSON.parse(deep), { ok: false, error: 'the menu nests deeper than 4 levels' });
    assert.equal((await app.invoke('plugin:test|menus_built')).value, built);
  });

  test('a window shows only its own page', async () => {
    for (const [label, url] of [['manual', '/index.html?view=settings'], ['manual', '/?view=settings'], ['settings', '/manual/index.html'], ['compare', '/?view=contact-sheet']]) {
      const reply = JSON.parse(await app.rawMessage(JSON.stringify({
        cmd: 'plugin:window|create', args: { label, url, title: 'x', width: 600, height: 400 },
      })));
      assert.equal(reply.ok, false, `${label} with ${url}`);
      assert.match(reply.error, new RegExp(`"${label}" shows only its own page`));
    }
    await sleep(200);
    assert.deepEqual(await app.invoke('plugin:window|labels'), { ok: true, value: ['main'] });
    // Its own page opens, and is the manual.
    assert.deepEqual(
      await app.invoke('plugin:window|create', { label: 'manual', url: '/manual/index.html', title: 'm', width: 700, height: 500 }),
      { ok: true, value: 'manual' },
    );
    await app.switchTo('manual');
    assert.equal(await app.exec('return location.pathname'), '/manual/index.html');
    assert.equal(await app.exec('return document.getElementById("root")'), null);
    await app.invoke('plugin:window|close', { label: 'manual' }).catch(() => {});
    await app.switchTo('main');
  });
});

// A stand-in for the user's browser: a desktop entry for https addresses that
// writes each address it is given to a file, one argument per line.
function recordingBrowser(home) {
  const bin = path.join(home.HOME, 'record-address.sh');
  const record = path.join(home.HOME, 'opened.txt');
  writeFileSync(bin, `#!/bin/sh\nfor a in "$@"; do printf '[%s]\\n' "$a" >> '${record}'; done\n`);
  chmodSync(bin, 0o755);
  const apps = path.join(home.XDG_DATA_HOME, 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(path.join(apps, 'tarvilo-e2e-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${bin} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n`);
  mkdirSync(home.XDG_CONFIG_HOME, { recursive: true });
  writeFileSync(path.join(home.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=tarvilo-e2e-browser.desktop\n');
  return record;
}

describe('opening a web address', () => {
  let app;
  let home;
  let record;
  before(async () => {
    home = privateHome();
    record = recordingBrowser(home);
    app = await App.start({ home });
  });
  after(async () => {
    await app?.stop();
    removeHome(home);
  });

  test('with a newline, a blank or a user name is refused; the browser gets one normalised address', async () => {
    for (const url of [`${MAKER}/\nfile:///etc/passwd`, `${MAKER}/notes\t`, `${MAKER}/a b`, `${MAKER}@evil.example/`, `${MAKER}\\@evil.example/`]) {
      const reply = JSON.parse(await app.rawMessage(JSON.stringify({ cmd: 'plugin:opener|open_url', args: { url } })));
      assert.equal(reply.ok, false, JSON.stringify(url));
      assert.match(reply.error, /plugin:opener\|open_url not allowed/);
    }
    const opened = await app.invoke('plugin:opener|open_url', { url: 'HTTPS://TARVILO.invalid:443/notes/../notes/0.3.2' });
    assert.deepEqual(opened, { ok: true, value: null });
    await eventually('the browser was handed the address', () => existsSync(record) && readFileSync(record, 'utf8').length > 0);
    await sleep(300);
    assert.equal(readFileSync(record, 'utf8'), `[${MAKER}/notes/0.3.2]\n`);
  });
});

// Every window in both languages with the policy on: each page ran its
// scripts, took its style sheet (the views' dark background) and drew its
// pictures, and reported no policy violation while it worked.
const VIOLATIONS = `window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.effectiveDirective + ' ' + e.blockedURI));`;

for (const language of ['ja', 'en']) {
  test(`main, compare, contact sheet, settings and manual in ${language}`, async () => {
    const folder = photoFolder(3);
    const app = await App.start();
    try {
      await app.exec(
        `localStorage.setItem('lenscradle_favorites', JSON.stringify([arguments[0]]));
         localStorage.setItem('lens-cradle:language-mode', arguments[1]);`,
        folder.dir, language,
      );
      await app.call('reload', (d) => d.navigate().refresh());
      await app.waitForBridge();
      await app.exec(VIOLATIONS);
      await eventually('explorer', () => app.exec('return !!document.querySelector(".p-explorer__list-main")'), 20_000);
      await app.exec('document.querySelector(".p-explorer__list-main").click()');
      await eventually('thumbnails drawn', () =>
        app.exec(`const cells = [...document.querySelectorAll('[data-testid=filmstrip] .p-thumb')];
          return cells.length === 3 && cells.every((c) => { const i = c.querySelector('img'); return i && i.complete && i.naturalWidth > 0; });`),
        30_000,
      );
      await eventually('preview drawn', () =>
        app.exec('const i = document.querySelector(".p-preview__image"); return !!i && (i.tagName === "CANVAS" || (i.complete && i.naturalWidth > 0))'),
        30_000,
      );
      await sleep(1500);  // the histogram and the strip's pictures are drawn after they load
      await app.screenshot(`boundary-policy-main-${language}`);
      assert.deepEqual(await app.exec('return window.__violations'), [], 'main');

      const windows = [
        ['compare', '/?view=compare'], ['contact-sheet', '/?view=contact-sheet'], ['settings', '/?view=settings'],
        ['manual', '/manual/index.html'],
      ];
      for (const [label, url] of windows) {
        await app.switchTo('main');
        assert.equal((await app.invoke('plugin:window|create', { label, url, title: label, width: 1000, height: 700 })).ok, true, label);
        await app.switchTo(label);
        await app.exec(VIOLATIONS);
        if (label === 'manual') {
          await eventually('manual in its language', () => app.exec('return document.documentElement.lang === arguments[0]', language));
        } else {
          await eventually(`${label} view mounted`, () => app.exec('return !!document.querySelector("#root [data-view]")'));
          const background = await app.exec('return getComputedStyle(document.body).backgroundColor');
          assert.equal(background, 'rgb(26, 26, 26)', `${label}: the style sheet applies`);
        }
        if (label === 'contact-sheet') {
          await eventually('contact sheet pictures', () =>
            app.exec('const imgs = [...document.querySelectorAll(".p-sheet__body img")]; return imgs.length === 3 && imgs.every((i) => i.complete && i.naturalWidth > 0)'),
            30_000,
          );
        }
        await sleep(800);
        await app.screenshot(`boundary-policy-${label}-${language}`);
        assert.deepEqual(await app.exec('return window.__violations'), [], label);
      }
    } finally {
      await app.stop();
      removeTree(folder.dir);
    }
  });
}
