// The main window's controls in the real window: the top bar sorts and
// switches to the grid, the filter bar narrows by stars and EXIF text, a
// develop slider drag is one undo step, the right pane's sections show the
// histogram, the transform and metadata sections and the EXIF rows, and a
// grouping runs on a folder of near-identical photos. Screenshots in both
// languages are kept as artefacts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { App, BIN, eventually, openFolderFromFavourites, photoFolder, removeTree } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const GEN = process.env.TARVILO_FIXTURE_GEN ?? path.join(path.dirname(BIN), '..', '..', '..', 'tests', 'fixtures', 'tarvilo_fixture_gen');
const state = (app) =>
  app.exec('const s = window.__tarviloState?.(); return s ? { dir: s.main.currentDir, paths: s.main.paths, index: s.main.currentIndex, scan: s.progress.scan, sortKey: s.main.sortKey, sortDirection: s.main.sortDirection, undo: s.main.undoStack.length, groups: Object.keys(s.main.similarGroupByPath).length } : null');

async function setLanguage(app, mode) {
  await app.invoke('plugin:event|emit', { event: 'language-mode-changed', payload: mode });
  await eventually(`language ${mode}`, () => app.exec('return document.documentElement.lang === arguments[0]', mode), 5_000);
  await sleep(200);
}
async function shoot(app, name) {
  for (const lang of ['ja', 'en']) {
    await setLanguage(app, lang);
    await app.screenshot(`controls-${name}-${lang}`);
  }
  await setLanguage(app, 'ja');
}
const idle = (app) =>
  eventually('listing settled', async () => {
    const v = await state(app);
    return v && v.paths.length > 0 && !v.scan ? v : null;
  });
const clickText = (app, text) =>
  app.exec(`const b = [...document.querySelectorAll('[data-testid=top-bar] button')].find((x) => x.textContent.trim() === arguments[0]);
    if (!b) return false; b.click(); return true;`, text);

