// Records changed on disk by another program: every 5 seconds the current
// photo and one batch of the others (in turn) are read again, and a record
// that differs from the one held is taken, unless an edit of that photo is
// still on its way to disk or was made or written while the read ran (the
// answer may then hold what the disk had before the edit). Photos whose reads failed so far are read too. The listing's fingerprint does not cover the
// record files, so the folder poll alone would never see such a change.
import { loadSidecars } from '../api';
import { currentPathOf, mainStore } from '../stores/mainStore';
import { metaJson, normalizeSidecar, type PhotoMeta } from '../stores/photoMeta';
import { progressStore } from '../stores/progressStore';
import { BATCH_SIZE, storeBatch, throughLoadChain } from './recordLoader';
import { markConfirmed } from './recordState';
import { editGeneration, hasWriteInProgress } from './recordWriteBack';

export const RECORD_REFRESH_MS = 5000;

export function startRecordRefresh(): () => void {
  let cursor = 0;
  let busy = false;
  const tick = async () => {
    const s = mainStore.peek();
    if (busy || progressStore.peek().scan !== null || s.paths.length === 0) return;
    const current = currentPathOf(s);
    const others = s.paths.filter((p) => p !== current);
    if (cursor >= others.length) cursor = 0;
    const batch = [...(current ? [current] : []), ...others.slice(cursor, cursor + BATCH_SIZE - 1)];
    cursor += BATCH_SIZE - 1;
    const paths = s.paths;
    busy = true;
    try {
      let before = new Map<string, number>();
      const answer = await throughLoadChain(() => {
        before = new Map(batch.map((p) => [p, editGeneration(p)]));
        return loadSidecars(batch);
      });
      const now = mainStore.peek();
      if (now.paths !== paths) return;
      // Photos whose earlier reads all failed get their record now.
      storeBatch(batch.filter((p) => !now.metaByPath[p]), answer);
      const changed: Record<string, PhotoMeta> = {};
      for (const p of batch) {
        const held = now.metaByPath[p];
        const stored = answer[p];
        // A null may hide an unreadable file: only a record read counts.
        if (!held || stored === null || stored === undefined || hasWriteInProgress(p)) continue;
        if (editGeneration(p) !== before.get(p)) continue;
        const record = normalizeSidecar(stored);
        if (metaJson(record) !== metaJson(held)) changed[p] = record;
        markConfirmed(p);
      }
      if (Object.keys(changed).length > 0) mainStore.replaceLoadedMeta(changed);
    } catch {
      // tried again at the next tick
    } finally {
      busy = false;
    }
  };
  const timer = setInterval(() => void tick(), RECORD_REFRESH_MS);
  return () => clearInterval(timer);
}
