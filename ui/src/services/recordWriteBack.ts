// Writes each changed record to disk 400 ms after its last change, one write
// of a path at a time. A record equal to the defaults removes the file.
// Only records that were read from disk (or known to be absent) are written,
// so an edit never replaces a record it did not see.
import { effect, signal } from '@preact/signals';
import { deleteSidecar, errorText, loadSidecar, message, saveSidecar } from '../api';
import { currentLanguage } from '../i18n/translate';
import { mainStore } from '../stores/mainStore';
import { isDefaultMeta, metaJson, normalizeSidecar, toSidecar, type PhotoMeta } from '../stores/photoMeta';
import { isConfirmed, markConfirmed } from './recordState';

export const WRITE_DELAY_MS = 400;
export const RETRY_DELAY_MS = 2000;

export async function writeRecord(path: string, record: PhotoMeta): Promise<void> {
  if (isDefaultMeta(record)) await deleteSidecar(path);
  else await saveSidecar(path, toSidecar(record));
}

// Writes that keep failing, by path, for the views to show.
export const recordWriteFailures = signal<Readonly<Record<string, string>>>({});

interface Memo {
  lastJson?: string;
  lastBase?: PhotoMeta;
  lastRecord?: PhotoMeta;
  pending?: { record: PhotoMeta; timer: ReturnType<typeof setTimeout> | null };
  inFlight?: Promise<WriteOutcome>;
  busy: number;
  failures: number;
  // Moves on with every change scheduled and every write begun or ended: a
  // read that began under another generation may hold what the disk had
  // before the edit.
  generation: number;
}
type WriteOutcome = { ok: true } | { ok: false; error: string };

const memos = new Map<string, Memo>();
// Patches of another window's marks, by the photo they change.
const markPatches = new Map<Promise<unknown>, string>();
let reported = new Set<string>();

const memo = (path: string): Memo => {
  let m = memos.get(path);
  if (!m) memos.set(path, (m = { failures: 0, busy: 0, generation: 0 }));
  return m;
};

// The cross-window marks that must be laid on a record before a flush.
export function trackMarkPatch(p: Promise<unknown>, path: string): void {
  markPatches.set(p, path);
  void p.finally(() => markPatches.delete(p)).catch(() => {});
}

const isGone = (error: string) => error.startsWith('image not found');

function setFailure(path: string, error: string | null): void {
  const now = recordWriteFailures.peek();
  if (error === null) {
    if (!(path in now)) return;
    const next = { ...now };
    delete next[path];
    recordWriteFailures.value = next;
  } else if (now[path] !== error) {
    recordWriteFailures.value = { ...now, [path]: error };
  }
}

// The notes of this module, in the window's language.
const NOTES = {
  ja: {
    saveFailed: (name: string, error: string) => `${name} の編集内容を保存できませんでした:\n${error}`,
    recordKept: 'ディスク上の記録を以前は読めなかったため、その記録を残し、この編集は取り消しました',
  },
  en: {
    saveFailed: (name: string, error: string) => `Could not save the edits of ${name}:\n${error}`,
    recordKept: 'the record on disk could not be read before; it was kept and the edit dropped',
  },
} as const;

// A failure that outlived its retry is shown once, not left in the console.
function reportPersistentFailure(path: string, error: string): void {
  setFailure(path, error);
  if (reported.has(path)) return;
  reported.add(path);
  const name = path.slice(path.lastIndexOf('/') + 1);
  message(NOTES[currentLanguage()].saveFailed(name, error), { kind: 'error' }).catch(
    () => console.error('save_sidecar failed', path, error),
  );
}

// A record shown from a batch read whose null may have hidden an unreadable
// file: read it alone first, and write only when the disk holds what the
// edit started from.
// Answers false when the disk holds another record: the edit is then
// dropped, the record on disk shown instead, and the user told.
async function confirmBeforeWrite(path: string, base: PhotoMeta | undefined): Promise<boolean> {
  if (isConfirmed(path)) return true;
  const onDisk = normalizeSidecar(await loadSidecar(path));
  if (base && metaJson(onDisk) !== metaJson(base)) {
    mainStore.replaceLoadedMeta({ [path]: onDisk });
    markConfirmed(path);
    reportPersistentFailure(path, NOTES[currentLanguage()].recordKept);
    return false;
  }
  markConfirmed(path);
  return true;
}

