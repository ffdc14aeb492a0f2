// What the dialog journeys share: records on disk, the page's state, a
// folder opened in Japanese through the stored session, and buttons found by
// their text.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { App, eventually } from './harness.mjs';

export const recordFile = (photo) => path.join(path.dirname(photo), 'tarvilo', `${path.basename(photo)}.json`);
export const onDisk = (photo) => (existsSync(recordFile(photo)) ? JSON.parse(readFileSync(recordFile(photo), 'utf8')) : null);
export const record = (rating, { label = null, selectionStatus = 'none', exposure = 0.5 } = {}) => ({
  rating, label, selectionStatus, version: 2,
  develop: { exposure, contrast: 0, highlights: 0, shadows: 0, saturation: 0, highlightProtection: 0, toneProfile: 'standard' },
  transform: { rotation: 0, orientationRotation: 0, crop: null, fillRotation: true },
});
export const state = (app) => app.exec('return window.__tarviloState ? window.__tarviloState() : null');
export const patch = (p, rating) => ({ type: 'SET_META_PATCH', path: p, rating, label: null, selectionStatus: 'none' });
// Sent as another window would send it.
export const broadcast = (app, message) => app.exec('new BroadcastChannel("tarvilo-sync").postMessage(arguments[0])', message);

// Starts the program (the given build, if any) and, through its stored
// session, opens the folder in Japanese.
export async function startIn(home, dir, count, options = {}) {
  const app = await App.start({ home, ...options });
  try {
    await openIn(app, dir, count);
    return app;
  } catch (e) {
    await app.stop();
    throw e;
  }
}

async function openIn(app, dir, count) {
  await eventually('the main page started', () => app.exec('return !!window.__tarviloState'));
  const s0 = await state(app);
  if (s0.main.currentDir !== dir) {
    await app.exec('localStorage.setItem("lens-cradle:language-mode", "ja")');
    await app.exec('localStorage.setItem("tarvilo:browse-session", arguments[0])',
      JSON.stringify({ currentDir: dir, currentPath: null, includeSubfolders: false, sortKey: 'fileName', sortDirection: 'asc' }));
    await app.call('reload', (d) => d.navigate().refresh());
    await app.waitForBridge();
  }
  await eventually(`${dir} open with its records`, async () => {
    const s = await state(app);
    return s && s.main.currentDir === dir && Object.keys(s.main.metaByPath).length === count && s.progress.metadata === null;
  }, 20_000);
}

export async function openContactSheet(app) {
  const opened = await app.invoke('plugin:window|create', {
    label: 'contact-sheet', url: '/?view=contact-sheet', width: 900, height: 600, title: 'コンタクトシート — Tarvilo',
  });
  assert.equal(opened.ok, true, JSON.stringify(opened));
}

export const textShown = (app, text) => app.exec('return document.body.innerText.includes(arguments[0])', text);
// A dialog's title, looked for in the dialogs only: the top bar names some
// of the same actions.
export const dialogShown = (app, title) =>
  app.exec('return [...document.querySelectorAll("[role=dialog]")].some((d) => d.innerText.includes(arguments[0]))', title);

// Clicks the enabled button whose text is `text` (or, with `starts`, begins
// with it; or whose label is `text`), waiting for it to be enabled; with
// `inDialog`, only the dialogs' buttons count.
export async function clickButton(app, text, { starts = false, inDialog = false, ms = 15_000 } = {}) {
  const clicked = await eventually(`an enabled button "${text}"`, () => app.exec(
    `const [text, starts, inDialog] = arguments;
     const roots = inDialog ? [...document.querySelectorAll('[role=dialog]')] : [document];
     const b = roots.flatMap((r) => [...r.querySelectorAll('button')]).find((x) => {
       const t = x.textContent.trim();
       return !x.disabled && (t === text || (starts && t.startsWith(text)) || x.getAttribute('aria-label') === text);
     });
     if (b) b.click();
     return !!b;`,
    text, starts, inDialog,
  ), ms);
  assert.ok(clicked);
}

// A screenshot once the page has painted what it laid out: the window's
// snapshot trails the page by a frame or more under Xvfb.
export async function settledScreenshot(app, name) {
  await new Promise((r) => setTimeout(r, 600));
  await app.screenshot(name);
}

// The folder the next folder chooser answers with (test sessions only).
export async function answerFolderChooser(app, dir) {
  assert.deepEqual(await app.invoke('plugin:test|folder', { path: dir }), { ok: true, value: null });
}
