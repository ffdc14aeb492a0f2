import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { readUpdateMemory, writeUpdateMemory, writeUpdateSettings } from '../settings/storage';
import { isUpdateLocked, setUpdateLock } from '../services/updateLock';
import { installFakeBridge } from '../test/fakeBridge';
import { flushPromises, resetPage } from '../test/factories';
import { UPDATE_SYNC_FAILED } from '../sync/messages';
import type { SyncChannel } from '../sync/windowSync';
import { makePrepareForUpdate } from './prepareForUpdate';
import {
  DAY_MS, createUpdateController, isRecent, type PrepareForUpdate, type UpdatePhase, type UpdatePhaseState,
} from './updateController';
import type { DownloadEvent, UpdateHandle, Updater } from './updater';

const HOUR = 3_600_000;
const T0 = Date.UTC(2026, 0, 10, 12);

interface FakeUpdater extends Updater {
  log: string[];
  offer: string | null;
  checkFails: boolean;
  installFails: boolean;
  relaunchFails: boolean;
}

function fakeUpdater(offer: string | null = '1.4.0'): FakeUpdater {
  const u: FakeUpdater = {
    log: [],
    offer,
    checkFails: false,
    installFails: false,
    relaunchFails: false,
    async check() {
      u.log.push('check');
      if (u.checkFails) throw 'network down';
      return u.offer === null ? null : { rid: 7, version: u.offer };
    },
    async download(_h: UpdateHandle, on: (e: DownloadEvent) => void) {
      u.log.push('download');
      on({ event: 'Started', data: { contentLength: 300 } });
      on({ event: 'Progress', data: { chunkLength: 100 } });
      on({ event: 'Progress', data: { chunkLength: 200 } });
      on({ event: 'Finished' });
    },
    async install() {
      u.log.push('install');
      if (u.installFails) throw 'signature mismatch';
    },
    async release() {
      u.log.push('release');
    },
    async relaunch() {
      u.log.push('relaunch');
      if (u.relaunchFails) throw 'exec failed';
    },
  };
  return u;
}

const readyPrepare = (log: string[]): PrepareForUpdate => async () => {
  log.push('prepare');
  return async () => {
    log.push('cleanup');
  };
};

function setup(updater = fakeUpdater(), prepare?: PrepareForUpdate) {
  const phases: UpdatePhaseState[] = [];
  const c = createUpdateController({ updater, prepareForUpdate: prepare ?? readyPrepare(updater.log) });
  c.subscribe((s) => phases.push(s));
  return { c, updater, phases, seen: () => phases.map((p) => p.phase) };
}

