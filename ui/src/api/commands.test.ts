import { beforeEach, describe, expect, it } from 'vitest';
import * as api from './commands';
import { installFakeBridge } from '../test/fakeBridge';

describe('command wrappers', () => {
  let fake: ReturnType<typeof installFakeBridge>;
  let answers: Record<string, unknown>;
  beforeEach(() => {
    answers = {};
    fake = installFakeBridge((cmd) => {
      const a = answers[cmd];
      if (a instanceof Error) throw a.message;
      return a ?? null;
    });
  });

  it('browse_directory fills the defaults and sends ignoring channels without handlers', async () => {
    await api.browseDirectory('/p');
    const [call] = fake.calls;
    expect(call.cmd).toBe('browse_directory');
    expect(Object.keys(call.args)).toEqual([
      'path', 'sortKey', 'sortDirection', 'includeSubfolders', 'onProgress', 'onInitial', 'initialDisplay',
    ]);
    const wire = JSON.parse(call.wire);
    expect(wire).toMatchObject({ path: '/p', sortKey: 'takenAt', sortDirection: 'asc', includeSubfolders: false, initialDisplay: false });
    expect(wire.onProgress).toEqual({ __channel__: expect.any(Number) });
    expect(wire.onInitial).toEqual({ __channel__: expect.any(Number) });
    expect(fake.channels.size).toBe(0);
  });

  it('browse_directory asks for the early listing exactly when given a handler', async () => {
    const seen: unknown[] = [];
    answers.browse_directory = { dir: '/p' };
    await api.browseDirectory('/p', { onInitial: (l) => seen.push(l), sortKey: 'fileName', sortDirection: 'desc' });
    expect(JSON.parse(fake.calls[0].wire)).toMatchObject({ initialDisplay: true, sortKey: 'fileName', sortDirection: 'desc' });
  });

  it.each([
    ['getFocusWarnings', () => api.getFocusWarnings(['/a']), 'get_focus_warnings', { paths: ['/a'], cachedOnly: false }],
    ['createBackup', () => api.createBackup('/f'), 'create_backup', { folder: '/f', includeSubfolders: false }],
    ['decodeRawForDisplay', () => api.decodeRawForDisplay('/a.nef'), 'decode_raw_for_display', { imagePath: '/a.nef', transform: null }],
    ['computeHistogram', () => api.computeHistogram('/a'), 'compute_histogram', { imagePath: '/a', sidecar: null }],
    ['developNikonPreview', () => api.developNikonPreview('/a', {}), 'develop_nikon_preview', { imagePath: '/a', settings: {}, transform: null, fullResolution: false }],
    ['transferImages', () => api.transferImages(['/a'], '/d'), 'transfer_images', { paths: ['/a'], destination: '/d', mode: 'move' }],
    ['getCacheStats', () => api.getCacheStats(), 'get_cache_stats', {}],
    ['endUpdateJob', () => api.endUpdateJob(3), 'end_update_job', { id: 3 }],
  ])('%s sends its keys and defaults', async (_name, run, cmd, args) => {
    await run();
    expect(fake.calls[0].cmd).toBe(cmd);
    expect(JSON.parse(fake.calls[0].wire)).toEqual(args);
  });

  it('a failure reaches the caller as the native text', async () => {
    answers.load_sidecar = new Error('読み込めません');
    await expect(api.loadSidecar('/a')).rejects.toBe('読み込めません');
  });

  describe('withUpdateJob', () => {
    it('ends the job when the work fails and passes the failure on', async () => {
      answers.begin_update_job = 7;
      await expect(api.withUpdateJob(() => Promise.reject('work failed'))).rejects.toBe('work failed');
      expect(fake.calls.map((c) => c.cmd)).toEqual(['begin_update_job', 'end_update_job']);
      expect(fake.calls[1].args).toEqual({ id: 7 });
    });

    it('does not run the work when the begin is refused', async () => {
      answers.begin_update_job = new Error('更新準備中のため操作できません');
      let ran = false;
      await expect(api.withUpdateJob(async () => { ran = true; })).rejects.toBe('更新準備中のため操作できません');
      expect(ran).toBe(false);
      expect(fake.calls.map((c) => c.cmd)).toEqual(['begin_update_job']);
    });

    it('answers the work result', async () => {
      answers.begin_update_job = 1;
      await expect(api.withUpdateJob(async () => 42)).resolves.toBe(42);
    });
  });
});
