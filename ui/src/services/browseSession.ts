// The open folder, its sort and the current photo, kept across restarts.
// Written only when one of those changes: a folder that cannot be opened at
// start (a card not yet mounted) stays stored for the next start.
import { effect } from '@preact/signals';
import { currentPathOf, mainStore, type MainState } from '../stores/mainStore';
import { readBrowseSession, writeBrowseSession } from '../settings/storage';
import { browseTo } from './folderBrowser';

let restoring = false;

// With no folder open yet (the stored one could not be opened), the stored
// folder and photo are kept: only a folder opened replaces them.
export function saveBrowseSession(): void {
  const s = mainStore.peek();
  const place = s.currentDir !== null
    ? { currentDir: s.currentDir, currentPath: currentPathOf(s) }
    : (({ currentDir, currentPath }) => ({ currentDir, currentPath }))(readBrowseSession());
  writeBrowseSession({ ...place, includeSubfolders: s.includeSubfolders, sortKey: s.sortKey, sortDirection: s.sortDirection });
}

// Reopens the stored folder once, when none is open; answers when done. A
// restore that opens nothing (the folder is missing) writes nothing.
export async function restoreBrowseSession(): Promise<void> {
  const session = readBrowseSession();
  if (!session.currentDir || mainStore.peek().currentDir !== null) return;
  restoring = true;
  try {
    await browseTo(session.currentDir, session.sortKey, session.sortDirection, session.includeSubfolders);
    const s = mainStore.peek();
    if (s.currentDir === session.currentDir && session.currentPath) {
      const index = s.paths.indexOf(session.currentPath);
      if (index >= 0) mainStore.setCurrentIndex(index);
    }
  } finally {
    restoring = false;
  }
  if (mainStore.peek().currentDir !== null) saveBrowseSession();
}

const sessionFields = (s: MainState): unknown[] =>
  [s.currentDir, s.includeSubfolders, s.sortKey, s.sortDirection, s.currentIndex, s.paths];

// Writes the session whenever what it holds changes (not while restoring):
// compared with the store as it was when the saver started, so other changes
// of the store (language, panes) never write it.
export function startBrowseSessionSaver(): () => void {
  let last = sessionFields(mainStore.peek());
  return effect(() => {
    const now = sessionFields(mainStore.state.value);
    if (restoring || now.every((v, i) => Object.is(v, last[i]))) return;
    last = now;
    saveBrowseSession();
  });
}
