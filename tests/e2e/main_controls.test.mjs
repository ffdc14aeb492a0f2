// The main window's controls in the real window: the top bar sorts and
// switches to the grid, the filter bar narrows by stars and EXIF text, a
// develop slider drag is one undo step, the right pane's sections show the
// histogram, the transform and metadata sections and the EXIF rows, and a
// grouping runs on a folder of near-identical photos; a tilted horizon is
// levelled to its angle, a maker setting changes a NEF's render, and an
// overwrite in place resets the photo's edits. Screenshots in both languages
// are kept as artefacts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { App, ARTIFACTS, BIN, eventually, openFolderFromFavourites, photoFolder, removeTree } from './harness.mjs';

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
const current = (app) =>
  app.exec('const s = window.__tarviloState().main; const p = s.paths[s.currentIndex]; return { path: p, meta: s.metaByPath[p] ?? null, undo: s.undoStack.length }');
const pressIn = (app, panel, text) =>
  app.exec(`const b = [...document.querySelectorAll('[data-panel=' + arguments[0] + '] button')].find((x) => x.textContent.trim() === arguments[1]);
    if (!b || b.disabled) return false; b.click(); return true;`, panel, text);
async function showPhoto(app, name) {
  const index = await app.exec('return window.__tarviloState().main.paths.findIndex((p) => p.endsWith("/" + arguments[0]))', name);
  assert.ok(index >= 0, `${name} is listed`);
  await app.exec('document.querySelectorAll("[data-testid=filmstrip] .p-thumb")[arguments[0]].click()', index);
  await eventually(`${name} shown`, async () => (await current(app)).path.endsWith(`/${name}`) && (await current(app)).meta !== null);
}
// A slider drag the way a pointer makes it: press, moves, release.
const drag = (app, key, values) =>
  app.exec(`const s = document.querySelector('input[data-key=' + arguments[0] + ']');
    s.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    for (const v of arguments[1]) { s.value = v; s.dispatchEvent(new Event('input', { bubbles: true })); }
    s.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));`, key, values);
// Mean HSL saturation (0..1) of the preview's area in a window screenshot.
async function previewSaturation(app, name) {
  await app.screenshot(name);
  const file = path.join(ARTIFACTS, `${name}.png`);
  const r = await app.exec('const r = document.querySelector("[data-testid=preview]").getBoundingClientRect(); return [r.left, r.top, r.width, r.height, window.innerWidth]');
  const shotWidth = Number(execFileSync('identify', ['-format', '%w', file]).toString());
  const k = shotWidth / r[4];
  const [x, y, w, h] = r.slice(0, 4).map((v) => Math.round(v * k));
  return Number(execFileSync('convert', [file, '-crop', `${w}x${h}+${x}+${y}`, '+repage', '-colorspace', 'HSL', '-channel', 'G', '-separate', '-format', '%[fx:mean]', 'info:']).toString());
}
// Labels and buttons of the right pane's sections that are cut off (their
// text wider than their box) in the shown language.
const clippedLabels = (app) =>
  app.exec(`return [...document.querySelectorAll('[data-panel] .p-develop__label, [data-panel] .p-develop__title, [data-panel] button, [data-panel] .p-metadata__hint')]
    .filter((e) => e.offsetParent !== null && e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent.trim());`);
