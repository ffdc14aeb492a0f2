// Benchmarks of the main window, in the real window under Xvfb:
//  1. keypress to photo on screen: from a key event's timestamp to the frame
//     in which the photo it made current is painted, over the steps through
//     200 NEF files with embedded previews, 200 24-megapixel JPEGs (one
//     lightly grained picture, and varied noisier ones) and a mixed folder
//     (JPEG, NEF, HEIC, 16-bit TIFF, PNG in turn), at a culler's pace (one
//     step every 300 ms) and with the key held (about 30 presses a second),
//     first visit (cold caches) and second pass; the cold case on its own
//     (a photo not fetched ahead: a jump by a click in the filmstrip);
//  2. fast stepping: 10 presses 80 ms apart and 20 presses 33 ms apart from a
//     photo not visited yet, five runs each: from the last press to the
//     photo under the cursor painted, and how many photos passed by were
//     painted at least with their thumbnail while current;
//  3. opening a folder: from the first photo's picture decoded to its first
//     frame presented, then the first steps (the filmstrip's thumbnails
//     arriving meanwhile): a fresh window, 40 photos, 12 steps at 300 ms;
//  4. scrolling the grid of a 5,000-photo folder from top to bottom: frame
//     intervals, the most thumbnail requests in flight, the page's memory.
// Every figure is printed with the machine's load average beside it.
// The peer is the same window showing a photo the page already holds
// (the floor the pipeline adds to), measured in the same run.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { App, BIN, eventually, openFolderFromFavourites, removeTree } from '../../tests/e2e/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const GEN = process.env.TARVILO_FIXTURE_GEN ?? path.join(path.dirname(BIN), '..', '..', '..', 'tests', 'fixtures', 'tarvilo_fixture_gen');
const COUNT = Number(process.env.TARVILO_BENCH_PHOTOS ?? 200);
// 16-bit TIFFs of 24 megapixels are 144 MB each: the mixed folder is smaller.
const MIXED_COUNT = Number(process.env.TARVILO_BENCH_MIXED ?? 60);
const RUNS = Number(process.env.TARVILO_BENCH_RUNS ?? 5);
const GRID_COUNT = Number(process.env.TARVILO_BENCH_GRID ?? 5000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const pct = (xs, p) => {
  if (xs.length === 0) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const f = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
const load = () => `[load ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}]`;
const keys = (...args) => execFileSync('python3', [path.join(here, '..', '..', 'tests', 'e2e', 'xkeys.py'), ...args]);

function webProcesses() {
  return readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try {
      return readFileSync(`/proc/${p}/comm`, 'utf8').trim().startsWith('WebKitWebProces');
    } catch {
      return false;
    }
  });
}
// The web processes of this window's application: they inherit its private
// home (other users of the machine run web views of their own meanwhile).
function appWebProcesses(app) {
  const mark = `HOME=${app.env.HOME}\0`;
  return webProcesses().filter((p) => {
    try {
      return readFileSync(`/proc/${p}/environ`, 'latin1').includes(mark);
    } catch {
      return false;
    }
  });
}
const rssMb = (pid) => {
  try {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
    return m ? Number(m[1]) / 1024 : 0;
  } catch {
    return 0;
  }
};

async function openFolder(app, dir, expected, beforeOpen = '') {
  await openFolderFromFavourites(app, dir, { 'lens-cradle:keybindings': JSON.stringify({ 'view.grid': { code: 'KeyB' } }) }, beforeOpen);
  await eventually('listing', () => app.exec('const s = window.__tarviloState?.(); return s && s.main.paths.length === arguments[0] && !s.progress.scan', expected), 300_000);
}

// Records key events and preview stages in the page. Stages: "source",
// "loaded", "decoded", "painted" (the display picture's frame presented) and
// "thumb" (a frame with the photo's thumbnail standing in presented).
const RECORDER = `
  if (!window.__bench) {
    window.addEventListener('keydown', (e) => {
      if (e.code === 'ArrowRight') window.__bench.keys.push({ t: e.timeStamp, at: performance.now(), repeat: e.repeat });
    }, true);
    window.addEventListener('tarvilo:preview', (e) => window.__bench.stages.push(e.detail));
  }
  window.__bench = { keys: [], stages: [], paths: window.__tarviloState?.().main.paths ?? [] };
`;

