// One thin wrapper per command: exact argument keys, in the order written,
// with the defaults filled in when the caller leaves a value out.
import { invoke } from './bridge';
import { Channel } from './channel';
import type {
  AiModelId, AiModelStatus, BackupPreview, CacheLocationStatus, CacheStats, Develop, DirectoryListing,
  ExifIndexEntry, ExifRow, ExportItem, ExportSupport, Groups, Histogram, NkscExportResult, ScanProgress, Sidecar,
  SortDirection, SortKey, SubdirectoryEntry, Thumbnail, Transform,
} from './types';

// ---- folders and files ----
export const pickDirectory = () => invoke<string | null>('pick_directory');
export const findDroppedDirectory = (paths: string[]) => invoke<string | null>('find_dropped_directory', { paths });

export interface BrowseOptions {
  sortKey?: SortKey;
  sortDirection?: SortDirection;
  includeSubfolders?: boolean;
  onProgress?: (p: ScanProgress) => void;
  onInitial?: (listing: DirectoryListing) => void;
}

export function browseDirectory(path: string, o: BrowseOptions = {}): Promise<DirectoryListing> {
  const onProgress = new Channel<ScanProgress>(o.onProgress);
  const onInitial = new Channel<DirectoryListing>(o.onInitial);
  return invoke<DirectoryListing>('browse_directory', {
    path,
    sortKey: o.sortKey ?? 'takenAt',
    sortDirection: o.sortDirection ?? 'asc',
    includeSubfolders: o.includeSubfolders ?? false,
    onProgress,
    onInitial,
    initialDisplay: o.onInitial !== undefined,
  }).finally(() => {
    onProgress.close();
    onInitial.close();
  });
}

export const refreshDirectory = (
  path: string, sortKey: SortKey, sortDirection: SortDirection, includeSubfolders: boolean, fingerprint: string,
) => invoke<DirectoryListing | null>('refresh_directory', { path, sortKey, sortDirection, includeSubfolders, fingerprint });
export const listSubdirectories = (path: string) => invoke<SubdirectoryEntry[]>('list_subdirectories', { path });
export const revealDirectory = (path: string) => invoke<void>('reveal_directory', { path });
export const revealFile = (path: string) => invoke<void>('reveal_file', { path });
export const renameDirectory = (path: string, name: string) => invoke<string>('rename_directory', { path, name });
export const trashDirectory = (path: string) => invoke<void>('trash_directory', { path });
export const checkFileExists = (path: string) => invoke<boolean>('check_file_exists', { path });
// Every caller moves: copying photos is not offered by the front-end.
export const transferImages = (paths: string[], destination: string) =>
  invoke<void>('transfer_images', { paths, destination, mode: 'move' });
export const trashImages = (paths: string[]) => invoke<void>('trash_images', { paths });

// ---- records and backups ----
export const loadSidecar = (imagePath: string) => invoke<Sidecar | null>('load_sidecar', { imagePath });
export const loadSidecars = (paths: string[]) => invoke<Record<string, Sidecar | null>>('load_sidecars', { paths });
export const saveSidecar = (imagePath: string, data: Sidecar) => invoke<void>('save_sidecar', { imagePath, data });
export const deleteSidecar = (imagePath: string) => invoke<void>('delete_sidecar', { imagePath });
export const previewBackup = (folder: string, includeSubfolders: boolean) =>
  invoke<BackupPreview>('preview_backup', { folder, includeSubfolders });
export const createBackup = (folder: string, includeSubfolders = false) =>
  invoke<void>('create_backup', { folder, includeSubfolders });
export const listBackups = (folder: string) => invoke<unknown[]>('list_backups', { folder });
export const restoreBackup = (folder: string, backupPath: string) => invoke<void>('restore_backup', { folder, backupPath });
export const deleteBackup = (backupPath: string) => invoke<void>('delete_backup', { backupPath });

// ---- previews, caches, analysis ----
export const getThumbnail = (imagePath: string, regenerate: boolean) =>
  invoke<Thumbnail>('get_thumbnail', { imagePath, regenerate });
export const decodeRawForDisplay = (imagePath: string, transform?: Transform | null) =>
  invoke<string>('decode_raw_for_display', { imagePath, transform: transform ?? null });
export const getCacheStats = () => invoke<CacheStats>('get_cache_stats');
export const setCacheConfig = (maxSizeMb: number, maxAgeDays: number) =>
  invoke<void>('set_cache_config', { maxSizeMb, maxAgeDays });
export const clearCache = () => invoke<void>('clear_cache');
export const getCacheLocation = () => invoke<CacheLocationStatus>('get_cache_location');
export const setCacheLocation = (directory: string | null) => invoke<CacheLocationStatus>('set_cache_location', { directory });
export const readExif = (imagePath: string) => invoke<ExifRow[]>('read_exif', { imagePath });
export const readExifIndex = (paths: string[]) => invoke<Record<string, ExifIndexEntry>>('read_exif_index', { paths });
export const getFocusWarnings = (paths: string[], cachedOnly = false) =>
  invoke<Record<string, unknown>>('get_focus_warnings', { paths, cachedOnly });