async function assertLabelsFit(app) {
  for (const lang of ['ja', 'en']) {
    await setLanguage(app, lang);
    assert.deepEqual(await clippedLabels(app), [], `clipped in ${lang}`);
  }
  await setLanguage(app, 'ja');
}
const sha = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');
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
    await assertLabelsFit(app);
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
    // A change of language closes an open panel, so each language opens its own.
    const panels = [
      ['3b-menu', { ja: 'その他の操作', en: 'More actions' }, '.c-menu'],
      ['3c-conditions', { ja: 'グループ化の条件', en: 'Grouping conditions' }, '.p-conditions'],
    ];
    for (const [name, labels, body] of panels) {
      for (const lang of ['ja', 'en']) {
        await setLanguage(app, lang);
        await app.exec('document.querySelector(`[data-testid=top-bar] [aria-label="${arguments[0]}"]`).click()', labels[lang]);
        await eventually(`${name} open`, () => app.exec('return !!document.querySelector(".c-popover " + arguments[0])', body));
        await app.screenshot(`controls-${name}-${lang}`);
        await app.exec('document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))');
        await eventually(`${name} closed`, () => app.exec('return !document.querySelector(".c-popover")'));
      }
    }
    await setLanguage(app, 'ja');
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
  describe('on the controls folder', () => {
    let folder;
    before(async () => {
      folder = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-e2e-controls-folder-'));
      execFileSync(GEN, ['--controls', folder]);
      await openFolderFromFavourites(app, folder);
      await eventually('controls folder listed', async () => {
        const v = await state(app);
        return v && v.dir === folder && v.paths.length === 3 && !v.scan;
      }, 30_000);
      await setLanguage(app, 'ja');
      await app.exec('[...document.querySelectorAll(".p-tabs__tab")][0].click()');
    });
    after(() => folder && removeTree(folder));

    test('a horizon tilted two degrees is levelled by the automatic horizon', async () => {
      await showPhoto(app, 'horizon.png');
      assert.equal((await current(app)).meta.transform.rotation, 0);
      assert.ok(await pressIn(app, 'transform', '自動水平'));
      const rotation = await eventually('levelled', async () => {
        const r = (await current(app)).meta.transform.rotation;
        return r !== 0 ? r : null;
      }, 30_000);
      assert.ok(Math.abs(rotation - -2) <= 0.3, `rotation ${rotation}`);
      await app.exec('document.querySelector("[data-panel=transform]").scrollIntoView()');
      await shoot(app, '5-levelled');
    });

    test('a Picture Control on a NEF changes its render', async () => {
      // The source of the painted preview, or its error text.
      const painted = () =>
        app.exec(`const a = document.querySelector('.p-preview__alert'); if (a) return { error: a.textContent };
          const i = document.querySelector('.p-preview__image');
          return i && (i.tagName === 'CANVAS' || (i.complete && i.naturalWidth > 0)) ? { src: i.dataset.src } : null;`);
      const previous = (await painted())?.src;
      await showPhoto(app, 'DSC_0101.NEF');
      await eventually('maker panel answered', () =>
        app.exec('const s = document.querySelector("#nikon-pictureControl"); return s && !s.disabled && !document.querySelector(".p-develop--nikon [role=alert]")'), 30_000);
      const shown = await eventually('the embedded preview painted', async () => {
        const p = await painted();
        return p && (p.error !== undefined || (p.src && p.src !== previous)) ? p : null;
      }, 30_000);
      assert.equal(shown.error, undefined, `preview error: ${shown.error}`);
      assert.doesNotMatch(shown.src, /nikon-(preview-)?[0-9a-f]{16}\.png/);
      await sleep(300);
      const before = await previewSaturation(app, 'controls-6-nef-as-shot');
      await app.exec(`const s = document.querySelector('#nikon-pictureControl'); s.value = '5';
        s.dispatchEvent(new Event('change', { bubbles: true }));`);
      await eventually('setting stored', async () => (await current(app)).meta.develop.nikon?.pictureControl === 5);
      let last;
      await eventually('the kit\'s render painted', async () => {
        last = await painted();
        return last?.src && /nikon-(preview-)?[0-9a-f]{16}\.png/.test(last.src);
      }, 45_000).catch((e) => {
        throw new Error(`${e.message}: ${JSON.stringify(last)}`);
      });
      await sleep(300);
      const after = await previewSaturation(app, 'controls-6-nef-monochrome');
      assert.ok(before > 0.02 && after < before / 3, `saturation ${before} -> ${after}`);
      await shoot(app, '6-nikon');
    });

    test('overwriting a JPEG in place after confirming resets its edits', async () => {
      await showPhoto(app, 'overwrite.jpg');
      const file = path.join(folder, 'overwrite.jpg');
      const original = sha(file);
      const start = (await current(app)).undo;
      await drag(app, 'exposure', ['0.5', '1']);
      await drag(app, 'rotation', ['1', '3']);
      await eventually('two edits', async () => {
        const c = await current(app);
        return c.undo === start + 2 && c.meta.develop.exposure === 1 && c.meta.transform.rotation === 3;
      });
      await app.exec('document.querySelector("[data-testid=top-bar] [aria-label=\'その他の操作\']").click()');
      await eventually('menu open', () => app.exec('return !!document.querySelector(".c-popover .c-menu")'));
      assert.ok(await app.exec(`const b = [...document.querySelectorAll('.c-menu__item')].find((x) => x.textContent.includes('上書き保存…'));
        if (!b || b.disabled) return false; b.click(); return true;`));
      // Shown means on top: the point at the box's centre belongs to it.
      await eventually('confirmation shown', () =>
        app.exec(`const b = document.querySelector('[role=alertdialog]'); if (!b) return false;
          const r = b.getBoundingClientRect(); return r.width > 0 && b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));`));
      await sleep(200);
      await shoot(app, '7-overwrite-confirm');
      // Keys from the real keyboard while the box is open never reach the photos behind it.
      const shownBefore = await current(app);
      await app.exec('window.__keysSeen = 0; window.addEventListener("keydown", () => window.__keysSeen++, true)');
      execFileSync('python3', [path.join(path.dirname(new URL(import.meta.url).pathname), 'xkeys.py'), '--move', '960', '600', 'Right', 'c', '5']);
      await sleep(400);
      const shownAfter = await current(app);
      assert.equal(shownAfter.path, shownBefore.path, 'an arrow key moved to another photo behind the box');
      assert.deepEqual(shownAfter.meta, shownBefore.meta, 'a mark key changed the photo behind the box');
      assert.ok(await app.exec('return !!document.querySelector("[role=alertdialog]")'), 'the box stays open');
      assert.ok(await app.exec('return window.__keysSeen') >= 3, 'the keys reached the page');
      assert.equal(sha(file), original, 'nothing written before confirming');
      assert.ok(await app.exec(`const b = [...document.querySelectorAll('[role=alertdialog] button')].find((x) => x.textContent.trim() === '上書き保存');
        if (!b) return false; b.click(); return true;`));
      await eventually('edits reset', async () => {
        const c = await current(app);
        return c.meta.develop.exposure === 0 && c.meta.transform.rotation === 0 ? c : null;
      }, 60_000);
      assert.equal((await current(app)).undo, start, 'the photo\'s undo steps are dropped');
      assert.notEqual(sha(file), original, 'the file on disk holds the edits');
      assert.equal(await app.exec('return document.querySelector(".p-top-bar__error")?.textContent ?? ""'), '');
      await shoot(app, '7-overwritten');
    });
  });
});
