// The native menu in the real window: both languages, and its events reaching
// the page (F1 opens the manual, Ctrl+, the settings). Keys go through XTest
// as a keyboard's would; screenshots of the whole display keep the open menu.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { App, ARTIFACTS, eventually } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const keys = (...k) => execFileSync('python3', [path.join(here, 'xkeys.py'), '--move', '300', '300', ...k]);
const shot = (name) => execFileSync('import', ['-window', 'root', path.join(ARTIFACTS, `${name}.png`)]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Without a font that covers Japanese the menu shows boxes and nothing else
// fails: the installed fonts are part of what the journey checks.
test('a font for the Japanese menu is installed', () => {
  const families = execFileSync('fc-list', [':lang=ja', 'family'], { encoding: 'utf8' }).trim();
  assert.notEqual(families, '', 'no installed font covers Japanese');
});

test('the native menu in both languages, its shortcuts reach the page', async () => {
  const app = await App.start();
  try {
    await sleep(1500);  // the front-end sets its own language once it has loaded
    assert.deepEqual(await app.invoke('update_menu_language', { language: 'ja' }), { ok: true, value: null });
    await sleep(300);
    keys('F10');
    await sleep(500);
    shot('menu-ja-application');
    keys('Right');  // 編集
    await sleep(300);
    shot('menu-ja-edit');
    keys('Right', 'Right', 'Right', 'Right');  // ヘルプ
    await sleep(300);
    shot('menu-ja-help');
    keys('Escape', 'Escape', 'Escape');

    assert.deepEqual(await app.invoke('update_menu_language', { language: 'en' }), { ok: true, value: null });
    await sleep(300);
    keys('F10', 'Right', 'Right', 'Right', 'Right', 'Right');  // Help
    await sleep(500);
    shot('menu-en-help');
    keys('Escape', 'Escape', 'Escape');

    // The update item raises "check-updates" to "main": the page sees it.
    const listening = await app.execAsync(
      `const done = arguments[arguments.length - 1];
       window.__menuEvents = [];
       window.__TARVILO__.addEventSink((event) => window.__menuEvents.push(event));
       window.__TARVILO__.invoke('plugin:event|listen', { event: 'check-updates' }).then(() => done(true), (e) => done(String(e)));`,
    );
    assert.equal(listening, true);
    keys('F10', 'Right', 'Right', 'Right', 'Right', 'Right', 'Down', 'Down');
    await sleep(300);
    shot('menu-en-help-update-selected');
    keys('Return');
    await eventually('check-updates reached the page', async () =>
      (await app.exec('return window.__menuEvents')).includes('check-updates'),
    );

    keys('F1');
    await eventually('manual window', async () => (await app.invoke('plugin:window|exists', { label: 'manual' })).value);
    await app.invoke('plugin:window|set_focus', { label: 'main' });
    await sleep(300);
    keys('ctrl+comma');
    await eventually('settings window', async () => (await app.invoke('plugin:window|exists', { label: 'settings' })).value);
    await sleep(800);
    shot('menu-events-windows');
  } finally {
    await app.stop();
  }
});
