// Keeps the main, compare and contact-sheet windows in step over the
// broadcast channel. The main window is the authority: it owns the listing,
// the scans and the record files; the others ask it for the state and send
// it their mark, index, check and group changes. Development and geometry
// travel too, so that every window shows photos as edited and an edit made
// in another window (a turn in the contact sheet's bar) reaches the files.
// Echoes are suppressed by per-window memories of what was last received or
// sent. Only the main window writes records: another window's flush, the
// settling of a photo it overwrote and a backup restore are the main
// window's work, asked for over the channel.
import { batch, effect } from '@preact/signals';
import { errorText } from '../api/bridge';
import { currentWindow } from '../api/windows';
import { notePhotoRewritten } from '../stores/photoVersions';
import { isUpdateLocked, setUpdateLock } from '../services/updateLock';
import { mainStore, type MainState } from '../stores/mainStore';
import type { PhotoMeta } from '../stores/photoMeta';
import { progressStore, type ProgressState } from '../stores/progressStore';
import { browseTo } from '../services/folderBrowser';
import { readOneRecord } from '../services/recordLoader';
import { delegateFlushes, flushRecords, trackMarkPatch } from '../services/recordWriteBack';
import {
  FLUSH_LIMIT_MS, flushFailedText, SYNC_CHANNEL, UPDATE_READY_LIMIT_MS, UPDATE_SYNC_FAILED, checkedJson, editKey,
  groupLists, markKey, parseMessage, type SyncMessage, type WindowKind,
} from './messages';

export interface SyncChannel {
  postMessage(message: unknown): void;
  addEventListener(type: 'message', fn: (e: MessageEvent) => void): void;
  removeEventListener(type: 'message', fn: (e: MessageEvent) => void): void;
  close(): void;
}

export const openSyncChannel = (): SyncChannel => new BroadcastChannel(SYNC_CHANNEL);

type MarkPatch = Extract<SyncMessage, { type: 'SET_META_PATCH' }>;
type EditPatch = Extract<SyncMessage, { type: 'SET_EDIT_PATCH' }>;
type Edits = Pick<PhotoMeta, 'develop' | 'transform'>;

// What the contact sheet's bar asks of the main window instead of doing it
// itself; there while a secondary window's synchronisation runs.
export interface MainWindowRequests {
  // After an overwrite in place made here: the main window resets the photo's
  // development and geometry and drops their undo steps, as for its own.
  settleOverwritten(path: string): void;
  openBackupDialog(): void;
}
let requests: MainWindowRequests | null = null;
export const mainWindowRequests = (): MainWindowRequests | null => requests;

let flushCount = 0;
const PAGE_ID = Math.random().toString(36).slice(2);

// Starts the synchronisation of this window; answers its stop.
// What the main window does for requests that open its views: given by the
// page that composes the window (the views lie above this layer).
export interface SyncViews {
  // Opens the backup dialog; answers null when it cannot open.
  openBackupDialog?: () => unknown;
}