// quiet: the caller names the failures itself (the close), so neither the
// console nor a message box gets them.
function startWrite(path: string, record: PhotoMeta, log: boolean, quiet = false): Promise<WriteOutcome> {
  const m = memo(path);
  const base = m.lastBase;
  const previous = m.inFlight ?? Promise.resolve<WriteOutcome>({ ok: true });
  m.busy += 1;
  m.generation += 1;
  const run = previous.then(async (): Promise<WriteOutcome> => {
    try {
      if (!(await confirmBeforeWrite(path, base))) return { ok: true };
      await writeRecord(path, record);
      m.failures = 0;
      reported.delete(path);
      setFailure(path, null);
      return { ok: true };
    } catch (e) {
      const error = errorText(e);
      if (log) console.error('save_sidecar failed', path, error);
      // The photo is gone: nothing can ever be written for it.
      if (isGone(error)) {
        setFailure(path, null);
        return { ok: true };
      }
      m.failures += 1;
      if (!m.pending && m.lastRecord === record) {
        const timer = m.failures === 1 ? setTimeout(() => retry(path), RETRY_DELAY_MS) : null;
        m.pending = { record, timer };
      }
      if (m.failures >= 2 && !quiet) reportPersistentFailure(path, error);
      return { ok: false, error };
    }
  });
  m.inFlight = run;
  void run.then(() => {
    m.busy -= 1;
    m.generation += 1;
  });
  return run;
}

function retry(path: string): void {
  const m = memos.get(path);
  if (!m?.pending) return;
  const { record } = m.pending;
  m.pending = undefined;
  void startWrite(path, record, true);
}

function schedule(path: string, record: PhotoMeta): void {
  const m = memo(path);
  m.generation += 1;
  if (m.pending?.timer) clearTimeout(m.pending.timer);
  const timer = setTimeout(() => {
    if (m.pending?.timer !== timer) return;
    m.pending = undefined;
    void startWrite(path, record, true);
  }, WRITE_DELAY_MS);
  m.pending = { record, timer };
}

// Looks at every record after each change of the store.
function observe(): void {
  const s = mainStore.state.value;
  for (const [path, record] of Object.entries(s.metaByPath)) {
    const base = s.baseMetaByPath[path];
    const m = memos.get(path);
    if (m && m.lastRecord === record && m.lastBase === base) continue;
    // Never write what was not read.
    if (!base) continue;
    const mm = m ?? memo(path);
    mm.lastRecord = record;
    if (base !== mm.lastBase) {
      mm.lastBase = base;
      mm.lastJson = metaJson(base);
    }
    const json = metaJson(record);
    if (json === mm.lastJson) continue;
    mm.lastJson = json;
    schedule(path, record);
  }
}

let stopEffect: (() => void) | null = null;

// Starts the write-back of the main window; answers its stop function.
export function startRecordWriteBack(): () => void {
  stopEffect?.();
  stopEffect = effect(observe);
  return () => {
    stopEffect?.();
    stopEffect = null;
  };
}

// A window that does not write records (the contact sheet: its edits travel
// to the main window) hands every flush to the window that writes them.
type Flusher = (paths?: Iterable<string>) => Promise<void>;
let flushElsewhere: Flusher | null = null;

// Answers the function that stops handing flushes over.
export function delegateFlushes(flusher: Flusher): () => void {
  flushElsewhere = flusher;
  return () => {
    if (flushElsewhere === flusher) flushElsewhere = null;
  };
}

