// The main window's preparation for an install: every open window locks its
// input and hands over its unsent marks, every record and the focus scores
// are written, the browse position is kept, and the native guard is sealed.
import { cancelPreparation, flushFocusCache, sealPreparation, tryBeginPreparation } from '../api/commands';
import { setUpdateLock } from '../services/updateLock';
import { saveBrowseSession } from '../services/browseSession';
import { flushRecords } from '../services/recordWriteBack';
import { awaitUpdateReady, openSyncChannel, type SyncChannel } from '../sync/windowSync';
import type { PrepareForUpdate } from './updateController';

export const UPDATE_BUSY = 'UPDATE_BUSY';
const FRONT_END_WINDOWS = new Set(['main', 'contact-sheet', 'compare', 'settings']);

export interface PrepareDeps {
  openChannel?: () => SyncChannel;
  newId?: () => string;
}

export function makePrepareForUpdate(deps: PrepareDeps = {}): PrepareForUpdate {
  const openChannel = deps.openChannel ?? openSyncChannel;
  const newId = deps.newId ?? (() => crypto.randomUUID());
  return async () => {
    let labels: string[];
    try {
      labels = await tryBeginPreparation();
    } catch (e) {
      if (e === UPDATE_BUSY) return null;
      throw e;
    }
    const cleanup = async () => {
      try {
        await cancelPreparation();
      } finally {
        // The native "update-unlock" releases the other windows.
        setUpdateLock(false);
      }
    };
    const channel = openChannel();
    try {
      await awaitUpdateReady(channel, labels.filter((l) => FRONT_END_WINDOWS.has(l)), newId());
      await flushRecords();
      await flushFocusCache();
      saveBrowseSession();
      await sealPreparation(labels);
    } catch (e) {
      await cleanup().catch((err) => console.error('update: cancelling the preparation failed:', err));
      channel.close();
      throw e;
    }
    channel.close();
    return cleanup;
  };
}