async function toFirstPhoto(app) {
  await eventually('first photo', async () => {
    await app.exec(`const strip = document.querySelector('[data-testid=filmstrip]'); strip.scrollLeft = 0;
      const c = strip.querySelector('.p-thumb[data-path="' + CSS.escape(window.__tarviloState().main.paths[0]) + '"]');
      if (c) c.click();`);
    await sleep(100);
    return app.exec('return window.__tarviloState().main.currentIndex === 0');
  });
  await sleep(1500);
}

// One pass of `steps` presses of Right; answers per-step latencies.
// A photo counts as painted while current when a frame with it (its display
// picture or its thumbnail) was presented before the next key press was
// handled (a frame's "painted" note follows its presentation by a frame).
const FRAME_SLACK_MS = 40;

async function pass(app, steps, intervalMs, from = 0) {
  await app.exec(RECORDER);
  keys('--move', '700', '400');
  keys('--repeat', String(steps), String(intervalMs), 'Right');
  await sleep(3000);
  const { keys: pressed, stages, paths } = await app.exec('return window.__bench');
  // Key k made photo from + k + 1 current.
  const rows = [];
  let skipped = 0;
  let shownWhileCurrent = 0;
  for (let k = 0; k < pressed.length; k++) {
    const p = paths[from + k + 1];
    const t0 = pressed[k].t;
    const next = pressed[k + 1]?.t ?? Infinity;
    const at = (stage) => stages.find((s) => s.path === p && s.stage === stage && s.t >= t0)?.t;
    const painted = at('painted');
    const thumb = at('thumb');
    if (Math.min(painted ?? Infinity, thumb ?? Infinity) <= next + FRAME_SLACK_MS) shownWhileCurrent++;
    if (painted === undefined || (intervalMs > 100 && painted > next + 5000)) {
      skipped++;
      continue;
    }
    rows.push({
      step: k + 1,
      total: painted - t0, source: (at('source') ?? NaN) - t0, loaded: (at('loaded') ?? NaN) - (at('source') ?? NaN),
      decoded: (at('decoded') ?? NaN) - (at('loaded') ?? NaN), frame: painted - (at('decoded') ?? NaN),
      thumb: (thumb ?? NaN) - t0,
      beforeNext: painted < next,
    });
  }
  const counts = {};
  for (const st of stages) counts[st.stage] = (counts[st.stage] ?? 0) + 1;
  return { rows, skipped, keys: pressed.length, counts, shownWhileCurrent };
}

