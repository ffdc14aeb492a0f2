// The grouping of similar photos for one window: at most one run at a time,
// its job id, cancellation, the model download and the result's checks
// against the folder that changed meanwhile.
import { signal } from '@preact/signals';
import {
  beginSimilarGrouping, beginUpdateJob, cancelAiModelDownload, cancelSimilarGrouping, downloadAiModel, endUpdateJob,
  getAiModelStatus, groupSimilarImages, saveSimilarGroups,
} from '../api/commands';
import { confirm } from '../api/dialogs';
import type { TextKey } from '../i18n/texts';
import { modelForAlgorithm, readSimilaritySettings, type SimilarityMode } from '../settings/similarity';
import { mainStore } from '../stores/mainStore';
import { patchState } from '../stores/patchState';
import { progressStore } from '../stores/progressStore';
import { errorText, groupingOptions, initialConditions, keepListedGroups, type GroupConditions } from './topBarLogic';

export interface GroupingMessage {
  key: TextKey;
  count?: number;
}

export interface GroupingState {
  mode: SimilarityMode;
  conditions: GroupConditions;
  message: GroupingMessage | null;
  error: string | null;
  cancelRequested: boolean;
  cancelling: boolean;
  jobId: number | null;
  downloading: boolean;
}

export const groupingState = signal<GroupingState>({
  mode: 'standard', conditions: initialConditions(), message: null, error: null, cancelRequested: false,
  cancelling: false, jobId: null, downloading: false,
});

const update = (change: Partial<GroupingState>) => patchState(groupingState, change);

interface Snapshot {
  dir: string | null;
  sub: boolean;
  fingerprint: string;
}
const snapshot = (): Snapshot => {
  const s = mainStore.peek();
  return { dir: s.currentDir, sub: s.includeSubfolders, fingerprint: s.browseFingerprint };
};
const sameFolder = (a: Snapshot) => {
  const b = snapshot();
  return a.dir === b.dir && a.sub === b.sub && a.fingerprint === b.fingerprint;
};

export interface GroupingDeps {
  // Asks the user; the native dialog in the window.
  ask: (text: string) => Promise<boolean>;
  // The model question's text with the size in megabytes.
  modelQuestion: (sizeMb: number) => string;
}

export const defaultDeps = (modelQuestion: (sizeMb: number) => string): GroupingDeps => ({
  ask: (text) => confirm(text, { kind: 'info' }),
  modelQuestion,
});

const cancelled = () => update({ message: { key: 'top.groupCancelled' } });

export async function runGrouping(deps: GroupingDeps): Promise<void> {
  const paths = [...mainStore.peek().paths];
  if (paths.length < 2 || progressStore.peek().grouping) return;
  update({ message: null, error: null, cancelRequested: false, cancelling: false });
  progressStore.setGrouping(true);
  const snap = snapshot();
  let updateJob: number | null = null;
  try {
    updateJob = await beginUpdateJob();
    if (snap.dir === null) return;
    const { mode, conditions } = groupingState.peek();
    const entry = readSimilaritySettings()[mode];
    const model = modelForAlgorithm(entry.algorithm);
    if (model !== null && !(await ensureModel(model, deps))) return;
    const jobId = await beginSimilarGrouping();
    update({ jobId });
    if (groupingState.peek().cancelRequested) {
      await cancelSimilarGrouping(jobId).catch((e) => {
        if (groupingState.peek().jobId === jobId) update({ error: errorText(e) });
      });
    }
    const groups = await groupSimilarImages(paths, groupingOptions(entry, conditions), jobId, (n) =>
      progressStore.setGroupingPercent(n),
    );
    if (groupingState.peek().cancelRequested || groups === null) return cancelled();
    if (!sameFolder(snap)) return update({ message: { key: 'top.groupDiscarded' } });
    const kept = keepListedGroups(groups, mainStore.peek().paths);
    await saveSimilarGroups(snap.dir, snap.sub, snap.fingerprint, kept);
    if (!sameFolder(snap)) return;
    mainStore.applySimilarGroups(kept);
    update({ message: kept.length === 0 ? { key: 'top.groupNoMatch' } : { key: 'top.groupMatched', count: kept.length } });
  } catch (e) {
    update({ error: errorText(e) });
  } finally {
    if (updateJob !== null) await endUpdateJob(updateJob).catch((e) => console.error('end_update_job failed:', e));
    update({ jobId: null, cancelling: false });
    progressStore.setGrouping(false);
  }
}

// True when the model is there (already or downloaded now); false after a
// refusal or a cancellation, which leave the cancelled message.
async function ensureModel(model: 'dinov2Small', deps: GroupingDeps): Promise<boolean> {
  const status = await getAiModelStatus(model);
  if (status.downloaded) return true;
  if (!(await deps.ask(deps.modelQuestion(Math.round(status.sizeBytes / 1024 / 1024))))) {
    cancelled();
    return false;
  }
  update({ downloading: true });
  progressStore.setModelDownloadPercent(0);
  try {
    await downloadAiModel(model, (n) => progressStore.setModelDownloadPercent(n));
  } catch (e) {
    if (groupingState.peek().cancelRequested) {
      cancelled();
      return false;
    }
    throw e;
  } finally {
    update({ downloading: false });
    progressStore.setModelDownloadPercent(null);
  }
  if (groupingState.peek().cancelRequested) {
    cancelled();
    return false;
  }
  return true;
}

export function cancelGrouping(): void {
  update({ cancelRequested: true, cancelling: true });
  if (groupingState.peek().downloading) void cancelAiModelDownload().catch(() => {});
  const jobId = groupingState.peek().jobId;
  if (jobId === null) return;
  cancelSimilarGrouping(jobId).catch((e) => {
    if (groupingState.peek().jobId === jobId) update({ error: errorText(e), cancelling: false });
  });
}

// Removes the saved groups too; the main window lists the folder again for its sorted order.
export async function clearGroups(browseAgain: ((dir: string) => Promise<void>) | null): Promise<void> {
  update({ message: null, error: null });
  const snap = snapshot();
  if (snap.dir === null) return mainStore.clearSimilarGroups();
  try {
    await saveSimilarGroups(snap.dir, snap.sub, snap.fingerprint, []);
    if (!sameFolder(snap)) return;
    mainStore.clearSimilarGroups();
    if (browseAgain) await browseAgain(snap.dir);
  } catch (e) {
    update({ error: errorText(e) });
  }
}

export function setGroupingMode(mode: SimilarityMode, browseAgain: ((dir: string) => Promise<void>) | null): void {
  update({ mode, message: null, error: null });
  if (Object.keys(mainStore.peek().similarGroupByPath).length > 0) void clearGroups(browseAgain);
}

export const setConditions = (change: Partial<GroupConditions>) =>
  update({ conditions: { ...groupingState.peek().conditions, ...change } });
