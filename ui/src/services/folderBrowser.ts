// Opening a folder: a native scan with progress, an early listing while
// capture dates are read, then the listing with its saved similar groups.
// A newer browse of the window supersedes an older one.
import { effect } from '@preact/signals';
import { browseDirectory, errorText, loadSimilarGroups, pickDirectory } from '../api';
import type { DirectoryListing, SortDirection, SortKey } from '../api/types';
import { currentPathOf, mainStore } from '../stores/mainStore';
import { progressStore } from '../stores/progressStore';

// Whether the user chose another photo since the watch began: the early
// listing's first photo is only the scan's first, not the order's.
function watchForMoves(): { moved: () => boolean; stop: () => void } {
  let start: string | null | undefined;
  let moved = false;
  const stop = effect(() => {
    const path = currentPathOf(mainStore.state.value);
    if (start === undefined) start = path;
    else if (path !== start) moved = true;
  });
  return { moved: () => moved, stop };
}

function applyListing(l: DirectoryListing): void {
  const listing = { dir: l.dir, parent: l.parent, subdirs: l.subdirs, paths: l.images, fingerprint: l.fingerprint };
  if (mainStore.peek().currentDir === l.dir) mainStore.refreshBrowse(listing);
  else mainStore.setBrowse(listing);
}

export async function browseTo(
  dir: string,
  sortKey: SortKey = mainStore.peek().sortKey,
  sortDirection: SortDirection = mainStore.peek().sortDirection,
  includeSubfolders: boolean = mainStore.peek().includeSubfolders,
): Promise<void> {
  const id = progressStore.beginScan(dir);
  const current = () => {
    const s = mainStore.peek();
    return (
      progressStore.peek().scan?.id === id && s.includeSubfolders === includeSubfolders && s.sortKey === sortKey &&
      s.sortDirection === sortDirection
    );
  };
  const early = sortKey === 'takenAt' && mainStore.peek().currentDir !== dir;
  // set by the early listing's handler
  const shown = { watch: null as ReturnType<typeof watchForMoves> | null };
  try {
    const listing = await browseDirectory(dir, {
      sortKey, sortDirection, includeSubfolders,
      onProgress: (p) => progressStore.updateScan(id, p),
      onInitial: early
        ? (l) => {
            if (!current()) return;
            applyListing(l);
            shown.watch ??= watchForMoves();
            progressStore.markScanDisplayReady(id);
          }
        : undefined,
    });
    if (!current()) return;
    let groups: string[][] = [];
    try {
      groups = (await loadSimilarGroups(listing.dir, includeSubfolders, listing.fingerprint)) ?? [];
    } catch (e) {
      console.error('類似グループの復元に失敗しました:', errorText(e));
    }
    if (!current()) return;
    applyListing(listing);
    mainStore.applySimilarGroups(groups);
    // The early listing came in the scan's order; unless the user has chosen
    // a photo since, the folder opens on the first photo of its real order.
    if (shown.watch && !shown.watch.moved()) mainStore.setCurrentIndex(0);
  } catch (e) {
    progressStore.finishScan(id, errorText(e));
  } finally {
    shown.watch?.stop();
    if (progressStore.peek().scan?.id === id) progressStore.finishScan(id);
  }
}

export async function pickAndBrowse(): Promise<void> {
  const folder = await pickDirectory();
  if (folder) await browseTo(folder);
}

// For the views: the running scan and the last scan's failure.
export const folderBrowser = {
  browseTo,
  pickAndBrowse,
  get loading(): boolean {
    return progressStore.state.value.scan !== null;
  },
  get error(): string | null {
    return progressStore.state.value.error;
  },
};