export const flushFocusCache = () => invoke<void>('flush_focus_cache');
export const detectHorizon = (imagePath: string) => invoke<number | null>('detect_horizon', { imagePath });

// ---- develop and export ----
export const computeHistogram = (imagePath: string, sidecar?: Sidecar | null) =>
  invoke<Histogram>('compute_histogram', { imagePath, sidecar: sidecar ?? null });
export const checkExportSupport = (imagePaths: string[]) => invoke<ExportSupport[]>('check_export_support', { imagePaths });

export interface ExportImageArgs {
  imagePath: string;
  sidecar: Sidecar | null;
  outputDir: string;
  format: string;
  quality: number;
  resize: unknown;
  appendIfExists: boolean;
  metadata?: unknown;
}
export const exportImage = (a: ExportImageArgs) =>
  invoke<string>('export_image', {
    imagePath: a.imagePath, sidecar: a.sidecar, outputDir: a.outputDir, format: a.format, quality: a.quality,
    resize: a.resize, appendIfExists: a.appendIfExists, metadata: a.metadata ?? null,
  });
export const overwriteImage = (imagePath: string, sidecar: Sidecar) => invoke<void>('overwrite_image', { imagePath, sidecar });
export const developGenericPreview = (imagePath: string, develop: Develop, transform?: Transform | null) =>
  invoke<string>('develop_generic_preview', { imagePath, develop, transform: transform ?? null });

// ---- XMP, NX Studio, Nikon ----
export const exportXmp = (items: ExportItem[], outputDir: string | null) => invoke<number>('export_xmp', { items, outputDir });
export const exportNksc = (items: ExportItem[]) => invoke<NkscExportResult>('export_nksc', { items });
export const getNikonInfo = (imagePath: string) => invoke<unknown>('get_nikon_info', { imagePath });
export const developNikonPreview = (imagePath: string, settings: unknown, transform?: Transform | null, fullResolution = false) =>
  invoke<string>('develop_nikon_preview', { imagePath, settings, transform: transform ?? null, fullResolution });

// ---- similarity and models ----
export const getAiModelStatus = (model: AiModelId) => invoke<AiModelStatus>('get_ai_model_status', { model });
export function downloadAiModel(model: AiModelId, onProgress?: (percent: number) => void): Promise<void> {
  const channel = new Channel<number>(onProgress);
  return invoke<void>('download_ai_model', { model, onProgress: channel }).finally(() => channel.close());
}
export const cancelAiModelDownload = () => invoke<void>('cancel_ai_model_download');
export const beginSimilarGrouping = () => invoke<number>('begin_similar_grouping');
export const cancelSimilarGrouping = (jobId: number) => invoke<void>('cancel_similar_grouping', { jobId });
export function groupSimilarImages(
  paths: string[], options: unknown, jobId: number, onProgress?: (percent: number) => void,
): Promise<Groups | null> {
  const channel = new Channel<number>(onProgress);
  return invoke<Groups | null>('group_similar_images', { paths, options, jobId, onProgress: channel }).finally(() =>
    channel.close(),
  );
}
export const loadSimilarGroups = (folder: string, includeSubfolders: boolean, fingerprint: string) =>
  invoke<Groups | null>('load_similar_groups', { folder, includeSubfolders, fingerprint });
export const saveSimilarGroups = (folder: string, includeSubfolders: boolean, fingerprint: string, groups: Groups) =>
  invoke<void>('save_similar_groups', { folder, includeSubfolders, fingerprint, groups });

// ---- application ----
export const updateMenuLanguage = (language: 'ja' | 'en') => invoke<void>('update_menu_language', { language });
export const bringContactSheetToFront = () => invoke<boolean>('bring_contact_sheet_to_front');
export const beginUpdateJob = () => invoke<number>('begin_update_job');
export const endUpdateJob = (id: number) => invoke<void>('end_update_job', { id });
export const tryBeginPreparation = () => invoke<string[]>('try_begin_preparation');
export const sealPreparation = (windows: string[]) => invoke<void>('seal_preparation', { windows });
export const cancelPreparation = () => invoke<void>('cancel_preparation');

// Brackets a long front-end job for the update guard: the job id is ended in
// every case, and a refused begin keeps the work from running.
export async function withUpdateJob<T>(work: () => Promise<T>): Promise<T> {
  const id = await beginUpdateJob();
  try {
    return await work();
  } finally {
    await endUpdateJob(id).catch((e) => console.error('end_update_job failed:', e));
  }
}
