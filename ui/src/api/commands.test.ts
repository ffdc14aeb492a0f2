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

  // Every command the front-end calls, with its argument keys in the order
  // the client writes them and the defaults it fills in when the caller
  // leaves a value out. CH stands for a channel, which travels as its id.
  const CH = { __channel__: expect.any(Number) };
  const sidecar = { version: 2, rating: 3, label: null };
  const develop = { exposure: 0, contrast: 0, highlights: 0, shadows: 0, saturation: 0, highlightProtection: 0, toneProfile: 'standard' };
  const transform = { rotation: 0, orientationRotation: 90, fillRotation: false, crop: null };
  const items = [{ imagePath: '/a.nef', data: sidecar }];
  const ROWS: [wrapper: string, run: () => Promise<unknown>, cmd: string, args: Record<string, unknown>][] = [
    ['pickDirectory', () => api.pickDirectory(), 'pick_directory', {}],
    ['findDroppedDirectory', () => api.findDroppedDirectory(['/a', '/b']), 'find_dropped_directory', { paths: ['/a', '/b'] }],
    ['browseDirectory', () => api.browseDirectory('/p'), 'browse_directory',
      { path: '/p', sortKey: 'takenAt', sortDirection: 'asc', includeSubfolders: false, onProgress: CH, onInitial: CH, initialDisplay: false }],
    ['refreshDirectory', () => api.refreshDirectory('/p', 'fileName', 'desc', true, 'f1'), 'refresh_directory',
      { path: '/p', sortKey: 'fileName', sortDirection: 'desc', includeSubfolders: true, fingerprint: 'f1' }],
    ['listSubdirectories', () => api.listSubdirectories('/p'), 'list_subdirectories', { path: '/p' }],
    ['revealDirectory', () => api.revealDirectory('/p'), 'reveal_directory', { path: '/p' }],
    ['revealFile', () => api.revealFile('/p/a.jpg'), 'reveal_file', { path: '/p/a.jpg' }],
    ['renameDirectory', () => api.renameDirectory('/p', 'q'), 'rename_directory', { path: '/p', name: 'q' }],
    ['trashDirectory', () => api.trashDirectory('/p'), 'trash_directory', { path: '/p' }],
    ['checkFileExists', () => api.checkFileExists('/p/a.jpg'), 'check_file_exists', { path: '/p/a.jpg' }],
    ['transferImages', () => api.transferImages(['/a'], '/d'), 'transfer_images', { paths: ['/a'], destination: '/d', mode: 'move' }],
    ['trashImages', () => api.trashImages(['/a']), 'trash_images', { paths: ['/a'] }],
    ['loadSidecar', () => api.loadSidecar('/a'), 'load_sidecar', { imagePath: '/a' }],
    ['loadSidecars', () => api.loadSidecars(['/a', '/b']), 'load_sidecars', { paths: ['/a', '/b'] }],
    ['saveSidecar', () => api.saveSidecar('/a', sidecar), 'save_sidecar', { imagePath: '/a', data: sidecar }],
    ['deleteSidecar', () => api.deleteSidecar('/a'), 'delete_sidecar', { imagePath: '/a' }],
    ['previewBackup', () => api.previewBackup('/f', true), 'preview_backup', { folder: '/f', includeSubfolders: true }],
    ['createBackup', () => api.createBackup('/f'), 'create_backup', { folder: '/f', includeSubfolders: false }],
    ['listBackups', () => api.listBackups('/f'), 'list_backups', { folder: '/f' }],
    ['restoreBackup', () => api.restoreBackup('/f', '/f/tarvilo.backup_1'), 'restore_backup', { folder: '/f', backupPath: '/f/tarvilo.backup_1' }],
    ['deleteBackup', () => api.deleteBackup('/f/tarvilo.backup_1'), 'delete_backup', { backupPath: '/f/tarvilo.backup_1' }],
    ['getThumbnail', () => api.getThumbnail('/a', false), 'get_thumbnail', { imagePath: '/a', regenerate: false }],
    ['decodeRawForDisplay', () => api.decodeRawForDisplay('/a.nef'), 'decode_raw_for_display', { imagePath: '/a.nef', transform: null }],
    ['getCacheStats', () => api.getCacheStats(), 'get_cache_stats', {}],
    ['setCacheConfig', () => api.setCacheConfig(2048, 30), 'set_cache_config', { maxSizeMb: 2048, maxAgeDays: 30 }],
    ['clearCache', () => api.clearCache(), 'clear_cache', {}],
    ['getCacheLocation', () => api.getCacheLocation(), 'get_cache_location', {}],
    ['setCacheLocation', () => api.setCacheLocation('/c'), 'set_cache_location', { directory: '/c' }],
    ['readExif', () => api.readExif('/a'), 'read_exif', { imagePath: '/a' }],
    ['readExifIndex', () => api.readExifIndex(['/a']), 'read_exif_index', { paths: ['/a'] }],
    ['getFocusWarnings', () => api.getFocusWarnings(['/a']), 'get_focus_warnings', { paths: ['/a'], cachedOnly: false }],
    ['flushFocusCache', () => api.flushFocusCache(), 'flush_focus_cache', {}],
    ['detectHorizon', () => api.detectHorizon('/a'), 'detect_horizon', { imagePath: '/a' }],
    ['computeHistogram', () => api.computeHistogram('/a'), 'compute_histogram', { imagePath: '/a', sidecar: null }],
    ['checkExportSupport', () => api.checkExportSupport(['/a']), 'check_export_support', { imagePaths: ['/a'] }],
    ['exportImage', () => api.exportImage({
      imagePath: '/a', sidecar, outputDir: '/o', format: 'jpeg', quality: 90, resize: null, appendIfExists: true,
    }), 'export_image', {
      imagePath: '/a', sidecar, outputDir: '/o', format: 'jpeg', quality: 90, resize: null, appendIfExists: true, metadata: null,
    }],
    ['overwriteImage', () => api.overwriteImage('/a', sidecar), 'overwrite_image', { imagePath: '/a', sidecar }],
    ['developGenericPreview', () => api.developGenericPreview('/a.cr2', develop, transform), 'develop_generic_preview',
      { imagePath: '/a.cr2', develop, transform }],
    ['exportXmp', () => api.exportXmp(items, '/o'), 'export_xmp', { items, outputDir: '/o' }],
    ['exportNksc', () => api.exportNksc(items), 'export_nksc', { items }],
    ['getNikonInfo', () => api.getNikonInfo('/a.nef'), 'get_nikon_info', { imagePath: '/a.nef' }],
    ['developNikonPreview', () => api.developNikonPreview('/a', {}), 'develop_nikon_preview',
      { imagePath: '/a', settings: {}, transform: null, fullResolution: false }],
    ['getAiModelStatus', () => api.getAiModelStatus('dinov2Small'), 'get_ai_model_status', { model: 'dinov2Small' }],
    ['downloadAiModel', () => api.downloadAiModel('dinov2Small'), 'download_ai_model', { model: 'dinov2Small', onProgress: CH }],
    ['cancelAiModelDownload', () => api.cancelAiModelDownload(), 'cancel_ai_model_download', {}],
    ['beginSimilarGrouping', () => api.beginSimilarGrouping(), 'begin_similar_grouping', {}],
    ['cancelSimilarGrouping', () => api.cancelSimilarGrouping(4), 'cancel_similar_grouping', { jobId: 4 }],
    ['groupSimilarImages', () => api.groupSimilarImages(['/a'], { mode: 'standard' }, 4), 'group_similar_images',
      { paths: ['/a'], options: { mode: 'standard' }, jobId: 4, onProgress: CH }],
    ['loadSimilarGroups', () => api.loadSimilarGroups('/f', false, 'f1'), 'load_similar_groups',
      { folder: '/f', includeSubfolders: false, fingerprint: 'f1' }],
    ['saveSimilarGroups', () => api.saveSimilarGroups('/f', false, 'f1', [['/a', '/b']]), 'save_similar_groups',
      { folder: '/f', includeSubfolders: false, fingerprint: 'f1', groups: [['/a', '/b']] }],
    ['updateMenuLanguage', () => api.updateMenuLanguage('en'), 'update_menu_language', { language: 'en' }],
    ['bringContactSheetToFront', () => api.bringContactSheetToFront(), 'bring_contact_sheet_to_front', {}],
    ['beginUpdateJob', () => api.beginUpdateJob(), 'begin_update_job', {}],
    ['endUpdateJob', () => api.endUpdateJob(3), 'end_update_job', { id: 3 }],
    ['tryBeginPreparation', () => api.tryBeginPreparation(), 'try_begin_preparation', {}],
    ['sealPreparation', () => api.sealPreparation(['main', 'settings']), 'seal_preparation', { windows: ['main', 'settings'] }],
    ['cancelPreparation', () => api.cancelPreparation(), 'cancel_preparation', {}],
  ];

  it.each(ROWS)('%s sends %s with its keys, in order, and defaults', async (_wrapper, run, cmd, args) => {
    await run();
    expect(fake.calls).toHaveLength(1);
    expect(fake.calls[0].cmd).toBe(cmd);
    const wire = JSON.parse(fake.calls[0].wire);
    expect(Object.keys(wire)).toEqual(Object.keys(args));
    expect(wire).toEqual(args);
  });

  it('transfer_images always moves, whatever a caller passes beyond its two arguments', async () => {
    await (api.transferImages as (...a: unknown[]) => Promise<void>)(['/a'], '/d', 'copy');
    expect(JSON.parse(fake.calls[0].wire)).toEqual({ paths: ['/a'], destination: '/d', mode: 'move' });
  });

  it('has one row per command the front-end calls, and a wrapper for each', () => {
    const commands = new Set(ROWS.map((r) => r[2]));
    // All 59 commands but get_cache_config and open_devtools.
    expect(commands.size).toBe(57);
    expect(commands.has('get_cache_config')).toBe(false);
    expect(commands.has('open_devtools')).toBe(false);
    const wrappers = Object.entries(api)
      .filter(([name, value]) => typeof value === 'function' && name !== 'withUpdateJob')
      .map(([name]) => name)
      .sort();
    expect(wrappers).toEqual(ROWS.map((r) => r[0]).sort());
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
