// The front-end's settings in the web view's local storage, shared by every
// window. Every reader is tolerant: a missing, unreadable or out-of-range
// value reads as its default, and a storage that refuses to work reads as
// empty.
import type { SortDirection, SortKey } from '../api/types';
import { storedLanguageMode, type LanguageMode } from './language';

export const KEYS = {
  browseSession: 'tarvilo:browse-session',
  languageMode: 'lens-cradle:language-mode',
  keyBindings: 'lens-cradle:keybindings',
  favorites: 'lenscradle_favorites',
  recents: 'lenscradle_recents',
  paneLayout: 'lc-pane-layout-v1',
  similarity: 'tarvilo:similarity-settings',
  autoAdvance: 'tarvilo:selection-auto-advance',
  rawEditedThumbnails: 'tarvilo:raw-edited-thumbnails',
  cacheConfig: 'tarvilo:cache-config',
  updateSettings: 'tarvilo:update-settings',
  updates: 'tarvilo:updates',
} as const;

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readText(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

// Answers whether the value was stored.
export function writeText(key: string, value: string): boolean {
  try {
    const s = storage();
    if (!s) return false;
    s.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

const NOT_JSON = Symbol('not JSON');
function readJson(key: string): unknown {
  const text = readText(key);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return NOT_JSON;
  }
}

export const writeJson = (key: string, value: unknown): boolean => writeText(key, JSON.stringify(value));

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// ---- browse session ----

export interface BrowseSession {
  currentDir: string | null;
  currentPath: string | null;
  includeSubfolders: boolean;
  sortKey: SortKey;
  sortDirection: SortDirection;
}

export const defaultBrowseSession = (): BrowseSession => ({
  currentDir: null, currentPath: null, includeSubfolders: false, sortKey: 'takenAt', sortDirection: 'asc',
});

const nonEmptyText = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export function readBrowseSession(): BrowseSession {
  const v = readJson(KEYS.browseSession);
  if (!isPlainObject(v)) return defaultBrowseSession();
  return {
    currentDir: nonEmptyText(v.currentDir),
    currentPath: nonEmptyText(v.currentPath),
    includeSubfolders: v.includeSubfolders === true,
    sortKey: v.sortKey === 'fileName' || v.sortKey === 'takenAt' || v.sortKey === 'modifiedAt' ? v.sortKey : 'takenAt',
    sortDirection: v.sortDirection === 'desc' ? 'desc' : 'asc',
  };
}

export const writeBrowseSession = (s: BrowseSession): boolean => writeJson(KEYS.browseSession, s);

// ---- language mode ----

export type { LanguageMode };
// Anything but "ja" or "en" (and an unusable storage) reads as "system".
export const readLanguageMode = (): LanguageMode => storedLanguageMode();

export function writeLanguageMode(mode: LanguageMode): void {
  writeText(KEYS.languageMode, mode);
}

// ---- key bindings (the stored map only; the key map overlays the defaults) ----

export function readStoredBindings(): Record<string, unknown> {
  const v = readJson(KEYS.keyBindings);
  return isPlainObject(v) ? v : {};
}

// ---- folder lists ----

function readPathList(key: string): string[] {
  const v = readJson(key);
  return Array.isArray(v) ? v.filter((p): p is string => typeof p === 'string') : [];
}
export const readFavorites = (): string[] => readPathList(KEYS.favorites);
export const writeFavorites = (paths: readonly string[]): boolean => writeJson(KEYS.favorites, paths);
export const RECENTS_LIMIT = 15;
export const readRecents = (): string[] => readPathList(KEYS.recents).slice(0, RECENTS_LIMIT);
export const writeRecents = (paths: readonly string[]): boolean =>
  writeJson(KEYS.recents, paths.slice(0, RECENTS_LIMIT));

// ---- pane layout ----

export interface PaneLayout {
  leftOrder: string[];
  rightOrder: string[];
  leftSizes: Record<string, number>;
  rightSizes: Record<string, number>;
  filmstripThumbSize: number;
  leftPaneSize: number;
  rightPaneSize: number;
  bottomPaneSize: number;
}

export const defaultPaneLayout = (): PaneLayout => ({
  leftOrder: ['favorites', 'folders', 'recents'],
  rightOrder: ['histogram', 'develop', 'transform', 'metadata', 'exif'],
  leftSizes: {},
  rightSizes: {},
  filmstripThumbSize: 120,
  leftPaneSize: 240,
  rightPaneSize: 300,
  bottomPaneSize: 184,
});

export function readPaneLayout(): PaneLayout {
  const d = defaultPaneLayout();
  const v = readJson(KEYS.paneLayout);
  if (!isPlainObject(v)) return d;
  const sizes = (x: unknown) => (isPlainObject(x) ? (x as Record<string, number>) : {});
  return {
    ...d,
    ...(v as Partial<PaneLayout>),
    leftSizes: { ...d.leftSizes, ...sizes(v.leftSizes) },
    rightSizes: { ...d.rightSizes, ...sizes(v.rightSizes) },
  };
}

// A failed write is ignored: the layout is only a convenience.
export const writePaneLayout = (layout: PaneLayout): void => void writeJson(KEYS.paneLayout, layout);

// ---- switches ----

export const readAutoAdvance = (): boolean => readText(KEYS.autoAdvance) === 'true';
export const writeAutoAdvance = (on: boolean): boolean => writeText(KEYS.autoAdvance, String(on));
export const readRawEditedThumbnails = (): boolean => readText(KEYS.rawEditedThumbnails) === 'true';
export const writeRawEditedThumbnails = (on: boolean): boolean => writeText(KEYS.rawEditedThumbnails, String(on));

// ---- cache limits ----

export interface CacheConfig {
  maxSizeMb: number;
  maxAgeDays: number;
}
export const defaultCacheConfig = (): CacheConfig => ({ maxSizeMb: 2048, maxAgeDays: 30 });

const wholeNumber = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0;

// null when nothing is stored: the main window then sends nothing at start.
export function readStoredCacheConfig(): CacheConfig | null {
  const v = readJson(KEYS.cacheConfig);
  if (v === null) return null;
  if (!isPlainObject(v) || !wholeNumber(v.maxSizeMb) || !wholeNumber(v.maxAgeDays)) return defaultCacheConfig();
  return { maxSizeMb: v.maxSizeMb, maxAgeDays: v.maxAgeDays };
}
export const readCacheConfig = (): CacheConfig => readStoredCacheConfig() ?? defaultCacheConfig();
export const writeCacheConfig = (c: CacheConfig): boolean => writeJson(KEYS.cacheConfig, c);

// ---- updates ----

export interface UpdateSettings {
  notifications: boolean;
  autoUpdate: boolean;
}

export function readUpdateSettings(): UpdateSettings {
  const v = readJson(KEYS.updateSettings);
  if (!isPlainObject(v)) return { notifications: true, autoUpdate: false };
  return { notifications: v.notifications !== false, autoUpdate: v.autoUpdate === true };
}
export const writeUpdateSettings = (s: UpdateSettings): boolean => writeJson(KEYS.updateSettings, s);

export interface UpdateMemory {
  lastCheck?: number;
  deferredVersion?: string;
  deferredAt?: number;
}

export function readUpdateMemory(): UpdateMemory {
  const v = readJson(KEYS.updates);
  return isPlainObject(v) ? (v as UpdateMemory) : {};
}

// Keeps the other fields of the stored record; a failed write is ignored.
export function writeUpdateMemory(change: UpdateMemory): void {
  writeJson(KEYS.updates, { ...readUpdateMemory(), ...change });
}