beforeEach(() => {
  resetPage();
  vi.useFakeTimers();
  vi.setSystemTime(T0);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('recent times', () => {
  it.each<[unknown, boolean]>([
    [T0 - 23 * HOUR, true],
    [T0 - 25 * HOUR, false],
    [T0 - DAY_MS, false],
    [T0 + 1, false],
    [Number.NaN, false],
    ['yesterday', false],
    [undefined, false],
  ])('%s is recent: %s', (t, recent) => {
    expect(isRecent(t, T0)).toBe(recent);
  });
});

describe('checks', () => {
  it.each<[string, () => void, 'auto' | 'manual', boolean]>([
    ['an automatic check 23 h after the last does nothing', () => writeUpdateMemory({ lastCheck: T0 - 23 * HOUR }), 'auto', false],
    ['an automatic check 25 h after the last checks', () => writeUpdateMemory({ lastCheck: T0 - 25 * HOUR }), 'auto', true],
    ['notifications and auto-updates off: no automatic check', () => writeUpdateSettings({ notifications: false, autoUpdate: false }), 'auto', false],
    ['notifications and auto-updates off: a manual check still works', () => writeUpdateSettings({ notifications: false, autoUpdate: false }), 'manual', true],
    ['a manual check right after another', () => writeUpdateMemory({ lastCheck: T0 - 1 }), 'manual', true],
  ])('%s', async (_, arrange, kind, checks) => {
    arrange();
    const { c, updater } = setup();
    await c.checkForUpdates(kind);
    expect(updater.log.includes('check')).toBe(checks);
  });

  it('an automatic check records its time even when it fails, and shows nothing', async () => {
    const { c, updater, seen } = setup();
    updater.checkFails = true;
    await c.checkForUpdates('auto');
    expect(readUpdateMemory().lastCheck).toBe(T0);
    expect(seen()).toEqual(['idle']);
  });

  it.each<[string, string | null, boolean, 'auto' | 'manual', UpdatePhase[]]>([
    ['manual, a version found', '1.4.0', false, 'manual', ['checking', 'available']],
    ['manual, none newer', null, false, 'manual', ['checking', 'current']],
    ['manual, failed', '1.4.0', true, 'manual', ['checking', 'error']],
    ['manual, manifest version 1.2', '1.2', false, 'manual', ['checking', 'error']],
    ['auto, manifest version 1.2', '1.2', false, 'auto', ['idle']],
    ['auto, a version found', '1.4.0', false, 'auto', ['available']],
    ['auto, none newer', null, false, 'auto', ['idle']],
  ])('%s', async (_, offer, fails, kind, phases) => {
    const { c, updater, seen } = setup(fakeUpdater(offer));
    updater.checkFails = fails;
    await c.checkForUpdates(kind);
    expect(seen()).toEqual(phases);
    expect(c.getState().manual === true).toBe(kind === 'manual');
  });

  it('a deferred version is not offered automatically for 24 h, but a manual check offers it', async () => {
    const { c } = setup();
    await c.checkForUpdates('manual');
    c.deferUpdate();
    expect(readUpdateMemory()).toMatchObject({ deferredVersion: '1.4.0', deferredAt: T0 });
    await c.checkForUpdates('auto');
    expect(c.getState().phase).toBe('idle');
    await c.checkForUpdates('manual');
    expect(c.getState()).toEqual({ phase: 'available', version: '1.4.0', manual: true });
    vi.setSystemTime(T0 + 25 * HOUR);
    c.deferUpdate();
    vi.setSystemTime(T0 + 50 * HOUR);
    await c.checkForUpdates('auto');
    expect(c.getState().phase).toBe('available');
  });
});

describe('the update run', () => {
  it('with automatic updates on, an automatic check downloads, prepares and installs without a question', async () => {
    writeUpdateSettings({ notifications: true, autoUpdate: true });
    const { c, updater, phases, seen } = setup();
    await c.checkForUpdates('auto');
    expect(updater.log).toEqual(['check', 'download', 'prepare', 'install', 'relaunch', 'release']);
    expect(seen()).toEqual([
      'available', 'downloading', 'downloading', 'downloading', 'downloading', 'downloading', 'waiting', 'preparing',
      'installing', 'restart-required',
    ]);
    expect(phases.filter((p) => p.phase === 'downloading').map((p) => [p.received, p.total ?? null])).toEqual([
      [0, null], [0, 300], [100, 300], [300, 300], [300, 300],
    ]);
  });

  it('waits while the native side is busy and asks again every second', async () => {
    const { c, updater } = setup();
    let busyTurns = 3;
    const prepare: PrepareForUpdate = async () => {
      updater.log.push('prepare');
      if (busyTurns-- > 0) return null;
      return async () => {};
    };
    const run = setup(updater, prepare);
    await run.c.checkForUpdates('manual');
    const done = run.c.downloadUpdate();
    await flushPromises(20);
    expect(run.c.getState().phase).toBe('waiting');
    expect(updater.log.filter((l) => l === 'prepare')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(updater.log.filter((l) => l === 'prepare')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(2000);
    await done;
    expect(run.c.getState().phase).toBe('restart-required');
    void c;
  });

  it('"later" while waiting ends the run at its next turn, releasing the handle', async () => {
    const updater = fakeUpdater();
    const run = setup(updater, async () => null);
    await run.c.checkForUpdates('manual');
    const done = run.c.downloadUpdate();
    await flushPromises(20);
    run.c.deferUpdate();
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(run.c.getState().phase).toBe('idle');
    expect(updater.log).not.toContain('install');
    expect(updater.log.at(-1)).toBe('release');
  });

  it('"later" does nothing while downloading', async () => {
    const updater = fakeUpdater();
    updater.download = async (_h, on) => {
      on({ event: 'Started', data: {} });
      run.c.deferUpdate();
    };
    const run = setup(updater);
    await run.c.checkForUpdates('manual');
    await run.c.downloadUpdate();
    expect(run.c.getState().phase).toBe('restart-required');
  });

  it('a failed preparation ends in error with nothing installed', async () => {
    const updater = fakeUpdater();
    const run = setup(updater, async () => {
      throw UPDATE_SYNC_FAILED;
    });
    await run.c.checkForUpdates('manual');
    await run.c.downloadUpdate();
    expect(run.c.getState()).toEqual({ phase: 'error', version: '1.4.0' });
    expect(updater.log).not.toContain('install');
  });

  it('a failed install cleans up (unlocks) and shows the error', async () => {
    const updater = fakeUpdater();
    updater.installFails = true;
    const run = setup(updater);
    await run.c.checkForUpdates('manual');
    await run.c.downloadUpdate();
    expect(run.c.getState().phase).toBe('error');
    expect(updater.log).toContain('cleanup');
  });

  it('after a successful install the windows stay locked, also when the relaunch fails', async () => {
    const updater = fakeUpdater();
    updater.relaunchFails = true;
    const run = setup(updater);
    await run.c.checkForUpdates('manual');
    await run.c.downloadUpdate();
    expect(run.c.getState()).toEqual({ phase: 'restart-required', version: '1.4.0' });
    expect(updater.log).not.toContain('cleanup');
    // Nothing more can start until the program restarts.
    await run.c.checkForUpdates('manual');
    expect(updater.log.filter((l) => l === 'check')).toHaveLength(1);
  });

  it('every run releases its handle, so another run needs a new check', async () => {
    const updater = fakeUpdater();
    updater.installFails = true;
    const run = setup(updater);
    await run.c.checkForUpdates('manual');
    await run.c.downloadUpdate();
    await run.c.downloadUpdate();
    expect(updater.log.filter((l) => l === 'download')).toHaveLength(1);
  });
});

describe('settings changed in another window', () => {
  it('auto-updates switched on start the download of an automatic offer', async () => {
    const { c, updater } = setup();
    await c.checkForUpdates('auto');
    writeUpdateSettings({ notifications: true, autoUpdate: true });
    c.syncSettings();
    await flushPromises(30);
    expect(updater.log).toContain('install');
  });

  it('notifications switched off withdraw an automatic offer', async () => {
    const { c } = setup();
    await c.checkForUpdates('auto');
    writeUpdateSettings({ notifications: false, autoUpdate: false });
    c.syncSettings();
    expect(c.getState().phase).toBe('idle');
  });
});

// ---- the preparation against the fake bridge ----

class Peers implements SyncChannel {
  answering = new Set<string>();
  private fns = new Set<(e: MessageEvent) => void>();
  closed = false;
  postMessage(m: unknown) {
    const msg = m as { type: string; id: string };
    if (msg.type !== 'UPDATE_PREPARE') return;
    for (const w of this.answering) {
      queueMicrotask(() => {
        for (const f of [...this.fns]) f({ data: { type: 'UPDATE_READY', id: msg.id, window: w } } as MessageEvent);
      });
    }
  }
  addEventListener(_: 'message', f: (e: MessageEvent) => void) {
    this.fns.add(f);
  }
  removeEventListener(_: 'message', f: (e: MessageEvent) => void) {
    this.fns.delete(f);
  }
  close() {
    this.closed = true;
  }
}

describe('prepareForUpdate', () => {
  const bridge = (windows: string[] | 'busy') =>
    installFakeBridge((cmd) => {
      if (cmd === 'try_begin_preparation') {
        if (windows === 'busy') throw 'UPDATE_BUSY';
        return windows;
      }
      return null;
    });

  it('answers nothing while a guarded operation runs', async () => {
    bridge('busy');
    const prepare = makePrepareForUpdate({ openChannel: () => new Peers() });
    expect(await prepare()).toBeNull();
  });

  it('awaits the front-end windows (not the manual), flushes, seals with every label, and unlocks on clean-up', async () => {
    const fake = bridge(['main', 'compare', 'manual']);
    const peers = new Peers();
    peers.answering = new Set(['main', 'compare']);
    setUpdateLock(true);
    const prepare = makePrepareForUpdate({ openChannel: () => peers, newId: () => 'id-1' });
    const cleanup = await prepare();
    expect(cleanup).not.toBeNull();
    expect(fake.calls.map((c) => c.cmd)).toEqual(['try_begin_preparation', 'flush_focus_cache', 'seal_preparation']);
    expect(fake.calls.at(-1)!.args).toEqual({ windows: ['main', 'compare', 'manual'] });
    expect(peers.closed).toBe(true);
    await cleanup!();
    expect(fake.calls.at(-1)!.cmd).toBe('cancel_preparation');
    expect(isUpdateLocked()).toBe(false);
  });

  it('a compare window that does not answer in 5 s cancels the preparation and unlocks', async () => {
    const fake = bridge(['main', 'compare']);
    const peers = new Peers();
    peers.answering = new Set(['main']);
    setUpdateLock(true);
    const result = makePrepareForUpdate({ openChannel: () => peers })().then(() => 'ok', (e) => e);
    await vi.advanceTimersByTimeAsync(5000);
    expect(await result).toBe(UPDATE_SYNC_FAILED);
    expect(fake.calls.map((c) => c.cmd)).toEqual(['try_begin_preparation', 'cancel_preparation']);
    expect(isUpdateLocked()).toBe(false);
    expect(peers.closed).toBe(true);
  });
});
