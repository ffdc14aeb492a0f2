// Thumbnails of RAW photos made from the developed preview the user has seen,
// so the strip shows the development instead of the camera's rendering. They
// are made by a module worker after a second without input, at most one at a
// time, and kept (at most 32) only in this page's memory.
import { signal } from '@preact/signals';
import type { Develop } from '../api/types';
import { developDefaults, isRawPath, type PhotoMeta } from '../stores/photoMeta';
import { KEYS } from '../settings/storage';
import { readRawEditedThumbnails, writeRawEditedThumbnails } from '../settings/storage';

export const EDITED_KEEP = 32;
export const QUIET_MS = 1000;

interface Entry {
  key: string;
  source: string;
  url: string;
}
interface Job {
  path: string;
  key: string;
  source: string;
}

export type MakeWorker = () => Worker;
export type EditedRawThumbnails = ReturnType<typeof createEditedRawThumbnails>;
const defaultWorker: MakeWorker = () => new Worker(new URL('./rawThumbnail.worker.ts', import.meta.url), { type: 'module' });

export function createEditedRawThumbnails(makeWorker: MakeWorker = defaultWorker, win: Window = window) {
  const table = new Map<string, Entry>();
  let pending: Job | null = null;
  let generation = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let worker: Worker | null = null;
  // The photo the preview shows now, offered whatever the setting: switching
  // the setting on makes its thumbnail without waiting for the next photo.
  let shown: Job | null = null;
  // Bumped on every change, so views reading it re-render.
  const version = signal(0);
  const tell = () => (version.value += 1);

  const enabled = () => {
    try {
      return readRawEditedThumbnails();
    } catch {
      return false;
    }
  };

  function stopRunning() {
    generation += 1;
    if (timer !== null) clearTimeout(timer);
    timer = null;
    worker?.terminate();
    worker = null;
  }

  function dropAll() {
    stopRunning();
    pending = null;
    for (const e of table.values()) URL.revokeObjectURL(e.url);
    table.clear();
  }

  function startQuietTimer() {
    stopRunning();
    if (!pending || !enabled()) return;
    const g = generation;
    timer = setTimeout(() => {
      timer = null;
      if (g !== generation || !pending || !enabled()) return;
      const job = pending;
      try {
        worker = makeWorker();
      } catch {
        pending = null;
        return;
      }
      const w = worker;
      w.onmessage = (e: MessageEvent<Blob | null>) => {
        if (g !== generation) return;
        w.terminate();
        worker = null;
        pending = null;
        if (!(e.data instanceof Blob)) return;
        const old = table.get(job.path);
        if (old) URL.revokeObjectURL(old.url);
        table.delete(job.path);
        table.set(job.path, { key: job.key, source: job.source, url: URL.createObjectURL(e.data) });
        while (table.size > EDITED_KEEP) {
          const [oldest, entry] = table.entries().next().value as [string, Entry];
          table.delete(oldest);
          URL.revokeObjectURL(entry.url);
        }
        tell();
      };
      w.onerror = () => {
        if (g !== generation) return;
        w.terminate();
        worker = null;
        pending = null;
      };
      w.postMessage(job.source);
    }, QUIET_MS);
  }

  // Any input postpones the work: the photographer comes first.
  const onInput = () => {
    if (pending) startQuietTimer();
  };
  for (const t of ['pointerdown', 'pointermove', 'keydown', 'wheel', 'input']) win.addEventListener(t, onInput, true);
  function schedule(job: Job) {
    if (!enabled()) return;
    const e = table.get(job.path);
    if (e && e.key === job.key && e.source === job.source) return;
    pending = job;
    startQuietTimer();
  }

  // The setting now reads `on`: drop everything when off, else make the
  // shown photo's thumbnail unless one is already on its way.
  function settingChanged(on: boolean) {
    if (!on) dropAll();
    else if (shown && !pending) schedule(shown);
    tell();
  }

  win.addEventListener('storage', (e: StorageEvent) => {
    if (e.key !== null && e.key !== KEYS.rawEditedThumbnails) return;
    settingChanged(enabled());
  });

  return {
    version,
    isEnabled: enabled,
    setEnabled(on: boolean) {
      writeRawEditedThumbnails(on);
      settingChanged(on);
    },
    editedThumbnailUrl(path: string, develop: Develop): string | null {
      if (!enabled()) return null;
      const e = table.get(path);
      return e && e.key === JSON.stringify(develop) ? e.url : null;
    },
    scheduleEditedThumbnail(path: string, develop: Develop, source: string) {
      shown = { path, key: JSON.stringify(develop), source };
      schedule(shown);
    },
    // The preview moved to another photo or development: nothing is shown
    // that a thumbnail could be made from until it offers the next one.
    cancelEditedThumbnail() {
      stopRunning();
      pending = null;
      shown = null;
    },
  };
}

export const editedRawThumbnails = createEditedRawThumbnails();

// The preview offers every RAW picture it shows, cropped or straightened
// photos included: the picture is the whole photo and the cell draws the
// crop and the angle over it as over the plain thumbnail.
export function offerShownPicture(
  target: Pick<EditedRawThumbnails, 'scheduleEditedThumbnail'>, path: string, meta: PhotoMeta | undefined, source: string,
) {
  if (isRawPath(path)) target.scheduleEditedThumbnail(path, meta?.develop ?? developDefaults(), source);
}
