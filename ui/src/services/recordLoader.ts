// Reads the records of the listed photos into the store: the current photo at
// once, then the rest in batches of 64, one batch call of the page at a time.
// A read that fails stores nothing (a default stored in its place would be
// written over the real record by the next edit); it is tried again later.
import { effect } from '@preact/signals';
import { errorText, loadSidecar, loadSidecars } from '../api';
import type { Sidecar } from '../api/types';
import { currentPathOf, mainStore, type MainState } from '../stores/mainStore';
import { metaJson, normalizeSidecar, type PhotoMeta } from '../stores/photoMeta';
import { progressStore, scanHidesListing } from '../stores/progressStore';
import { isConfirmed, markConfirmed, markUnconfirmed } from './recordState';

export const BATCH_SIZE = 64;
export const RETRY_DELAYS_MS = [1000, 3000, 10000];

// The page-wide chain: every load_sidecars call waits for the one before.
let chain: Promise<unknown> = Promise.resolve();
export function throughLoadChain<T>(fn: () => Promise<T>): Promise<T> {
  const run = chain.then(fn, fn);
  chain = run.catch(() => {});
  return run;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const yieldToLoop = () => new Promise((r) => setTimeout(r, 0));

// Reads one record; a single read tells "no record" (null) from a failure.
export async function readOneRecord(path: string): Promise<PhotoMeta> {
  return normalizeSidecar(await loadSidecar(path));
}

// Takes a record read alone. A photo without one gets it; a photo shown from
// a batch null (maybe an unreadable file) is confirmed by it, and when the
// two differ and no edit touched the photo yet, the record read replaces the
// defaults shown.
export function takeSingleRead(path: string, record: PhotoMeta): void {
  const s = mainStore.peek();
  const held = s.metaByPath[path];
  if (!held) {
    mainStore.hydrateMeta(path, record);
    if (mainStore.peek().metaByPath[path] === record) markConfirmed(path);
    return;
  }
  if (isConfirmed(path)) return;
  if (metaJson(held) === metaJson(record)) {
    markConfirmed(path);
  } else if (held === s.baseMetaByPath[path]) {
    mainStore.replaceLoadedMeta({ [path]: record });
    markConfirmed(path);
  }
}

// Stores a batch answer; a null entry shows the defaults but stays unconfirmed.
export function storeBatch(batch: readonly string[], answer: Record<string, Sidecar | null>): void {
  const records: Record<string, PhotoMeta> = {};
  for (const p of batch) {
    const a = answer[p] ?? null;
    if (a === null) markUnconfirmed(p);
    else markConfirmed(p);
    records[p] = normalizeSidecar(a);
  }
  mainStore.hydrateMetaBatch(records);
}

interface Run {
  cancelled: boolean;
}

async function loadRest(run: Run, paths: readonly string[]): Promise<void> {
  const isLoaded = (p: string) => mainStore.peek().metaByPath[p] !== undefined;
  let remaining = new Set(paths.filter((p) => !isLoaded(p)));
  const total = remaining.size;
  if (total === 0) return;
  progressStore.setMetadataProgress({ completed: 0, total });
  try {
    for (let attempt = 0; ; attempt++) {
      const failed: string[] = [];
      for (;;) {
        const s = mainStore.peek();
        const current = currentPathOf(s);
        const batch: string[] = [];
        if (current !== null && remaining.has(current) && !isLoaded(current)) batch.push(current);
        for (const p of remaining) {
          if (batch.length >= BATCH_SIZE) break;
          if (isLoaded(p)) remaining.delete(p);
          else if (p !== current) batch.push(p);
        }
        if (batch.length === 0) break;
        let answer: Record<string, Sidecar | null> | null = null;
        await throughLoadChain(async () => {
          if (run.cancelled) return;
          try {
            answer = await loadSidecars(batch);
          } catch (e) {
            console.error('load_sidecars failed', errorText(e));
          }
        });
        if (run.cancelled) return;
        if (answer) storeBatch(batch, answer);
        else failed.push(...batch);
        for (const p of batch) remaining.delete(p);
        progressStore.setMetadataProgress({ completed: total - remaining.size - failed.length, total });
        await yieldToLoop();
        if (run.cancelled) return;
      }
      if (failed.length === 0 || attempt >= RETRY_DELAYS_MS.length) return;
      await sleep(RETRY_DELAYS_MS[attempt]);
      if (run.cancelled) return;
      remaining = new Set(failed);
    }
  } finally {
    if (!run.cancelled) progressStore.setMetadataProgress(null);
  }
}

// Starts the loader for this page; answers its stop function.
export function startRecordLoader(): () => void {
  let run: Run | null = null;
  let lastPaths: readonly string[] | null = null;
  let lastHidden = true;
  let lastCurrent: string | null = null;

  const stopListing = effect(() => {
    const s: MainState = mainStore.state.value;
    const hidden = scanHidesListing(progressStore.state.value);
    if (s.paths === lastPaths && hidden === lastHidden) return;
    lastPaths = s.paths;
    lastHidden = hidden;
    if (run) {
      run.cancelled = true;
      progressStore.setMetadataProgress(null);
    }
    run = null;
    if (hidden) return;
    const mine: Run = { cancelled: false };
    run = mine;
    void loadRest(mine, s.paths);
  });

  const stopCurrent = effect(() => {
    const s = mainStore.state.value;
    const hidden = scanHidesListing(progressStore.state.value);
    const path = currentPathOf(s);
    if (path === lastCurrent && !hidden) return;
    if (hidden) {
      lastCurrent = null;
      return;
    }
    lastCurrent = path;
    if (path === null || s.metaByPath[path] !== undefined) return;
    const paths = s.paths;
    readOneRecord(path).then(
      (record) => {
        const now = mainStore.peek();
        if (now.paths !== paths || currentPathOf(now) !== path) return;
        takeSingleRead(path, record);
      },
      (e) => console.error('load_sidecar failed', path, errorText(e)),
    );
  });

  return () => {
    stopListing();
    stopCurrent();
    if (run) {
      run.cancelled = true;
      progressStore.setMetadataProgress(null);
    }
    run = null;
  };
}

// Loads the records of photos that have none yet, four at a time, before an
// edit acts on them. Answers false when a read failed or the listing changed.
export async function ensureRecordsLoaded(paths: readonly string[]): Promise<boolean> {
  const listing = mainStore.peek().paths;
  const missing = paths.filter((p) => mainStore.peek().metaByPath[p] === undefined);
  for (let i = 0; i < missing.length; i += 4) {
    const batch = missing.slice(i, i + 4);
    const records = await Promise.all(batch.map((p) => readOneRecord(p)));
    if (mainStore.peek().paths !== listing) return false;
    batch.forEach((p, k) => takeSingleRead(p, records[k]));
  }
  return paths.every((p) => mainStore.peek().metaByPath[p] !== undefined);
}
