// The main window's update controller: the daily and manual checks, the
// offer, the download with progress, the wait until nothing guarded runs,
// the preparation of every window, the install and the relaunch.
import { readUpdateMemory, readUpdateSettings, writeUpdateMemory } from '../settings/storage';
import type { UpdateHandle, Updater } from './updater';

export type UpdatePhase =
  | 'idle' | 'checking' | 'current' | 'available' | 'error' | 'downloading' | 'waiting' | 'preparing' | 'installing'
  | 'restart-required';

export interface UpdatePhaseState {
  phase: UpdatePhase;
  version?: string;
  manual?: boolean;
  received?: number;
  total?: number | null;
}

export const DAY_MS = 86_400_000;
export const PREPARE_RETRY_MS = 1000;
export const BAD_VERSION = '公開版のバージョンが不正です';
const VERSION_PATTERN = /^\d+\.\d+\.\d+$/;

// A clean-up run after the update run, or null while the native side is busy.
export type PrepareForUpdate = () => Promise<(() => Promise<void>) | null>;

export interface UpdateControllerOptions {
  updater: Updater;
  prepareForUpdate: PrepareForUpdate;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
}

export function isRecent(t: unknown, now: number): boolean {
  return typeof t === 'number' && Number.isFinite(t) && t <= now && now - t < DAY_MS;
}

export function checkVersion(v: string): string {
  if (!VERSION_PATTERN.test(v)) throw BAD_VERSION;
  return v;
}

export interface UpdateController {
  checkForUpdates(kind: 'auto' | 'manual'): Promise<void>;
  downloadUpdate(): Promise<void>;
  deferUpdate(): void;
  syncSettings(): void;
  getState(): UpdatePhaseState;
  subscribe(listener: (s: UpdatePhaseState) => void): () => void;
}

export function createUpdateController(o: UpdateControllerOptions): UpdateController {
  const now = o.now ?? (() => Date.now());
  const sleep = o.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  let state: UpdatePhaseState = { phase: 'idle' };
  let handle: UpdateHandle | null = null;
  let busy = false;
  let deferred = false;
  let lastCheckAuto = false;
  const listeners = new Set<(s: UpdatePhaseState) => void>();

  const set = (next: UpdatePhaseState) => {
    state = next;
    for (const l of [...listeners]) {
      try {
        l(state);
      } catch (e) {
        console.error(e);
      }
    }
  };

  const release = async () => {
    const h = handle;
    handle = null;
    if (h) await o.updater.release(h).catch((e) => console.error('update: releasing the handle failed:', e));
  };

  const quiet = (s: { notifications: boolean; autoUpdate: boolean }) => !s.notifications && !s.autoUpdate;

  async function checkForUpdates(kind: 'auto' | 'manual'): Promise<void> {
    if (busy || state.phase === 'restart-required') return;
    const settings = readUpdateSettings();
    const memory = readUpdateMemory();
    const auto = kind === 'auto';
    if (auto && (quiet(settings) || isRecent(memory.lastCheck, now()))) return;
    busy = true;
    lastCheckAuto = auto;
    if (auto) writeUpdateMemory({ lastCheck: now() });
    else set({ phase: 'checking', manual: true });
    let runDownload = false;
    try {
      await release();
      const found = await o.updater.check();
      if (found) {
        handle = found;
        const version = checkVersion(found.version);
        const s2 = readUpdateSettings();
        const m2 = readUpdateMemory();
        if (auto && (quiet(s2) || (m2.deferredVersion === version && isRecent(m2.deferredAt, now())))) {
          await release();
          set({ phase: 'idle' });
        } else {
          set({ phase: 'available', version, manual: !auto });
          runDownload = auto && s2.autoUpdate;
        }
      } else {
        set(auto ? { phase: 'idle' } : { phase: 'current', manual: true });
      }
    } catch (e) {
      // An automatic check fails silently.
      console.error('update check failed:', e);
      await release();
      set(auto ? { phase: 'idle' } : { phase: 'error', manual: true });
    } finally {
      busy = false;
    }
    if (runDownload) await downloadUpdate();
  }

  async function downloadUpdate(): Promise<void> {
    if (busy || !handle || (state.phase !== 'available' && state.phase !== 'error')) return;
    const h = handle;
    const version = h.version;
    busy = true;
    deferred = false;
    let cleanup: (() => Promise<void>) | null = null;
    let installed = false;
    try {
      let received = 0;
      let total: number | null = null;
      set({ phase: 'downloading', version, received: 0 });
      await o.updater.download(h, (e) => {
        if (e.event === 'Started') total = e.data?.contentLength ?? null;
        else if (e.event === 'Progress') received += e.data?.chunkLength ?? 0;
        set({ phase: 'downloading', version, received, total });
      });
      set({ phase: 'waiting', version });
      while (!deferred) {
        cleanup = await o.prepareForUpdate();
        if (cleanup) break;
        await sleep(PREPARE_RETRY_MS);
      }
      // "Later" ends the wait; a preparation that succeeded meanwhile is
      // given back below.
      if (deferred) return;
      set({ phase: 'preparing', version });
      set({ phase: 'installing', version });
      await o.updater.install(h);
      installed = true;
      set({ phase: 'restart-required', version });
      await o.updater.relaunch();
    } catch (e) {
      console.error('update run failed:', e);
      set({ phase: installed ? 'restart-required' : 'error', version });
    } finally {
      // Once installed, the windows stay locked and the preparation stays
      // sealed until the program restarts: an edit begun now would be cut
      // off by the relaunch, or lost to the new version's first start.
      if (cleanup && !installed) await cleanup().catch((e) => console.error('update clean-up failed:', e));
      await release();
      busy = false;
    }
  }

  function deferUpdate(): void {
    if (['preparing', 'installing', 'downloading', 'restart-required'].includes(state.phase)) return;
    if (state.version) writeUpdateMemory({ deferredVersion: state.version, deferredAt: now() });
    deferred = true;
    if (!busy) void release();
    set({ phase: 'idle' });
  }

  function syncSettings(): void {
    const s = readUpdateSettings();
    if (state.phase === 'available' && lastCheckAuto) {
      if (s.autoUpdate) void downloadUpdate();
      else if (!s.notifications) {
        void release();
        set({ phase: 'idle' });
      }
    } else if (state.phase === 'idle') {
      void checkForUpdates('auto');
    }
  }

  return {
    checkForUpdates,
    downloadUpdate,
    deferUpdate,
    syncSettings,
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
