// Polls the open folder every 5 seconds for changes made by other programs.
import { effect } from '@preact/signals';
import { refreshDirectory } from '../api';
import { mainStore } from '../stores/mainStore';
import { progressStore } from '../stores/progressStore';

export const POLL_INTERVAL_MS = 5000;

export function startRefreshPoll(): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  let waiting = false;
  let alive = true;

  const poll = async () => {
    const s = mainStore.peek();
    const p = progressStore.peek();
    if (waiting || p.scan !== null || !s.browseFingerprint || !s.currentDir) return;
    const asked = { ...s };
    const sequence = p.sequence;
    waiting = true;
    try {
      const listing = await refreshDirectory(
        asked.currentDir!, asked.sortKey, asked.sortDirection, asked.includeSubfolders, asked.browseFingerprint,
      );
      const now = mainStore.peek();
      if (
        !listing || !alive || progressStore.peek().sequence !== sequence || now.currentDir !== asked.currentDir ||
        now.browseFingerprint !== asked.browseFingerprint || now.sortKey !== asked.sortKey ||
        now.sortDirection !== asked.sortDirection || now.includeSubfolders !== asked.includeSubfolders
      ) {
        return;
      }
      mainStore.refreshBrowse({
        dir: listing.dir, parent: listing.parent, subdirs: listing.subdirs, paths: listing.images,
        fingerprint: listing.fingerprint,
      });
    } catch {
      // the next poll tries again
    } finally {
      waiting = false;
    }
  };

  // Restarted whenever the folder, the sort or the subfolder switch change.
  let key = '';
  const stop = effect(() => {
    const s = mainStore.state.value;
    const next = JSON.stringify([s.currentDir, s.sortKey, s.sortDirection, s.includeSubfolders]);
    if (next === key) return;
    key = next;
    if (timer) clearInterval(timer);
    timer = s.currentDir ? setInterval(() => void poll(), POLL_INTERVAL_MS) : null;
  });
  return () => {
    alive = false;
    stop();
    if (timer) clearInterval(timer);
  };
}
