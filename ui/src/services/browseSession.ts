// The open folder, its sort and the current photo, kept across restarts.
import { effect } from '@preact/signals';
import { currentPathOf, mainStore } from '../stores/mainStore';
import { readBrowseSession, writeBrowseSession } from '../settings/storage';
import { browseTo } from './folderBrowser';

let restoring = false;

export function saveBrowseSession(): void {
  const s = mainStore.peek();
  writeBrowseSession({
    currentDir: s.currentDir, currentPath: currentPathOf(s), includeSubfolders: s.includeSubfolders,
    sortKey: s.sortKey, sortDirection: s.sortDirection,
  });
}

// Reopens the stored folder once, when none is open; answers when done.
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
  saveBrowseSession();
}

// Writes the session whenever what it holds changes (not while restoring).
export function startBrowseSessionSaver(): () => void {
  let last: unknown[] = [];
  return effect(() => {
    const s = mainStore.state.value;
    const now = [s.currentDir, s.includeSubfolders, s.sortKey, s.sortDirection, s.currentIndex, s.paths];
    if (restoring || now.every((v, i) => Object.is(v, last[i]))) return;
    last = now;
    saveBrowseSession();
  });
}
