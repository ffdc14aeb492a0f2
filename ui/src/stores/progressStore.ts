// The long tasks of a window that the status bar shows: the folder scan,
// record loading, focus evaluation, grouping and the model download.
import { signal } from '@preact/signals';
import type { ScanProgress } from '../api/types';
import { patchState } from './patchState';

export interface ScanState {
  id: number;
  dir: string;
  stage: string;
  completed: number;
  total: number | null;
  displayReady: boolean;
}

export interface Counted {
  completed: number;
  total: number;
}

export interface ProgressState {
  sequence: number;
  scan: ScanState | null;
  error: string | null;
  metadata: Counted | null;
  focus: Counted | null;
  focusRequested: boolean;
  grouping: boolean;
  groupingPercent: number;
  modelDownloadPercent: number | null;
}

export const initialProgressState = (): ProgressState => ({
  sequence: 0, scan: null, error: null, metadata: null, focus: null, focusRequested: false, grouping: false,
  groupingPercent: 0, modelDownloadPercent: null,
});

const state = signal<ProgressState>(initialProgressState());

const update = (change: Partial<ProgressState>) => patchState(state, change);

const sameCounted = (a: Counted | null, b: Counted | null) =>
  a === b || (!!a && !!b && a.completed === b.completed && a.total === b.total);

export const progressStore = {
  state,
  get value(): ProgressState {
    return state.value;
  },
  peek: (): ProgressState => state.peek(),
  reset(): void {
    state.value = initialProgressState();
  },

  // A new scan stops a focus evaluation.
  beginScan(dir: string): number {
    const id = state.peek().sequence + 1;
    update({
      sequence: id,
      scan: { id, dir, stage: 'scan', completed: 0, total: null, displayReady: false },
      error: null, focusRequested: false, focus: null,
    });
    return id;
  },
  updateScan(id: number, progress: Partial<ScanProgress>): void {
    const scan = state.peek().scan;
    if (scan?.id === id) update({ scan: { ...scan, ...progress } as ScanState });
  },
  markScanDisplayReady(id: number): void {
    const scan = state.peek().scan;
    if (scan?.id === id && !scan.displayReady) update({ scan: { ...scan, displayReady: true } });
  },
  finishScan(id: number, error: string | null = null): void {
    if (state.peek().scan?.id === id) update({ scan: null, error });
  },
  setMetadataProgress(p: Counted | null): void {
    if (!sameCounted(p, state.peek().metadata)) update({ metadata: p });
  },
  setFocusProgress(p: Counted | null): void {
    if (!sameCounted(p, state.peek().focus)) update({ focus: p });
  },
  startFocusEvaluation(): void {
    if (state.peek().scan === null) update({ focusRequested: true });
  },
  stopFocusEvaluation(): void {
    update({ focusRequested: false, focus: null });
  },
  setGrouping(on: boolean): void {
    update({ grouping: on, groupingPercent: 0 });
  },
  setGroupingPercent(n: number): void {
    if (state.peek().grouping) update({ groupingPercent: n });
  },
  setModelDownloadPercent(n: number | null): void {
    update({ modelDownloadPercent: n });
  },
  syncScan(scan: ScanState | null, error: string | null): void {
    update({ scan, error });
  },
  syncFocus(running: boolean, progress: Counted | null): void {
    update({ focusRequested: running, focus: progress });
  },
};

// A scan whose listing has not been shown yet: records wait for it.
export function scanHidesListing(s: ProgressState): boolean {
  return s.scan !== null && !s.scan.displayReady;
}
