// Drives the real tarvilo through WebKitWebDriver. Every WebDriver call has
// a time-out, so a hung window fails the journey instead of the whole run.
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { copyFileSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '..', '..');
const require = createRequire(path.join(repo, 'ui', 'package.json'));
const { Builder } = require('selenium-webdriver');

export const BIN = process.env.TARVILO_BIN ?? path.join(repo, '..', 'build', 'src', 'app', 'entry', 'tarvilo');
export const ARTIFACTS = process.env.TARVILO_E2E_ARTIFACTS ?? path.join(os.tmpdir(), 'tarvilo-e2e');
mkdirSync(ARTIFACTS, { recursive: true });

// Journeys run on machines several times slower than a developer's, and
// loaded by other work: every time limit here guards against a hang, none
// measures speed (that is bench/). TARVILO_E2E_SLOWDOWN scales them all.
export const SLOWDOWN = Number(process.env.TARVILO_E2E_SLOWDOWN ?? 4);
export const patient = (ms) => ms * SLOWDOWN;

export const CALL_TIMEOUT = 15_000;

// Every program a journey started and has not stopped. A journey that fails
// before its own stop (in a helper that opens a folder, say) would leave its
// window on the display, where it takes the keyboard from the journeys after
// it, and its driver, which keeps this file's process from ever ending: the
// file's last hook stops what is left.
const running = new Set();
if (process.env.NODE_TEST_CONTEXT) {
  const { after } = await import('node:test');
  after(async () => {
    for (const app of [...running]) await app.stop();
  });
}

