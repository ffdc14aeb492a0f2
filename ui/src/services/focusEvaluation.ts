// Focus warnings: the cached ones for every listed photo, and on request an
// evaluation of the rest in batches of 8, the current photo first.
import { effect } from '@preact/signals';
import { errorText, flushFocusCache, getFocusWarnings } from '../api';
import { currentPathOf, mainStore } from '../stores/mainStore';
import { progressStore } from '../stores/progressStore';

export const FOCUS_BATCH = 8;
export const FOCUS_PAUSE_MS = 5;

let chain: Promise<unknown> = Promise.resolve();
function throughChain<T>(fn: () => Promise<T>): Promise<T> {
  const run = chain.then(fn, fn);
  chain = run.catch(() => {});
  return run;
}

interface FocusRun {
  cancelled: boolean;
  requested: boolean;
  flushed: boolean;
}

function flushOnce(run: FocusRun): void {
  if (run.flushed) return;
  run.flushed = true;
  void throughChain(() => flushFocusCache()).catch((e) =>
    console.error('ピント評価キャッシュの保存に失敗しました:', errorText(e)),
  );
}

async function focusRun(run: FocusRun, paths: readonly string[]): Promise<void> {
  const total = paths.length;
  const remaining = new Set(paths);
  const report = () => progressStore.setFocusProgress({ completed: total - remaining.size, total });
  if (run.requested) report();
  try {
    const cached = await throughChain(() => getFocusWarnings([...paths], true));
    if (run.cancelled) return;
    mainStore.setFocusWarnings(cached);
    for (const p of Object.keys(cached)) remaining.delete(p);
    if (run.requested) report();
  } catch {
    if (run.cancelled) return;
  }
  if (!run.requested) return;
  while (remaining.size > 0) {
    const current = currentPathOf(mainStore.peek());
    const batch: string[] = [];
    if (current !== null && remaining.has(current)) batch.push(current);
    for (const p of remaining) {
      if (batch.length >= FOCUS_BATCH) break;
      if (p !== current) batch.push(p);
    }
    try {
      const answer = await throughChain(() => getFocusWarnings(batch, false));
      if (run.cancelled) return;
      mainStore.mergeFocusWarnings(answer);
    } catch {
      if (run.cancelled) return;
    }
    for (const p of batch) remaining.delete(p);
    report();
    await new Promise((r) => setTimeout(r, FOCUS_PAUSE_MS));
    if (run.cancelled) return;
  }
  flushOnce(run);
  progressStore.stopFocusEvaluation();
}

export function startFocusEvaluation(): () => void {
  let run: FocusRun | null = null;
  let last: unknown[] = [];
  const cancel = () => {
    if (!run) return;
    run.cancelled = true;
    progressStore.setFocusProgress(null);
    if (run.requested) flushOnce(run);
    run = null;
  };
  const stop = effect(() => {
    const paths = mainStore.state.value.paths;
    const p = progressStore.state.value;
    const now = [paths, p.scan !== null, p.focusRequested];
    if (now.every((v, i) => Object.is(v, last[i]))) return;
    last = now;
    cancel();
    if (p.scan !== null || paths.length === 0) return;
    const mine: FocusRun = { cancelled: false, requested: p.focusRequested, flushed: false };
    run = mine;
    void focusRun(mine, paths);
  });
  return () => {
    stop();
    cancel();
  };
}
