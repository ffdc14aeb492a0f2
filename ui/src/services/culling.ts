// Culling edits (rating, label, pick mark) on one photo or on every checked
// photo at once, one after another, as one undo step each.
import { errorText, message } from '../api';
import { mainStore, type MainState } from '../stores/mainStore';
import { defaultPhotoMeta, type Label, type PhotoMeta, type SelectionStatus } from '../stores/photoMeta';
import { ensureRecordsLoaded } from './recordLoader';

export interface CullingPatch {
  rating?: number;
  label?: Label;
  selectionStatus?: SelectionStatus;
}

export function cullingTargets(s: Pick<MainState, 'paths' | 'checkedPaths'>, path: string): string[] {
  if (!s.paths.includes(path)) return [];
  if (s.checkedPaths.size > 1 && s.checkedPaths.has(path)) return s.paths.filter((p) => s.checkedPaths.has(p));
  return [path];
}

let editChain: Promise<unknown> = Promise.resolve();

async function reportEditFailure(e: unknown): Promise<void> {
  const text = errorText(e);
  try {
    await message(text, { kind: 'error' });
  } catch {
    console.error('metadata edit failed', text);
  }
}

// Answers the number of targets, or 0 when nothing was applied; never rejects.
export function applyCullingPatch(path: string, patch: CullingPatch, targets?: readonly string[]): Promise<number> {
  const snap = mainStore.peek();
  const list = targets ?? cullingTargets(snap, path);
  const valid = () => {
    const s = mainStore.peek();
    return (
      s.paths === snap.paths && s.currentDir === snap.currentDir && s.browseFingerprint === snap.browseFingerprint &&
      list.every((p) => s.paths.includes(p))
    );
  };
  const run = editChain.then(async () => {
    if (list.length === 0 || !valid()) return 0;
    try {
      // A photo whose record is not loaded yet is read first, so its other
      // marks and its development are kept.
      const ok = await ensureRecordsLoaded(list);
      if (!ok || !valid()) return 0;
      const s = mainStore.peek();
      const changed: Record<string, PhotoMeta> = {};
      for (const p of list) {
        const before = s.metaByPath[p] ?? defaultPhotoMeta();
        const after = { ...before, ...patch };
        if (after.rating !== before.rating || after.label !== before.label || after.selectionStatus !== before.selectionStatus) {
          changed[p] = after;
        }
      }
      if (Object.keys(changed).length > 0) mainStore.applyBatchMeta(changed);
      return list.length;
    } catch (e) {
      await reportEditFailure(e);
      return 0;
    }
  });
  editChain = run.catch(() => {});
  return run;
}

export const applyRating = (path: string, rating: number) => applyCullingPatch(path, { rating });
export const applyLabel = (path: string, label: Label) => applyCullingPatch(path, { label });
export const applySelectionStatus = (path: string, selectionStatus: SelectionStatus) =>
  applyCullingPatch(path, { selectionStatus });

// Develop and geometry edits from keys and panels on a photo whose record is
// not loaded yet wait for it (the store refuses edits on unread records).
export async function withLoadedRecords(paths: readonly string[], action: () => void): Promise<boolean> {
  try {
    if (!(await ensureRecordsLoaded(paths))) return false;
  } catch (e) {
    await reportEditFailure(e);
    return false;
  }
  action();
  return true;
}