export async function withTimeout(promise, ms, what) {
  let timer;
  const limit = patient(ms);
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${limit} ms: ${what}`)), limit);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// Polls `fn` until it answers something truthy; fails with the last answer.
export async function eventually(what, fn, ms = 15_000) {
  const deadline = Date.now() + patient(ms);
  let last;
  while (Date.now() < deadline) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`never happened: ${what} (last: ${JSON.stringify(last)})`);
}

// Opens a folder the way a user does without the system picker: as a
// favourite of the explorer, after a reload that reads the stored lists.
// `storage` adds other stored settings (for example key bindings);
// `beforeOpen` is a script run in the reloaded page just before the folder
// is opened (a benchmark's recorder of the first photo's stages).
export async function openFolderFromFavourites(app, dir, storage = {}, beforeOpen = '') {
  await app.exec(
    `localStorage.setItem('lenscradle_favorites', JSON.stringify([arguments[0]]));
     for (const [k, v] of Object.entries(arguments[1])) localStorage.setItem(k, v);`,
    dir, storage,
  );
  await app.call('reload', (d) => d.navigate().refresh());
  await app.waitForBridge();
  await eventually('explorer', () => app.exec('return !!document.querySelector(".p-explorer__list-main")'), 20_000);
  if (beforeOpen) await app.exec(beforeOpen);
  await app.exec('document.querySelector(".p-explorer__list-main").click()');
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

async function waitForDriver(url, child) {
  const deadline = Date.now() + patient(15_000);
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    try {
      const r = await fetch(`${url}/status`, { signal: AbortSignal.timeout(1000) });
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('WebKitWebDriver did not start');
}

// A private home for one application instance: its settings, web storage and
// window geometry never touch the user's.
export function privateHome() {
  const home = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-e2e-home-'));
  return {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
  };
}

// One application under one WebDriver session.
export class App {
  // A home passed in is the caller's to remove; one made here goes at stop().
  // `binary` runs another build of the program (the update journey's).
  static async start({ env = {}, home, binary = BIN } = {}) {
    const ownHome = home === undefined;
    home ??= privateHome();
    const port = await freePort();
    const appEnv = { ...process.env, ...home, ...env };
    // TARVILO_E2E_DRIVER_LOG keeps the driver's and the web processes' output
    // (a crashed page says why there).
    const log = process.env.TARVILO_E2E_DRIVER_LOG;
    const stdio = log ? ['ignore', openSync(log, 'a'), openSync(log, 'a')] : 'ignore';
    const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env: appEnv, stdio });
    const url = `http://127.0.0.1:${port}`;
    let app;
    try {
      await waitForDriver(url, driverProcess);
      const capabilities = {
        browserName: 'tarvilo',
        'webkitgtk:browserOptions': { binary, args: ['--automation'] },
      };
      const driver = await withTimeout(
        new Builder().usingServer(url).withCapabilities(capabilities).build(),
        60_000,
        'new session',
      );
      // WebDriver's own limit on a script (30 s by default) would end a long
      // page-side run before the journey's limit does.
      await withTimeout(driver.manage().setTimeouts({ script: patient(120_000) }), CALL_TIMEOUT, 'script limit');
      app = new App(driver, driverProcess, appEnv);
      app.home = home;
      app.ownHome = ownHome;
      running.add(app);
      await app.waitForBridge();
      return app;
    } catch (e) {
      if (app) running.delete(app);
      await endDriver(driverProcess, descendants(driverProcess.pid));
      if (ownHome) removeHome(home);
      throw e;
    }
  }

  constructor(driver, driverProcess, env) {
    this.driver = driver;
    this.driverProcess = driverProcess;
    this.env = env;
  }

  call(what, fn, ms = CALL_TIMEOUT) {
    return withTimeout(fn(this.driver), ms, what);
  }

  async waitForBridge() {
    const deadline = Date.now() + patient(20_000);
    while (Date.now() < deadline) {
      let ready = false;
      try {
        ready = await this.call('bridge check', (d) =>
          d.executeScript('return document.readyState === "complete" && !!window.__TARVILO__'),
        );
      } catch (e) {
        // A page still being replaced answers no frame, or a result the
        // driver cannot read: ask the new one.
        const replaced = e.name === 'NoSuchFrameError' || (e.name === 'WebDriverError' && /could not parse script result/i.test(e.message));
        if (!replaced) throw e;
      }
      if (ready) return;
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error('the page never got its bridge');
  }

  // Runs a command or facility in the current window; answers {ok, value} or
  // {ok: false, error} with the failure's text.
  invoke(cmd, args = {}) {
    return this.call(`invoke ${cmd}`, (d) =>
      d.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.__TARVILO__.invoke(arguments[0], arguments[1]).then(
           (value) => done({ ok: true, value: value === undefined ? null : value }),
           (error) => done({ ok: false, error: String(error) }));`,
        cmd,
        args,
      ),
    );
  }

  // Posts a raw message text past the page's bridge, as a hostile page could,
  // and answers the reply's text.
  rawMessage(text) {
    return this.execAsync(
      `const done = arguments[arguments.length - 1];
       window.webkit.messageHandlers.tarvilo.postMessage(arguments[0]).then(
         () => done('resolved without an answer'),
         (e) => done(e && typeof e === 'object' ? e.message : String(e)));`,
      text,
    );
  }

  // Chooses a native menu entry by id, as a click would (test sessions only):
  // the way to the events that pages may not emit themselves.
  menu(id) {
    return this.invoke('plugin:test|menu', { id });
  }

  exec(script, ...args) {
    return this.call('execute', (d) => d.executeScript(script, ...args));
  }

  execAsync(script, ...args) {
    return this.call('execute async', (d) => d.executeAsyncScript(script, ...args));
  }

  handles() {
    return this.call('window handles', (d) => d.getAllWindowHandles());
  }

  // Chooses a menu entry until the window it opens exists: the page sets up
  // its listener for menu events a moment after it has loaded.
  async openByMenu(event, label) {
    await eventually(`${label} opened by ${event}`, async () => {
      if ((await this.invoke('plugin:window|exists', { label })).value) return true;
      await this.menu(event);
      await new Promise((r) => setTimeout(r, 200));
      return (await this.invoke('plugin:window|exists', { label })).value;
    });
  }

  // Switches to the window whose page has the label; waits for it to appear.
  async switchTo(label, ms = 15_000) {
    const deadline = Date.now() + patient(ms);
    while (Date.now() < deadline) {
      for (const handle of await this.handles()) {
        await this.call('switch window', (d) => d.switchTo().window(handle));
        const l = await this.exec('return window.__TARVILO__ ? window.__TARVILO__.label : null');
        if (l === label) {
          await this.waitForBridge();
          return handle;
        }
      }
      await new Promise((r) => setTimeout(r, 150));
    }
    throw new Error(`no window "${label}" appeared`);
  }

  async screenshot(name) {
    const data = await this.call('screenshot', (d) => d.takeScreenshot(), 30_000);
    writeFileSync(path.join(ARTIFACTS, `${name}.png`), Buffer.from(data, 'base64'));
  }

  async stop() {
    running.delete(this);
    // The program and its web processes, known before the driver goes: a
    // driver ended before its quit finished (a loaded machine) leaves them
    // running, and a window left on the display takes the keyboard focus
    // from the journeys after it.
    const programs = descendants(this.driverProcess.pid);
    try {
      await withTimeout(this.driver.quit(), 15_000, 'quit');
    } catch {
      // the process is ended below in any case
    }
    await endDriver(this.driverProcess, programs);
    if (this.ownHome) removeHome(this.home);
  }
}

// Ends the driver, then `programs` (the processes it had started).
async function endDriver(driverProcess, programs) {
  const exited = new Promise((resolve) => {
    if (driverProcess.exitCode !== null) resolve();
    else driverProcess.once('exit', resolve);
  });
  driverProcess.kill('SIGTERM');
  await withTimeout(exited, 5_000, 'driver exit').catch(() => {});
  await endProcesses(programs);
}

// Every process below `pid`, from /proc (children before grandchildren),
// each as {pid, start}: its start time tells it from a later process that
// reuses the number.
export function descendants(pid) {
  const table = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const fields = statFields(Number(entry));
    if (fields) table.push({ pid: Number(entry), parent: Number(fields[1]), start: fields[19] });
  }
  const found = [];
  let level = [pid];
  while (level.length) {
    const next = table.filter((p) => level.includes(p.parent));
    found.push(...next.map(({ pid: child, start }) => ({ pid: child, start })));
    level = next.map((p) => p.pid);
  }
  return found;
}

// The fields of /proc/<pid>/stat after the name (state first), or null.
function statFields(pid) {
  try {
    // "pid (name) state ppid ...": the name may hold spaces and brackets.
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

const alive = ({ pid, start }) => {
  const fields = statFields(pid);
  return fields !== null && fields[19] === start && fields[0] !== 'Z';
};

// Gives the processes time to end on their own (a program writes what is
// pending when its window closes), then kills those still running.
export async function endProcesses(processes) {
  const deadline = Date.now() + patient(10_000);
  while (processes.some(alive) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  for (const p of processes.filter(alive)) {
    try {
      process.kill(p.pid, 'SIGKILL');
    } catch {
      // ended meanwhile
    }
  }
}

// Web processes may still be writing their shader cache for a moment after
// the window is gone: retry, and never fail a journey over a leftover folder.
export function removeTree(path) {
  try {
    rmSync(path, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  } catch {
    // left for the system's temporary-folder cleaning
  }
}

// A private home whose configuration folder holds the given cache-location
// file, with the environment to start the program in it.
export function homeWithCacheLocation(text) {
  const home = privateHome();
  const config = path.join(home.XDG_CONFIG_HOME, 'dev.local.lenscradle');
  mkdirSync(config, { recursive: true });
  writeFileSync(path.join(config, 'cache-location.json'), text);
  return { home, env: { ...process.env, ...home } };
}

export function removeHome(home) {
  removeTree(home.HOME);
}

const FIXTURE_GEN = process.env.TARVILO_FIXTURE_GEN ?? path.resolve(path.dirname(BIN), '..', '..', '..', 'tests', 'fixtures', 'tarvilo_fixture_gen');

// Photos made by the project's fixture generator: one JPEG copied under n
// names, with modification times in name order.
export function photoFolder(n, prefix = 'tarvilo-e2e-photos-') {
  const gen = FIXTURE_GEN;
  const corpus = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-e2e-corpus-'));
  execFileSync(gen, [corpus]);
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  const names = Array.from({ length: n }, (_, i) => `img_${String(i).padStart(4, '0')}.jpg`);
  names.forEach((name, i) => {
    copyFileSync(path.join(corpus, 'grey.jpg'), path.join(dir, name));
    utimesSync(path.join(dir, name), 1_600_000_000 + i, 1_600_000_000 + i);
  });
  removeTree(corpus);
  return { dir, paths: names.map((name) => path.join(dir, name)) };
}

// The generator's culling folder (ten photos, one stored sideways with an
// EXIF turn) in a new temporary folder, and a 1400 x 900 window to show it.
export async function cullingWindow(prefix) {
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  let app;
  try {
    execFileSync(FIXTURE_GEN, ['--culling', dir]);
    app = await App.start();
    await app.call('size', (d) => d.manage().window().setRect({ width: 1400, height: 900 }));
    return { app, dir };
  } catch (e) {
    await app?.stop();
    removeTree(dir);
    throw e;
  }
}

// Files of the generator's corpus under names of the journey's choosing:
// `entries` maps each new name to the corpus file it copies.
export function fixtureFolder(entries, prefix = 'tarvilo-e2e-photos-') {
  const corpus = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-e2e-corpus-'));
  execFileSync(FIXTURE_GEN, [corpus]);
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  const names = Object.keys(entries).sort();
  for (const name of names) copyFileSync(path.join(corpus, entries[name]), path.join(dir, name));
  removeTree(corpus);
  return { dir, paths: names.map((name) => path.join(dir, name)) };
}

// Switches the page's language the way the settings window does (the native
// event), and waits until the page shows it.
export async function setLanguage(app, mode) {
  await app.invoke('plugin:event|emit', { event: 'language-mode-changed', payload: mode });
  await eventually(`language ${mode}`, () => app.exec('return document.documentElement.lang === arguments[0]', mode), 5_000);
  await new Promise((r) => setTimeout(r, 300));
}

// What is wrong with the top bar's layout in the shown language: controls
// painted over each other, controls outside the window or the bar, texts
// cut (the EXIF field's placeholder included), more than two rows. Answers
// one line per fault, so an empty list is a bar laid out as it should be.
export function topBarFaults(app) {
  return app.exec(`
    const out = [];
    const bar = document.querySelector('[data-testid=top-bar]');
    if (!bar) return ['no top bar'];
    const box = bar.getBoundingClientRect();
    const rows = [...bar.querySelectorAll('.p-top-bar__row')];
    if (rows.length > 2) out.push('rows: ' + rows.length);
    for (const row of rows) {
      const h = row.getBoundingClientRect().height;
      if (h > 34) out.push('a row wraps, ' + Math.round(h) + ' px high');
    }
    const shown = (el) => {
      const r = el.getBoundingClientRect();
      const cs = getComputedStyle(el);
      return r.width > 0 && r.height > 0 && cs.visibility !== 'hidden' && cs.display !== 'none';
    };
    const name = (el) => (el.getAttribute('aria-label') || el.textContent.trim() || el.className || el.tagName).slice(0, 24);
    const parts = [...bar.querySelectorAll(
      'button, input, select, img, .p-top-bar__group-message, .p-top-bar__count, .p-filter__label, .p-top-bar__sort > span, .p-update-banner__text',
    )].filter(shown);
    for (const el of parts) {
      const r = el.getBoundingClientRect();
      if (r.left < box.left - 0.5 || r.right > Math.min(box.right, innerWidth) + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5) {
        out.push('outside the bar: ' + name(el));
      }
      if (el.tagName !== 'INPUT' && el.tagName !== 'SELECT' && el.tagName !== 'IMG' &&
          (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1)) {
        out.push('cut: ' + name(el));
      }
    }
    for (let i = 0; i < parts.length; i++) {
      for (let j = i + 1; j < parts.length; j++) {
        const a = parts[i], b = parts[j];
        if (a.contains(b) || b.contains(a)) continue;
        const p = a.getBoundingClientRect(), q = b.getBoundingClientRect();
        const x = Math.min(p.right, q.right) - Math.max(p.left, q.left);
        const y = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
        if (x > 0.5 && y > 0.5) out.push('overlap: ' + name(a) + ' / ' + name(b));
      }
    }
    const ctx = document.createElement('canvas').getContext('2d');
    for (const input of bar.querySelectorAll('input[placeholder]')) {
      const cs = getComputedStyle(input);
      ctx.font = cs.font;
      const room = input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      if (ctx.measureText(input.placeholder).width > room + 1) out.push('placeholder cut: ' + input.placeholder);
    }
    return out;`);
}