export function windowSync(kind: WindowKind, channel: SyncChannel = openSyncChannel(), views: SyncViews = {}): () => void {
  const isMain = kind === 'main';
  let ready = isMain;
  let indexMemory: number | null = null;
  let checkedMemory: string | null = null;
  let groupMemory: string | null = null;
  let sortMemory: string | null = null;
  let runningMemory: boolean | null = null;
  let warningsMemory: { dir: string; fingerprint: string; warnings: Readonly<Record<string, unknown>> } | null = null;
  const markMemory = new Map<string, string>();
  // Per photo, the development and geometry last received, sent or first
  // seen: in the compare and contact-sheet windows they outlast a record read
  // there later, or a mark change undone there, since the main window holds
  // the newest edits.
  const editMemory = new Map<string, Edits>();
  const patchChains = new Map<string, Promise<void>>();
  const flushWaits = new Map<string, { done: (error: string | null) => void }>();
  let closed = false;

  const post = (m: SyncMessage) => {
    if (!closed) channel.postMessage(m);
  };

  // ---- sending ----

  const browseMessage = (s: MainState): SyncMessage => ({
    type: 'SET_BROWSE', dir: s.currentDir!, parentDir: s.parentDir, subdirs: s.subdirs, paths: s.paths,
    sortKey: s.sortKey, sortDirection: s.sortDirection, includeSubfolders: s.includeSubfolders,
    fingerprint: s.browseFingerprint, currentIndex: s.currentIndex, checkedPaths: [...s.checkedPaths],
    groups: groupLists(s),
  });

  const sendBrowse = (s: MainState) => {
    const m = browseMessage(s);
    indexMemory = s.currentIndex;
    checkedMemory = checkedJson(s.checkedPaths);
    groupMemory = JSON.stringify(groupLists(s));
    post(m);
  };

  const sendFocusWarnings = (s: MainState, forceReplace: boolean) => {
    if (s.currentDir === null) return;
    const now = s.focusWarningByPath;
    const mem = warningsMemory;
    const replace = forceReplace || !mem || mem.dir !== s.currentDir || mem.fingerprint !== s.browseFingerprint ||
      Object.keys(mem.warnings).some((p) => !(p in now));
    let warnings: Record<string, unknown> = { ...now };
    if (!replace) {
      warnings = {};
      for (const [p, v] of Object.entries(now)) {
        if (JSON.stringify(mem!.warnings[p]) !== JSON.stringify(v)) warnings[p] = v;
      }
      if (Object.keys(warnings).length === 0) return;
    }
    warningsMemory = { dir: s.currentDir, fingerprint: s.browseFingerprint, warnings: now };
    post({ type: 'SET_FOCUS_WARNINGS', dir: s.currentDir, fingerprint: s.browseFingerprint, warnings, replace });
  };

  const focusMessage = (p: ProgressState): SyncMessage => ({ type: 'SET_FOCUS_PROGRESS', running: p.focusRequested, progress: p.focus });

  // Marks that changed here and were not sent yet; each is sent once.
  const sendMarks = (meta: Readonly<Record<string, PhotoMeta>>, onlyRemembered: boolean) => {
    for (const [path, record] of Object.entries(meta)) {
      const key = markKey(record);
      const known = markMemory.get(path);
      if (onlyRemembered && known === undefined) continue;
      if (known !== undefined && known !== key && ready) {
        post({ type: 'SET_META_PATCH', path, rating: record.rating, label: record.label, selectionStatus: record.selectionStatus });
      }
      markMemory.set(path, key);
    }
  };

  const editMessage = (path: string, m: Edits): SyncMessage =>
    ({ type: 'SET_EDIT_PATCH', path, develop: m.develop, transform: m.transform });

  const marksDiffer = (a: PhotoMeta, b: PhotoMeta) => markKey(a) !== markKey(b);

  // Sends each local change of development or geometry. A record seen for the
  // first time was read from disk and is not a change. Outside the main
  // window, a record read later, or a mark change undone or redone (which
  // restores the whole record as it was), gets the remembered edits back
  // instead: those are the main window's newest.
  const syncEdits = (meta: Readonly<Record<string, PhotoMeta>>, prior: Readonly<Record<string, PhotoMeta>> | null) => {
    const restore: Record<string, PhotoMeta> = {};
    for (const [path, record] of Object.entries(meta)) {
      const before = prior?.[path];
      if (before === record) continue;
      const known = editMemory.get(path);
      if (known === undefined) {
        editMemory.set(path, { develop: record.develop, transform: record.transform });
        continue;
      }
      if (editKey(known) === editKey(record)) continue;
      if (!isMain && (before === undefined || marksDiffer(before, record) || !ready)) {
        restore[path] = { ...record, ...known };
        continue;
      }
      editMemory.set(path, { develop: record.develop, transform: record.transform });
      post(editMessage(path, record));
    }
    if (Object.keys(restore).length > 0) mainStore.replaceLoadedMeta(restore);
  };

  let last: MainState | null = null;
  let lastProgress: ProgressState | null = null;
  const stopStore = effect(() => {
    const s = mainStore.state.value;
    const p = progressStore.state.value;
    const prev = last;
    const prevP = lastProgress;
    last = s;
    lastProgress = p;
    if (isMain && s.currentDir !== null) {
      const browseChanged = !prev || prev.currentDir !== s.currentDir || prev.parentDir !== s.parentDir ||
        prev.subdirs !== s.subdirs || prev.paths !== s.paths || prev.sortKey !== s.sortKey ||
        prev.sortDirection !== s.sortDirection || prev.includeSubfolders !== s.includeSubfolders ||
        prev.browseFingerprint !== s.browseFingerprint;
      if (browseChanged) sendBrowse(s);
    }
    if (ready) {
      if (s.currentIndex !== indexMemory && (s.currentDir !== null || !isMain)) {
        indexMemory = s.currentIndex;
        post({ type: 'SET_CURRENT_INDEX', index: s.currentIndex });
      }
      const checked = checkedJson(s.checkedPaths);
      if (checked !== checkedMemory) {
        checkedMemory = checked;
        post({ type: 'SET_CHECKED_PATHS', paths: [...s.checkedPaths] });
      }
      if (s.currentDir !== null) {
        const groups = groupLists(s);
        const json = JSON.stringify(groups);
        if (json !== groupMemory) {
          groupMemory = json;
          post({ type: 'SET_SIMILAR_GROUPS', dir: s.currentDir, fingerprint: s.browseFingerprint, groups });
        }
      }
      if (kind === 'contact-sheet') {
        const sort = `${s.sortKey}:${s.sortDirection}`;
        if (sortMemory !== null && sort !== sortMemory) {
          sortMemory = sort;
          post({ type: 'SET_SORT', sortKey: s.sortKey, sortDirection: s.sortDirection });
        }
        if (s.currentDir !== null && runningMemory !== null && p.focusRequested !== runningMemory) {
          runningMemory = p.focusRequested;
          post({ type: 'REQUEST_FOCUS_EVALUATION', running: p.focusRequested, dir: s.currentDir, fingerprint: s.browseFingerprint });
        }
      }
    }
    if (!prev || prev.metaByPath !== s.metaByPath) sendMarks(s.metaByPath, false);
    if (isMain) {
      if (!prevP || prevP.scan !== p.scan || prevP.error !== p.error) post({ type: 'SET_SCAN_PROGRESS', scan: p.scan, error: p.error });
      if (!prevP || prevP.focusRequested !== p.focusRequested || prevP.focus !== p.focus) post(focusMessage(p));
      if (s.currentDir !== null && (!prev || prev.focusWarningByPath !== s.focusWarningByPath ||
        prev.currentDir !== s.currentDir || prev.browseFingerprint !== s.browseFingerprint)) {
        sendFocusWarnings(s, false);
      }
    }
    // Last: it may put the remembered edits back, which runs this again.
    if (!prev || prev.metaByPath !== s.metaByPath) syncEdits(s.metaByPath, prev?.metaByPath ?? null);
  });

  // ---- receiving ----

  const sameFolder = (dir: string, fingerprint: string) => {
    const s = mainStore.peek();
    return s.currentDir === dir && s.browseFingerprint === fingerprint;
  };

  const withMarks = (record: PhotoMeta, m: MarkPatch): PhotoMeta | null =>
    record.rating === m.rating && record.label === m.label && record.selectionStatus === m.selectionStatus
      ? null : { ...record, rating: m.rating, label: m.label, selectionStatus: m.selectionStatus };

  // A patch for a photo whose record is not held yet is laid on the record
  // read from disk, never on the defaults: the main window writes what it
  // holds, and the others show the photo with its development and geometry
  // (a default record would also keep their record loading from reading the
  // real one). Patches of one photo apply in the order received; in the main
  // window a flush waits for them.
  const applyPatch = (path: string, remember: () => void, change: (held: PhotoMeta) => PhotoMeta | null) => {
    const prior = patchChains.get(path) ?? Promise.resolve();
    const run = prior.then(async () => {
      if (mainStore.peek().metaByPath[path] === undefined) {
        let record: PhotoMeta;
        try {
          record = await readOneRecord(path);
        } catch (e) {
          console.error('sync: the record of a changed photo could not be read:', path, e);
          return;
        }
        if (closed) return;
        if (mainStore.peek().metaByPath[path] === undefined) {
          // What is on disk is not a local change: it must not travel.
          markMemory.set(path, markKey(record));
          if (isMain || !editMemory.has(path)) editMemory.set(path, { develop: record.develop, transform: record.transform });
          mainStore.hydrateMeta(path, record);
        }
      }
      remember();
      const held = mainStore.peek().metaByPath[path];
      if (!held) return;
      const next = change(held);
      if (next) mainStore.applyBatchMeta({ [path]: next });
    });
    const settled = run.catch((e) => console.error('sync: a received change failed:', e));
    patchChains.set(path, settled);
    void settled.then(() => {
      if (patchChains.get(path) === settled) patchChains.delete(path);
    });
    if (isMain) trackMarkPatch(run, path);
  };

  const applyMarks = (m: MarkPatch) =>
    applyPatch(m.path, () => markMemory.set(m.path, markKey(m)), (held) => withMarks(held, m));

  // The main window takes another window's edit as its own (an undo step, and
  // written). The others only show it: no undo step, and a photo whose record
  // is not held yet gets it once the record is read.
  const applyEdits = (m: EditPatch) => {
    const edits: Edits = { develop: m.develop, transform: m.transform };
    if (isMain) {
      applyPatch(m.path, () => editMemory.set(m.path, edits), (held) =>
        editKey(held) === editKey(edits) ? null : { ...held, ...edits });
      return;
    }
    editMemory.set(m.path, edits);
    const held = mainStore.peek().metaByPath[m.path];
    if (held && editKey(held) !== editKey(edits)) mainStore.replaceLoadedMeta({ [m.path]: { ...held, ...edits } });
  };

  // Runs after every change of the photo received so far (main window).
  const afterPatches = (path: string, fn: () => void) => applyPatch(path, fn, () => null);

  const answerFlush = (id: string, paths: string[] | null) => {
    flushRecords(paths ?? undefined).then(
      () => post({ type: 'FLUSH_DONE', id, error: null }),
      (e) => post({ type: 'FLUSH_DONE', id, error: errorText(e) }),
    );
  };

  // Not while an update is being prepared: the window's input is locked.
  const openBackupHere = () => {
    if (isUpdateLocked() || !views.openBackupDialog || views.openBackupDialog() === null) return;
    const w = currentWindow();
    void w.show().then(() => w.setFocus()).catch(() => {});
  };

  // A secondary window's flush: the changes it sent before are on their way,
  // and the main window writes them (and its own) before it answers.
  const flushInMain = (paths?: Iterable<string>): Promise<void> =>
    new Promise((resolve, reject) => {
      const id = `${PAGE_ID}-${++flushCount}`;
      const timer = setTimeout(() => finish(flushFailedText()), FLUSH_LIMIT_MS);
      const finish = (error: string | null) => {
        clearTimeout(timer);
        flushWaits.delete(id);
        if (error === null) resolve();
        else reject(error);
      };
      flushWaits.set(id, { done: finish });
      post({ type: 'REQUEST_FLUSH', id, paths: paths ? [...paths] : null });
    });

  const answerUpdatePrepare = (id: string) => {
    setUpdateLock(true);
    sendMarks(mainStore.peek().metaByPath, true);
    post({ type: 'UPDATE_READY', id, window: kind });
  };

  const answerRequestState = () => {
    const s = mainStore.peek();
    const p = progressStore.peek();
    post({ type: 'SET_SCAN_PROGRESS', scan: p.scan, error: p.error });
    post(focusMessage(p));
    if (s.currentDir === null) return;
    sendBrowse(s);
    post({ type: 'SET_CURRENT_INDEX', index: s.currentIndex });
    post({ type: 'SET_CHECKED_PATHS', paths: [...s.checkedPaths] });
    sendFocusWarnings(s, true);
    // Edits made here may not be on disk yet when the asking window reads
    // its records.
    for (const [path, record] of Object.entries(s.metaByPath)) {
      const read = s.baseMetaByPath[path];
      if (read && record !== read && editKey(record) !== editKey(read)) post(editMessage(path, record));
    }
  };

  const receive = (m: SyncMessage) => {
    switch (m.type) {
      case 'REQUEST_STATE':
        if (isMain) answerRequestState();
        return;
      case 'SET_BROWSE': {
        if (isMain) return;
        batch(() => {
          sortMemory = `${m.sortKey}:${m.sortDirection}`;
          mainStore.setSort(m.sortKey, m.sortDirection);
          mainStore.setIncludeSubfolders(m.includeSubfolders);
          const listing = { dir: m.dir, parent: m.parentDir, subdirs: m.subdirs, paths: m.paths, fingerprint: m.fingerprint };
          if (mainStore.peek().currentDir === m.dir) mainStore.refreshBrowse(listing);
          else mainStore.setBrowse(listing);
          mainStore.applySimilarGroups(m.groups);
          groupMemory = JSON.stringify(groupLists(mainStore.peek()));
          mainStore.setCurrentIndex(m.currentIndex);
          mainStore.replaceCheckedRange(m.checkedPaths);
          const s = mainStore.peek();
          indexMemory = s.currentIndex;
          checkedMemory = checkedJson(s.checkedPaths);
          if (runningMemory === null) runningMemory = progressStore.peek().focusRequested;
          ready = true;
        });
        return;
      }
      case 'SET_CURRENT_INDEX':
        indexMemory = m.index;
        mainStore.setCurrentIndex(m.index);
        return;
      case 'SET_CHECKED_PATHS':
        checkedMemory = checkedJson(m.paths);
        mainStore.replaceCheckedRange(m.paths);
        checkedMemory = checkedJson(mainStore.peek().checkedPaths);
        return;
      case 'SET_SIMILAR_GROUPS': {
        if (!sameFolder(m.dir, m.fingerprint)) return;
        groupMemory = JSON.stringify(m.groups);
        mainStore.applySimilarGroups(m.groups);
        groupMemory = JSON.stringify(groupLists(mainStore.peek()));
        if (isMain && m.groups.length === 0) {
          const s = mainStore.peek();
          void browseTo(m.dir, s.sortKey, s.sortDirection, s.includeSubfolders).catch((e) => console.error('sync: reopening failed:', e));
        }
        return;
      }
      case 'SET_SORT': {
        const s = mainStore.peek();
        if (!isMain || s.currentDir === null) return;
        mainStore.setSort(m.sortKey, m.sortDirection);
        void browseTo(s.currentDir, m.sortKey, m.sortDirection, s.includeSubfolders).catch((e) => console.error('sync: resorting failed:', e));
        return;
      }
      case 'SET_META_PATCH':
        applyMarks(m);
        return;
      case 'SET_EDIT_PATCH':
        applyEdits(m);
        return;
      case 'SET_SCAN_PROGRESS':
        if (!isMain) progressStore.syncScan(m.scan, m.error);
        return;
      case 'SET_FOCUS_PROGRESS':
        if (isMain) return;
        runningMemory = m.running;
        progressStore.syncFocus(m.running, m.progress);
        return;
      case 'SET_FOCUS_WARNINGS':
        if (isMain || !sameFolder(m.dir, m.fingerprint)) return;
        if (m.replace) mainStore.setFocusWarnings(m.warnings);
        else mainStore.mergeFocusWarnings(m.warnings);
        return;
      case 'REQUEST_FOCUS_EVALUATION': {
        if (!isMain) return;
        if (sameFolder(m.dir, m.fingerprint)) {
          if (m.running && mainStore.peek().paths.length > 0) progressStore.startFocusEvaluation();
          else progressStore.stopFocusEvaluation();
        }
        post(focusMessage(progressStore.peek()));
        return;
      }
      case 'UPDATE_PREPARE':
        answerUpdatePrepare(m.id);
        return;
      case 'UPDATE_READY':
        return;
      case 'REQUEST_FLUSH':
        if (isMain) answerFlush(m.id, m.paths);
        return;
      case 'FLUSH_DONE':
        flushWaits.get(m.id)?.done(m.error);
        return;
      case 'SETTLE_OVERWRITTEN':
        if (isMain) {
          afterPatches(m.path, () => mainStore.settleOverwritten(m.path));
          // The file itself changed: the main window's preview and thumbnail
          // must be fetched again.
          notePhotoRewritten(m.path);
        }
        return;
      case 'OPEN_BACKUP_DIALOG':
        if (isMain) openBackupHere();
        return;
    }
  };

  const onMessage = (e: MessageEvent) => {
    const m = parseMessage(e.data);
    if (m) receive(m);
  };
  channel.addEventListener('message', onMessage);
  let stopDelegating = () => {};
  let ownRequests: MainWindowRequests | null = null;
  if (!isMain) {
    stopDelegating = delegateFlushes(flushInMain);
    ownRequests = {
      settleOverwritten: (path) => post({ type: 'SETTLE_OVERWRITTEN', path }),
      openBackupDialog: () => post({ type: 'OPEN_BACKUP_DIALOG' }),
    };
    requests = ownRequests;
    post({ type: 'REQUEST_STATE' });
  }

  return () => {
    closed = true;
    stopDelegating();
    if (requests === ownRequests) requests = null;
    for (const wait of [...flushWaits.values()]) wait.done(flushFailedText());
    stopStore();
    channel.removeEventListener('message', onMessage);
    channel.close();
  };
}

// Asks every expected window to lock itself and hand over its unsent marks;
// succeeds once each has confirmed, fails after the limit. An unknown label
// in an answer changes nothing.
export function awaitUpdateReady(
  channel: SyncChannel, labels: readonly string[], id: string, limit = UPDATE_READY_LIMIT_MS,
): Promise<void> {
  return new Promise((resolve, reject) => {
    const expected = new Set(labels);
    let timer: ReturnType<typeof setTimeout> | null = null;
    const onMessage = (e: MessageEvent) => {
      const m = parseMessage(e.data);
      if (!m || m.type !== 'UPDATE_READY' || m.id !== id || m.window === '') return;
      expected.delete(m.window);
      if (expected.size === 0) finish(true);
    };
    const finish = (ok: boolean) => {
      channel.removeEventListener('message', onMessage);
      if (timer !== null) clearTimeout(timer);
      if (ok) resolve();
      else reject(UPDATE_SYNC_FAILED);
    };
    channel.addEventListener('message', onMessage);
    channel.postMessage({ type: 'UPDATE_PREPARE', id });
    if (expected.size === 0) {
      finish(true);
      return;
    }
    timer = setTimeout(() => finish(false), limit);
  });
}