function report(label, r) {
  const t = r.rows.map((x) => x.total);
  const stage = (k) => f(pct(r.rows.map((x) => x[k]).filter(Number.isFinite), 50));
  console.log(
    `${label}: ${r.keys} keys, ${r.rows.length} painted (${r.skipped} skipped), p50 ${f(pct(t, 50))} ms, p95 ${f(pct(t, 95))} ms` +
    `, ${r.shownWhileCurrent} of ${r.keys} photos painted while current (display picture or thumbnail) ${load()}` +
    ` | stages seen ${JSON.stringify(r.counts)} | median stages: key->source ${stage('source')}, source->loaded ${stage('loaded')}, loaded->decoded ${stage('decoded')}, decoded->painted ${stage('frame')}, key->thumbnail ${stage('thumb')} ms`,
  );
  // Where the slowest steps lost their time.
  const slow = [...r.rows].sort((a, b) => b.total - a.total).slice(0, 5);
  console.log(`  slowest: ${slow.map((x) => `#${x.step} ${f(x.total)} (src ${f(x.source)}, load ${f(x.loaded)}, dec ${f(x.decoded)}, frame ${f(x.frame)})`).join('; ')}`);
}

const firstPreview = (app) =>
  eventually('first preview', () => app.exec('const i = document.querySelector(".p-preview__image"); return !!i && (i.tagName === "CANVAS" || (i.complete && i.naturalWidth > 0))'), 60_000);

// Makes photo `index` current by a click on its filmstrip cell (scrolled into
// the strip first); the click's time goes to window.__bench.jump.
const JUMP = `const done = arguments[arguments.length - 1];
  const i = arguments[0];
  const strip = document.querySelector('[data-testid=filmstrip]');
  const p = window.__tarviloState().main.paths[i];
  const cell = strip.querySelector('.p-thumb');
  const pitch = (cell ? cell.offsetWidth : 120) + 4;
  strip.scrollLeft = Math.max(0, i * pitch - strip.clientWidth / 2);
  const go = (n) => {
    const c = strip.querySelector('.p-thumb[data-path="' + CSS.escape(p) + '"]');
    if (c) {
      window.__bench.jump = { path: p, t: performance.now() };
      c.click();
      done(true);
    } else if (n > 0) requestAnimationFrame(() => go(n - 1));
    else done(false);
  };
  requestAnimationFrame(() => go(60));`;

async function jumpTo(app, index) {
  await app.exec(RECORDER);
  // (the strip may still be settling from the last step: scroll again)
  await eventually(`filmstrip cell for photo ${index}`, () => app.execAsync(JUMP, index));
}

// The stage's first time for a path at or after t0, from the page's record.
const stageAt = (stages, p, stage, t0) => stages.find((s) => s.path === p && s.stage === stage && s.t >= t0)?.t;

// The cold case: photos far from every photo visited, reached by a click.
async function coldJumps(app, label, count) {
  const total = [];
  const thumb = [];
  for (let r = 0; r < RUNS; r++) {
    const index = Math.min(count - 1, Math.floor(((r + 0.5) * count) / RUNS));
    await jumpTo(app, index);
    const { jump, stages } = await eventually('jump painted', async () => {
      const b = await app.exec('return window.__bench');
      return stageAt(b.stages, b.jump.path, 'painted', b.jump.t) !== undefined ? b : null;
    }, 60_000);
    total.push(stageAt(stages, jump.path, 'painted', jump.t) - jump.t);
    thumb.push((stageAt(stages, jump.path, 'thumb', jump.t) ?? NaN) - jump.t);
    await sleep(2000);
  }
  const th = thumb.filter(Number.isFinite);
  console.log(
    `${label} cold (a jump to a photo not fetched ahead), ${RUNS} runs: click to photo p50 ${f(pct(total, 50))} ms, p95 ${f(pct(total, 95))} ms` +
    ` [${total.map(f).join(', ')}]; click to thumbnail p50 ${f(pct(th, 50))} ms ${load()}`,
  );
}

const FOLDERS = { jpeg: () => COUNT, grain: () => COUNT, nef: () => COUNT, mixed: () => MIXED_COUNT };

async function keypressBench(kind) {
  const count = FOLDERS[kind]();
  const dir = mkdtempSync(path.join(os.tmpdir(), `tarvilo-bench-${kind}-`));
  try {
    execFileSync(GEN, ['--culling-bench', kind, String(count), dir]);
    // The key held on a first visit: a window of its own, with empty caches.
    const cold = await App.start();
    try {
      await openFolder(cold, dir, count);
      await firstPreview(cold);
      report(`${kind} key held (33 ms), first visit`, await pass(cold, count - 1, 33));
    } finally {
      await cold.stop();
    }
    const app = await App.start();
    try {
      await openFolder(app, dir, count);
      await firstPreview(app);
      const steps = count - 1;
      report(`${kind} at 300 ms, first visit`, await pass(app, steps, 300));
      await toFirstPhoto(app);
      report(`${kind} at 300 ms, second pass`, await pass(app, steps, 300));
      await toFirstPhoto(app);
      report(`${kind} key held (33 ms), second pass`, await pass(app, steps, 33));
      // The floor: the same photo shown again (already decoded by the page).
      await toFirstPhoto(app);
      const floor = await app.execAsync(`const done = arguments[arguments.length - 1];
        const img = document.querySelector('.p-preview__image');
        const t = [];
        (async () => {
          for (let i = 0; i < 30; i++) {
            const s = performance.now();
            img.style.opacity = i % 2 ? '1' : '0.999';
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            t.push(performance.now() - s);
          }
          return t;
        })().then(done);`);
      console.log(`${kind}: floor (a change to a photo on screen, two frames): p50 ${f(pct(floor, 50))} ms, p95 ${f(pct(floor, 95))} ms ${load()}`);
    } finally {
      await app.stop();
    }
    // The cold case in a window whose caches hold nothing of the folder.
    const fresh = await App.start();
    try {
      await openFolder(fresh, dir, count);
      await firstPreview(fresh);
      await coldJumps(fresh, kind, count);
    } finally {
      await fresh.stop();
    }
  } finally {
    removeTree(dir);
  }
}

// Fast stepping from photos not visited yet: `presses` presses `interval` ms
// apart, RUNS times; from the last press to the photo under the cursor
// painted (its display picture), and to its thumbnail.
async function settleBench(kind) {
  const count = FOLDERS[kind]();
  const dir = mkdtempSync(path.join(os.tmpdir(), `tarvilo-bench-settle-${kind}-`));
  try {
    execFileSync(GEN, ['--culling-bench', kind, String(count), dir]);
    for (const [presses, interval] of [[10, 80], [20, 33]]) {
      const app = await App.start();
      try {
        await openFolder(app, dir, count);
        await firstPreview(app);
        const settle = [];
        const thumb = [];
        const loaded = [];
        const runs = [];
        let shown = 0;
        let passed = 0;
        for (let r = 0; r < RUNS; r++) {
          // Starts spread over the folder, each past the last run's end.
          const from = 5 + Math.floor((r * (count - presses - 10)) / RUNS);
          await jumpTo(app, from);
          await sleep(2000);
          const res = await pass(app, presses, interval, from);
          const b = await app.exec('return window.__bench');
          // (a press the loaded machine's X server lost still leaves the
          // photo under the cursor the one to wait for)
          const current = await app.exec('return window.__tarviloState().main.currentIndex');
          const last = b.keys.at(-1).t;
          const target = b.paths[current];
          settle.push((stageAt(b.stages, target, 'painted', last) ?? NaN) - last);
          thumb.push((stageAt(b.stages, target, 'thumb', last) ?? NaN) - last);
          loaded.push((stageAt(b.stages, target, 'loaded', last) ?? NaN) - last);
          // Where each run's time went, from the last press.
          const since = (stage) => f((stageAt(b.stages, target, stage, b.keys[0].t) ?? NaN) - last);
          // (a press handled late waited before its handler ran: in the
          // display server, the shell's main loop or the page's own thread)
          const late = Math.max(...b.keys.map((k) => k.at - k.t));
          runs.push(`${b.keys.length} keys over ${f(last - b.keys[0].t)} ms, handled at most ${f(late)} ms late; source ${since('source')}, loaded ${since('loaded')},` +
            ` decoded ${since('decoded')}, painted ${since('painted')}, thumb ${since('thumb')}`);
          shown += res.shownWhileCurrent;
          passed += res.keys;
        }
        const th = thumb.filter(Number.isFinite);
        console.log(
          `${kind} ${presses} presses at ${interval} ms, ${RUNS} runs: last press to photo settled p50 ${f(pct(settle, 50))} ms, p95 ${f(pct(settle, 95))} ms` +
          ` [${settle.map(f).join(', ')}]; to display picture in the page p50 ${f(pct(loaded, 50))} ms; to thumbnail p50 ${f(pct(th, 50))} ms;` +
          ` ${shown} of ${passed} photos passed painted while current ${load()}`,
        );
        for (const [i, r] of runs.entries()) console.log(`  run ${i + 1}: ${r}`);
      } finally {
        await app.stop();
      }
    }
  } finally {
    removeTree(dir);
  }
}

async function openingBench() {
  const count = Number(process.env.TARVILO_BENCH_OPENING ?? 40);
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-bench-opening-'));
  try {
    execFileSync(GEN, ['--culling-bench', 'jpeg', String(count), dir]);
    // The first photo's stages are recorded from the click that opens the
    // folder: from its display picture decoded to its first frame presented.
    const first = [];
    // The web view's software compositor compiles its drawing code on first
    // use and keeps it in Mesa's shader cache (under the user's cache folder,
    // private to each window here): the windows share one cache, so the
    // first window is a first launch and the others are later ones.
    const shaders = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-bench-shaders-'));
    // Stepping as soon as the first photo's picture is decoded, and once its
    // first frame is on screen (steps made before it are painted with it).
    for (const seen of [false, true]) {
      for (let run = 1; run <= 3; run++) {
        const app = await App.start({ env: { MESA_SHADER_CACHE_DIR: shaders } });
        try {
          await openFolder(app, dir, count, RECORDER + 'window.__bench.opened = performance.now();');
          await firstPreview(app);
          const b = await eventually('first photo painted', async () => {
            const r = await app.exec('return window.__bench');
            return r.stages.some((x) => x.stage === 'painted') ? r : null;
          }, 60_000);
          const p0 = b.stages.find((x) => x.stage === 'painted').path;
          const decoded = stageAt(b.stages, p0, 'decoded', 0);
          const painted = stageAt(b.stages, p0, 'painted', 0);
          first.push({ gap: painted - decoded, fromOpen: painted - b.opened, decodedFromOpen: decoded - b.opened });
          if (seen) await app.execAsync('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
          const when = seen ? 'once the first photo is on screen' : 'as soon as the first photo is decoded';
          report(`opening ${count} JPEGs, ${when}, run ${run}: first 12 steps at 300 ms`, await pass(app, 12, 300));
        } finally {
          await app.stop();
        }
      }
    }
    removeTree(shaders);
    const gaps = first.map((x) => x.gap);
    const later = gaps.slice(1);
    console.log(
      `opening ${count} JPEGs, first photo, ${first.length} windows: decoded to painted p50 ${f(pct(gaps, 50))} ms, max ${f(Math.max(...gaps))} ms` +
      ` [${gaps.map(f).join(', ')}]; first launch (empty shader cache) ${f(gaps[0])} ms, later windows p50 ${f(pct(later, 50))} ms, max ${f(Math.max(...later))} ms;` +
      ` click to decoded p50 ${f(pct(first.map((x) => x.decodedFromOpen), 50))} ms, click to painted p50 ${f(pct(first.map((x) => x.fromOpen), 50))} ms ${load()}`,
    );
  } finally {
    removeTree(dir);
  }
}

async function gridBench() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-bench-grid-'));
  try {
    execFileSync(GEN, ['--culling-bench', 'tiny', String(GRID_COUNT), dir]);
    const app = await App.start();
    try {
      await openFolder(app, dir, GRID_COUNT);
      execFileSync('python3', [path.join(here, '..', '..', 'tests', 'e2e', 'xkeys.py'), '--move', '700', '400', 'b']);
      await eventually('grid', () => app.exec('return !!document.querySelector("[data-testid=grid] .p-grid__scroller")'));
      await sleep(1500);
      // Started in the page and polled: the scroll takes longer than one call.
      await app.exec(`window.__grid = null; const done = (v) => { window.__grid = v; };
        const el = document.querySelector('[data-testid=grid] .p-grid__scroller');
        const frames = [];
        let peak = 0;
        // pictures the cells loaded (memory grows with them: the web view keeps them decoded)
        let shown = 0;
        document.addEventListener('load', (e) => { if (e.target.tagName === 'IMG') shown++; }, true);
        let last = performance.now();
        const speed = 3; // pixels per millisecond: a fast flick of the wheel
        const step = (now) => {
          frames.push(now - last);
          peak = Math.max(peak, window.__tarviloThumbnails().inFlight);
          el.scrollTop += speed * (now - last);
          last = now;
          if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) done({ frames, peak, shown, height: el.scrollHeight, queuePeak: window.__tarviloThumbnails().peak });
          else requestAnimationFrame(step);
        };
        requestAnimationFrame((t) => { last = t; requestAnimationFrame(step); });`);
      const r = await eventually('grid scrolled', () => app.exec('return window.__grid'), 600_000);
      const fr = r.frames.slice(1);
      const long = fr.filter((x) => x > 25).length;
      const fps = 1000 / (fr.reduce((a, b) => a + b, 0) / fr.length);
      await sleep(3000);
      const pages = appWebProcesses(app);
      const memory = pages.reduce((a, p) => a + rssMb(p), 0);
      console.log(
        `grid of ${GRID_COUNT}: ${fr.length} frames over ${f(r.height)} px, mean ${f(fps)} fps, frame p50 ${f(pct(fr, 50))} ms, ` +
        `p95 ${f(pct(fr, 95))} ms, max ${f(Math.max(...fr))} ms, ${long} frames over 25 ms; thumbnail requests in flight at most ` +
        `${r.peak} sampled per frame, ${r.queuePeak} counted by the queue (goal: at most 4); ${r.shown} thumbnails shown; ` +
        `web process memory after: ${f(memory)} MB RSS (${pages.length} processes) ${load()}`,
      );
    } finally {
      await app.stop();
    }
  } finally {
    removeTree(dir);
  }
}

// Each benchmark reports its own failure and the next one still runs.
const which = process.argv.slice(2);
const run = async (name, fn) => {
  if (which.length > 0 && !which.includes(name)) return;
  try {
    await fn();
  } catch (e) {
    console.log(`${name}: failed: ${String(e).split('\n')[0]}`);
    process.exitCode = 1;
  }
};
await run('jpeg', () => keypressBench('jpeg'));
await run('grain', () => keypressBench('grain'));
await run('mixed', () => keypressBench('mixed'));
await run('nef', () => keypressBench('nef'));
await run('settle', () => settleBench('jpeg'));
await run('settle-grain', () => settleBench('grain'));
await run('opening', openingBench);
await run('grid', gridBench);
