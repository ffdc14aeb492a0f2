import { beforeEach, describe, expect, it } from 'vitest';
import { mainStore } from '../stores/mainStore';
import { progressStore } from '../stores/progressStore';
import { flushPromises, loadAll, openListing, resetPage } from '../test/factories';
import { installFakeBridge } from '../test/fakeBridge';
import { cancelGrouping, groupingState, runGrouping, setGroupingMode } from './grouping';

const A = '/f/a.jpg', B = '/f/b.jpg';
const ask = (answer: boolean) => ({ ask: async () => answer, modelQuestion: (mb: number) => `${mb}` });

beforeEach(() => {
  resetPage();
  setGroupingMode('standard', null);
  openListing([A, B], loadAll([A, B]));
});

function pending<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe('a grouping run', () => {
  it('cancelled while running asks the job to stop and shows the cancelled message', async () => {
    const answer = pending<string[][] | null>();
    const bridge = installFakeBridge((cmd) =>
      cmd === 'begin_update_job' ? 1 : cmd === 'begin_similar_grouping' ? 9 : cmd === 'group_similar_images' ? answer.promise : null,
    );
    const run = runGrouping(ask(true));
    await flushPromises();
    expect(progressStore.peek().grouping).toBe(true);
    cancelGrouping();
    expect(groupingState.peek().cancelling).toBe(true);
    answer.resolve(null);
    await run;
    expect(bridge.calls.find((c) => c.cmd === 'cancel_similar_grouping')?.args).toEqual({ jobId: 9 });
    expect(groupingState.peek().message?.key).toBe('top.groupCancelled');
    expect(progressStore.peek().grouping).toBe(false);
    expect(bridge.calls.some((c) => c.cmd === 'save_similar_groups')).toBe(false);
    expect(bridge.calls.at(-1)?.cmd).toBe('end_update_job');
  });

  it('discards the result when the folder changed meanwhile, saving nothing', async () => {
    const answer = pending<string[][] | null>();
    const bridge = installFakeBridge((cmd) =>
      cmd === 'begin_update_job' ? 1 : cmd === 'begin_similar_grouping' ? 2 : cmd === 'group_similar_images' ? answer.promise : null,
    );
    const run = runGrouping(ask(true));
    await flushPromises();
    openListing([A, B], loadAll([A, B]), '/other');
    answer.resolve([[A, B]]);
    await run;
    expect(groupingState.peek().message?.key).toBe('top.groupDiscarded');
    expect(bridge.calls.some((c) => c.cmd === 'save_similar_groups')).toBe(false);
    expect(Object.keys(mainStore.peek().similarGroupByPath)).toEqual([]);
  });

  it('the high mode without its model asks once; declining sends no grouping', async () => {
    const bridge = installFakeBridge((cmd) =>
      cmd === 'begin_update_job' ? 1 : cmd === 'get_ai_model_status' ? { downloaded: false, sizeBytes: 88 * 1024 * 1024 } : null,
    );
    const questions: string[] = [];
    setGroupingMode('high', null);
    await runGrouping({ ask: async (q) => (questions.push(q), false), modelQuestion: (mb) => `size ${mb}` });
    expect(questions).toEqual(['size 88']);
    expect(bridge.calls.some((c) => c.cmd === 'begin_similar_grouping' || c.cmd === 'group_similar_images')).toBe(false);
    expect(groupingState.peek().message?.key).toBe('top.groupCancelled');
  });

  it('a model download already running in another window is refused: its text is the error, nothing groups', async () => {
    const bridge = installFakeBridge((cmd) => {
      if (cmd === 'download_ai_model') throw new Error('AIモデルは既にダウンロード中です');
      return cmd === 'begin_update_job' ? 1 : cmd === 'get_ai_model_status' ? { downloaded: false, sizeBytes: 88 * 1024 * 1024 } : null;
    });
    setGroupingMode('high', null);
    await runGrouping(ask(true));
    expect(groupingState.peek().error).toBe('AIモデルは既にダウンロード中です');
    expect(bridge.calls.some((c) => c.cmd === 'begin_similar_grouping' || c.cmd === 'group_similar_images')).toBe(false);
    expect(progressStore.peek().grouping).toBe(false);
    expect(progressStore.peek().modelDownloadPercent).toBeNull();
    expect(bridge.calls.at(-1)?.cmd).toBe('end_update_job');
  });

  it('a refused update job ends the run with its text as the error', async () => {
    installFakeBridge((cmd) => {
      if (cmd === 'begin_update_job') throw new Error('an update is being prepared');
      return null;
    });
    await runGrouping(ask(true));
    expect(groupingState.peek().error).toBe('an update is being prepared');
    expect(progressStore.peek().grouping).toBe(false);
  });
});