describe('the main window controls', () => {
  let app;
  let dir;
  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-e2e-controls-'));
    execFileSync(GEN, ['--culling', dir]);
    app = await App.start();
    await app.call('size', (d) => d.manage().window().setRect({ width: 1400, height: 900 }));
    await eventually('main view mounted', () => app.exec('return !!document.querySelector("[data-testid=explorer]")'));
    await openFolderFromFavourites(app, dir);
    await idle(app);
  });
  after(async () => {
    await app?.stop();
    if (dir) removeTree(dir);
  });

  test('sorting by each key and direction lists the folder anew', async () => {
    for (const key of ['fileName', 'modifiedAt', 'takenAt']) {
      await eventually('sort enabled', () => app.exec('return !document.querySelector("[data-testid=top-bar] select").disabled'));
      await app.exec(`const s = document.querySelector('[data-testid=top-bar] select'); s.value = arguments[0];
        s.dispatchEvent(new Event('change', { bubbles: true }));`, key);
      await eventually(`sorted by ${key}`, async () => (await state(app)).sortKey === key);
      await idle(app);
    }
    const before = (await idle(app)).paths;
    await eventually('direction enabled', () => app.exec('return !document.querySelector("[data-testid=sort-direction]").disabled'));
    await app.exec('document.querySelector("[data-testid=sort-direction]").click()');
    await eventually('descending', async () => (await state(app)).sortDirection === 'desc');
    const after = (await idle(app)).paths;
    assert.deepEqual(after, [...before].reverse());
    await eventually('direction enabled', () => app.exec('return !document.querySelector("[data-testid=sort-direction]").disabled'));
    await app.exec('document.querySelector("[data-testid=sort-direction]").click()');
    await eventually('ascending', async () => (await state(app)).sortDirection === 'asc');
    await idle(app);
  });

  test('the right pane shows every section of the current photo', async () => {
    await eventually('histogram drawn', () => app.exec('return !!document.querySelector("[data-testid=histogram] polygon")'), 20_000);
    const heights = await app.exec(`return Object.fromEntries(['histogram', 'develop', 'transform', 'metadata'].map((id) =>
      [id, document.querySelector('[data-panel=' + id + ']')?.getBoundingClientRect().height ?? -1]));`);
    for (const [id, h] of Object.entries(heights)) assert.ok(h > 20, `${id} section is ${h} px high`);
    await shoot(app, '1-edit');
  });

  test('a develop slider drag is one undo step and moves the histogram', async () => {
    const start = (await state(app)).undo;
    const before = await app.exec('return document.querySelector("[data-testid=histogram] polygon")?.getAttribute("points")');
    await app.exec(`const s = document.querySelector('input[data-key=exposure]');
      s.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
      for (const v of ['0.5', '1', '1.5']) { s.value = v; s.dispatchEvent(new Event('input', { bubbles: true })); }`);
    await eventually('one undo step', async () => (await state(app)).undo === start + 1);
    await eventually('histogram changed', () =>
      app.exec('return document.querySelector("[data-testid=histogram] polygon")?.getAttribute("points") !== arguments[0]', before), 20_000);
    await app.exec('document.querySelector("[data-testid=top-bar] [aria-label=\'元に戻す（Cmd/Ctrl+Z）\']")?.click()');
  });

  test('the filter bar narrows by stars and by EXIF text', async () => {
    const all = (await idle(app)).paths.length;
    await app.exec('document.querySelectorAll(".p-filter__star")[4].click()');
    await eventually('five stars only', () => app.exec('return document.querySelectorAll("[data-testid=filmstrip] .p-thumb").length < arguments[0]', all));
    await app.exec('document.querySelectorAll(".p-filter__star")[4].click()');
    await eventually('all back', () => app.exec('return document.querySelectorAll("[data-testid=filmstrip] .p-thumb").length === arguments[0]', all));
    await app.exec(`const i = document.querySelector('.p-filter__exif'); i.value = 'no camera has this name';
      i.dispatchEvent(new Event('input', { bubbles: true }));`);
    await eventually('nothing matches', () => app.exec('return document.querySelectorAll("[data-testid=filmstrip] .p-thumb").length === 0'));
    await shoot(app, '2-filtered');
    assert.ok(await clickText(app, '解除'));
    await eventually('filter cleared', () => app.exec('return document.querySelectorAll("[data-testid=filmstrip] .p-thumb").length === arguments[0]', all));
  });

  test('the grid toggle and the info tab', async () => {
    await app.exec('document.querySelector("[data-testid=top-bar] [aria-label=\'グリッド表示\']").click()');
    await eventually('grid shown', () => app.exec('return !!document.querySelector("[data-testid=grid]")'));
    await app.exec('[...document.querySelectorAll(".p-tabs__tab")][1].click()');
    await eventually('exif rows or no data', () => app.exec('const p = document.querySelector("[data-panel=exif]"); return p && !/読み込み中/.test(p.textContent)'), 20_000);
    await shoot(app, '3-grid-info');
  });

  test('the further actions menu and the grouping conditions open as panels', async () => {
    await app.exec('document.querySelector("[data-testid=top-bar] [aria-label=\'その他の操作\']").click()');
    await eventually('menu open', () => app.exec('return !!document.querySelector(".c-popover .c-menu")'));
    await app.screenshot('controls-3b-menu-ja');
    await app.exec('document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))');
    await eventually('menu closed', () => app.exec('return !document.querySelector(".c-popover")'));
    await app.exec('document.querySelector("[data-testid=top-bar] [aria-label=\'グループ化の条件\']").click()');
    await eventually('conditions open', () => app.exec('return !!document.querySelector(".c-popover .p-conditions")'));
    await app.screenshot('controls-3c-conditions-ja');
    await app.exec('document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))');
  });

  test('crop with a preset and reset, level automatically, and the NEF shows the maker panel', async () => {
    await app.exec('[...document.querySelectorAll(".p-tabs__tab")][0].click()');
    const cur = () => app.exec('const s = window.__tarviloState().main; return s.metaByPath[s.paths[s.currentIndex]]?.transform ?? null');
    await eventually('transform section', () => app.exec('return !!document.querySelector("[data-panel=transform] select")'));
    await app.exec(`const s = document.querySelector('[data-panel=transform] select'); s.value = '1:1';
      s.dispatchEvent(new Event('change', { bubbles: true }));`);
    const press = (text) => app.exec(`const b = [...document.querySelectorAll('[data-panel=transform] button')].find((x) => x.textContent.trim() === arguments[0]);
      if (!b || b.disabled) return false; b.click(); return true;`, text);
    assert.ok(await press('クロップ編集'));
    await eventually('square crop stored', async () => (await cur())?.crop !== null);
    assert.ok(await press('完了'));
    assert.ok(await press('補正をリセット'));
    await eventually('crop reset', async () => (await cur())?.crop === null);
    assert.ok(await press('自動水平'));
    await eventually('levelling over', () => app.exec(`return [...document.querySelectorAll('[data-panel=transform] button')].some((b) => b.textContent.trim() === '自動水平' && !b.disabled)`), 30_000);
    const levelled = (await cur()).rotation !== 0 || (await app.exec('return /傾きを検出できませんでした/.test(document.querySelector("[data-panel=transform]").textContent)'));
    assert.ok(levelled, 'the level answered an angle or its note');
    await app.exec('document.querySelector("[data-panel=transform]").scrollIntoView()');
    await shoot(app, '3d-transform');
    const nef = await app.exec('return window.__tarviloState().main.paths.findIndex((p) => /\\.NEF$/i.test(p))');
    assert.ok(nef >= 0);
    await app.exec('document.querySelectorAll("[data-testid=filmstrip] .p-thumb")[arguments[0]].click()', nef);
    await eventually('maker panel answered', () =>
      app.exec('const p = document.querySelector(".p-develop--nikon"); return p && !/確認中/.test(p.textContent)'), 30_000);
    await shoot(app, '3e-nikon');
  });

  test('a burst is grouped in the standard mode, and a second run can be cancelled', async () => {
    const burst = photoFolder(4, 'tarvilo-e2e-burst-');
    try {
      await openFolderFromFavourites(app, burst.dir);
      await eventually('burst listed', async () => {
        const v = await state(app);
        return v && v.dir === burst.dir && v.paths.length === 4 && !v.scan;
      });
      // The copies carry no capture time, so the time condition is turned off.
      await app.exec('document.querySelector("[data-testid=top-bar] [aria-label=\'グループ化の条件\']").click()');
      await eventually('conditions open', () => app.exec('return !!document.querySelector(".p-conditions input[type=checkbox]")'));
      await app.exec('document.querySelector(".p-conditions input[type=checkbox]").click()');
      await app.exec('document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))');
      assert.ok(await clickText(app, '類似グループ化'));
      const said = await eventually('first run over', () =>
        app.exec('const m = document.querySelector(".p-top-bar__group-message"); return m && !window.__tarviloState().progress.grouping ? m.textContent : null'), 60_000);
      assert.equal((await state(app)).groups, 4, said);
      await shoot(app, '4-grouped');
      await app.exec('document.querySelector("[data-testid=top-bar] [title=\'グループ表示を解除\']").click()');
      await eventually('groups cleared', async () => (await state(app)).groups === 0);
      await idle(app);
      assert.ok(await clickText(app, '類似グループ化'));
      await clickText(app, 'キャンセル');
      await eventually('second run over', () =>
        app.exec('const m = document.querySelector(".p-top-bar__group-message"); return m && !window.__tarviloState().progress.grouping ? m.textContent : null'), 60_000);
      // A run that finished before the cancel arrived keeps its groups; one that was stopped shows the cancelled message.
      const text = await app.exec('return document.querySelector(".p-top-bar__group-message").textContent');
      const groups = (await state(app)).groups;
      assert.ok(text === '類似グループ化をキャンセルしました' || groups === 4, `${text} / ${groups}`);
    } finally {
      removeTree(burst.dir);
    }
  });
});