// Makes every record that differs from what was written pending (without a
// timer), so the next step writes it at once.
function collectPending(inScope: (p: string) => boolean): void {
  const s = mainStore.peek();
  for (const [path, record] of Object.entries(s.metaByPath)) {
    if (!inScope(path)) continue;
    const base = s.baseMetaByPath[path];
    if (!base) continue;
    const m = memos.get(path);
    const json = metaJson(record);
    if (!m?.lastRecord && json === metaJson(base)) continue;
    if (m && json === m.lastJson) continue;
    const mm = m ?? memo(path);
    if (mm.lastBase !== base) mm.lastBase = base;
    mm.lastRecord = record;
    mm.lastJson = json;
    if (mm.pending?.timer) clearTimeout(mm.pending.timer);
    mm.pending = { record, timer: null };
    mm.generation += 1;
  }
}

// Starts every pending write now; answers each path's last write.
function writePendingNow(inScope: (p: string) => boolean, quiet: boolean): Map<string, Promise<WriteOutcome>> {
  collectPending(inScope);
  const waits = new Map<string, Promise<WriteOutcome>>();
  for (const [path, m] of memos) {
    if (!inScope(path)) continue;
    if (m.pending) {
      if (m.pending.timer) clearTimeout(m.pending.timer);
      const { record } = m.pending;
      m.pending = undefined;
      waits.set(path, startWrite(path, record, false, quiet));
    } else if (m.inFlight) {
      waits.set(path, m.inFlight);
    }
  }
  return waits;
}

// Writes every pending record now and waits for every write in flight; with
// paths, only those (a caller waits for its own photos, not for a file on a
// card that refuses every write). Fails with the first failure met.
export async function flushRecords(paths?: Iterable<string>): Promise<void> {
  if (flushElsewhere) return flushElsewhere(paths);
  await Promise.allSettled([...markPatches.keys()]);
  const scope = paths ? new Set(paths) : null;
  const outcomes = await Promise.all(writePendingNow((p) => !scope || scope.has(p), false).values());
  const failed = outcomes.find((o): o is { ok: false; error: string } => !o.ok);
  if (failed) throw failed.error;
}

// A photo whose edits are not on disk when the window closes: the write's
// failure, or null when the time ran out first.
export interface Unsaved {
  path: string;
  error: string | null;
}

// Before the window closes: every pending record is written at once (the
// patches of other windows are not waited for first: one slow record read
// must not use up the time), then the patches, and the records they change.
// Answers the photos not saved within the limit, failures first.
export async function flushBeforeClose(limitMs: number): Promise<Unsaved[]> {
  const all = () => true;
  const failures = new Map<string, string>();
  const watch = (waits: Map<string, Promise<WriteOutcome>>) =>
    Promise.all([...waits].map(async ([path, w]) => {
      const o = await w;
      if (o.ok) failures.delete(path);
      else failures.set(path, o.error);
    }));
  const run = (async () => {
    await watch(writePendingNow(all, true));
    await Promise.allSettled([...markPatches.keys()]);
    await watch(writePendingNow(all, true));
  })();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((resolve) => (timer = setTimeout(resolve, limitMs)));
  await Promise.race([run, limit]);
  clearTimeout(timer);
  const unsaved: Unsaved[] = [...failures].map(([path, error]) => ({ path, error }));
  const late = new Set<string>(markPatches.values());
  for (const [path, m] of memos) if (m.pending || m.busy > 0) late.add(path);
  for (const path of late) if (!failures.has(path)) unsaved.push({ path, error: null });
  return unsaved;
}

// Where the edits of each path stand; a read whose paths' generations moved
// on while it ran may answer what the disk held before an edit.
export const editGeneration = (path: string): number => memos.get(path)?.generation ?? 0;

// True while an edit of the path waits for its write or is being written.
export function hasWriteInProgress(path: string): boolean {
  const m = memos.get(path);
  return !!m && (!!m.pending || m.busy > 0);
}

export function resetWriteBackForTests(): void {
  stopEffect?.();
  stopEffect = null;
  for (const m of memos.values()) if (m.pending?.timer) clearTimeout(m.pending.timer);
  memos.clear();
  markPatches.clear();
  flushElsewhere = null;
  reported = new Set();
  recordWriteFailures.value = {};
}
