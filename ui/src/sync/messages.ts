// The messages the windows exchange on "tarvilo-sync", and the small pure
// helpers both ends use to compare what they hold with what they last sent.
import type { Develop, SortDirection, SortKey, Transform } from '../api/types';
import { currentLanguage } from '../i18n/translate';
import type { MainState } from '../stores/mainStore';
import { LABELS, TONE_PROFILES, normalizeSidecar, type PhotoMeta } from '../stores/photoMeta';
import type { Counted, ScanState } from '../stores/progressStore';

export const SYNC_CHANNEL = 'tarvilo-sync';
export const UPDATE_READY_LIMIT_MS = 5000;
export const UPDATE_SYNC_FAILED = '更新前の編集同期を確認できませんでした';
// How long a window waits for the main window to write the records it asked
// to be written; then the action that needed them fails instead of hanging.
export const FLUSH_LIMIT_MS = 30000;
const FLUSH_FAILED = {
  ja: 'メインウインドウで編集内容を保存できませんでした',
  en: 'The main window could not save the edits',
} as const;
export const flushFailedText = (): string => FLUSH_FAILED[currentLanguage()];

export type WindowKind = 'main' | 'compare' | 'contact-sheet';

export type SyncMessage =
  | { type: 'REQUEST_STATE' }
  | {
      type: 'SET_BROWSE'; dir: string; parentDir: string | null; subdirs: readonly string[]; paths: readonly string[];
      sortKey: SortKey; sortDirection: SortDirection; includeSubfolders: boolean; fingerprint: string;
      currentIndex: number; checkedPaths: readonly string[]; groups: string[][];
    }
  | { type: 'SET_CURRENT_INDEX'; index: number }
  | { type: 'SET_CHECKED_PATHS'; paths: readonly string[] }
  | { type: 'SET_SIMILAR_GROUPS'; dir: string; fingerprint: string; groups: string[][] }
  | { type: 'SET_SORT'; sortKey: SortKey; sortDirection: SortDirection }
  | { type: 'SET_META_PATCH'; path: string; rating: number; label: PhotoMeta['label']; selectionStatus: PhotoMeta['selectionStatus'] }
  | { type: 'SET_EDIT_PATCH'; path: string; develop: Develop; transform: Transform }
  | { type: 'SET_SCAN_PROGRESS'; scan: ScanState | null; error: string | null }
  | { type: 'SET_FOCUS_PROGRESS'; running: boolean; progress: Counted | null }
  | { type: 'SET_FOCUS_WARNINGS'; dir: string; fingerprint: string; warnings: Record<string, unknown>; replace: boolean }
  | { type: 'REQUEST_FOCUS_EVALUATION'; running: boolean; dir: string; fingerprint: string }
  | { type: 'UPDATE_PREPARE'; id: string }
  | { type: 'UPDATE_READY'; id: string; window: string }
  // Another window asks the main window, which alone writes records, to
  // write them now (paths null: all), to settle a photo overwritten in place,
  // or to open the backup dialog (a restore replaces the records it holds).
  | { type: 'REQUEST_FLUSH'; id: string; paths: string[] | null }
  | { type: 'FLUSH_DONE'; id: string; error: string | null }
  | { type: 'SETTLE_OVERWRITTEN'; path: string }
  | { type: 'OPEN_BACKUP_DIALOG' };

const TYPES = new Set<string>([
  'REQUEST_STATE', 'SET_BROWSE', 'SET_CURRENT_INDEX', 'SET_CHECKED_PATHS', 'SET_SIMILAR_GROUPS', 'SET_SORT',
  'SET_META_PATCH', 'SET_EDIT_PATCH', 'SET_SCAN_PROGRESS', 'SET_FOCUS_PROGRESS', 'SET_FOCUS_WARNINGS', 'REQUEST_FOCUS_EVALUATION',
  'UPDATE_PREPARE', 'UPDATE_READY', 'REQUEST_FLUSH', 'FLUSH_DONE', 'SETTLE_OVERWRITTEN', 'OPEN_BACKUP_DIALOG',
]);

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isPathList = (v: unknown): v is string[] => Array.isArray(v) && v.every((p) => typeof p === 'string');
const isGroupList = (v: unknown): v is string[][] => Array.isArray(v) && v.every(isPathList);
const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0;
const isIndex = isCount;
const inRange = (v: unknown, low: number, high: number): v is number =>
  typeof v === 'number' && Number.isFinite(v) && v >= low && v <= high;
const isOneOf = <T extends string>(list: readonly T[], v: unknown): v is T => (list as readonly unknown[]).includes(v);
const isTextOrNull = (v: unknown): v is string | null => v === null || typeof v === 'string';

const SORT_KEYS: readonly SortKey[] = ['fileName', 'takenAt', 'modifiedAt'];
const SORT_DIRECTIONS: readonly SortDirection[] = ['asc', 'desc'];
const STATUSES = ['none', 'picked', 'rejected'] as const;
const SCAN_STAGES = ['scan', 'metadata', 'takenAt', 'sort'];
const QUARTER_TURNS = [0, 90, 180, 270];

// The marks as a record read from disk may hold them.
const isMarks = (m: Record<string, unknown>) =>
  isCount(m.rating) && m.rating <= 5 && (m.label === null || isOneOf(LABELS, m.label)) && isOneOf(STATUSES, m.selectionStatus);

const isNikon = (n: unknown) =>
  n === undefined || n === null ||
  (isObject(n) && inRange(n.exposure, -5, 5) &&
    ['whiteBalance', 'pictureControl', 'noiseReduction', 'activeDLighting'].every((k) => isCount(n[k]) && n[k] <= 0xffffffff));

// A development and geometry within the ranges a stored record keeps.
function isEdit(d: Develop, t: Transform): boolean {
  const slider = (v: unknown) => inRange(v, -100, 100);
  const crop = t.crop;
  return (
    inRange(d.exposure, -5, 5) && slider(d.contrast) && slider(d.highlights) && slider(d.shadows) && slider(d.saturation) &&
    inRange(d.highlightProtection, 0, 100) && isOneOf(TONE_PROFILES, d.toneProfile) && isNikon(d.nikon) &&
    inRange(t.rotation, -45, 45) && QUARTER_TURNS.includes(t.orientationRotation) && typeof t.fillRotation === 'boolean' &&
    (crop === null ||
      (isObject(crop) && (['x', 'y', 'width', 'height'] as const).every((k) => inRange(crop[k], 0, 1))))
  );
}

const isScan = (v: unknown) =>
  v === null ||
  (isObject(v) && isCount(v.id) && typeof v.dir === 'string' && isOneOf(SCAN_STAGES, v.stage) && isCount(v.completed) &&
    (v.total === null || isCount(v.total)) && typeof v.displayReady === 'boolean');
const isCounted = (v: unknown) => v === null || (isObject(v) && isCount(v.completed) && isCount(v.total));

// Another page is outside input: a message of an unknown type, or one whose
// fields would put values of the wrong kind or out of their range into a
// store (or, through the main window, into a record on disk), is dropped
// whole; nothing of it is applied.
export function parseMessage(data: unknown): SyncMessage | null {
  if (!isObject(data) || typeof data.type !== 'string' || !TYPES.has(data.type)) return null;
  const m = data;
  const valid = (ok: boolean) => (ok ? (m as SyncMessage) : null);
  switch (m.type) {
    case 'SET_BROWSE':
      return valid(
        typeof m.dir === 'string' && isTextOrNull(m.parentDir) && isPathList(m.subdirs) && isPathList(m.paths) &&
          isPathList(m.checkedPaths) && isGroupList(m.groups) && typeof m.fingerprint === 'string' &&
          isIndex(m.currentIndex) && m.currentIndex < Math.max(1, m.paths.length) &&
          isOneOf(SORT_KEYS, m.sortKey) && isOneOf(SORT_DIRECTIONS, m.sortDirection) && typeof m.includeSubfolders === 'boolean',
      );
    case 'SET_CURRENT_INDEX':
      return valid(isIndex(m.index));
    case 'SET_CHECKED_PATHS':
      return valid(isPathList(m.paths));
    case 'SET_SIMILAR_GROUPS':
      return valid(typeof m.dir === 'string' && typeof m.fingerprint === 'string' && isGroupList(m.groups));
    case 'SET_SORT':
      return valid(isOneOf(SORT_KEYS, m.sortKey) && isOneOf(SORT_DIRECTIONS, m.sortDirection));
    case 'SET_META_PATCH':
      return valid(typeof m.path === 'string' && isMarks(m));
    case 'SET_EDIT_PATCH': {
      if (typeof m.path !== 'string' || !isObject(m.develop) || !isObject(m.transform)) return null;
      // Filled in as a record read from disk would be, then held to its ranges.
      const { develop, transform } = normalizeSidecar({
        version: 2, rating: 0, label: null, develop: m.develop as Develop, transform: m.transform as Transform,
      });
      return isEdit(develop, transform) ? { type: 'SET_EDIT_PATCH', path: m.path, develop, transform } : null;
    }
    case 'SET_SCAN_PROGRESS':
      return valid(isScan(m.scan) && isTextOrNull(m.error));
    case 'SET_FOCUS_PROGRESS':
      return valid(typeof m.running === 'boolean' && isCounted(m.progress));
    case 'SET_FOCUS_WARNINGS':
      return valid(typeof m.dir === 'string' && typeof m.fingerprint === 'string' && isObject(m.warnings) && typeof m.replace === 'boolean');
    case 'REQUEST_FOCUS_EVALUATION':
      return valid(typeof m.running === 'boolean' && typeof m.dir === 'string' && typeof m.fingerprint === 'string');
    case 'UPDATE_PREPARE':
      return valid(typeof m.id === 'string');
    case 'UPDATE_READY':
      return valid(typeof m.id === 'string' && typeof m.window === 'string');
    case 'REQUEST_FLUSH':
      return valid(typeof m.id === 'string' && (m.paths === null || isPathList(m.paths)));
    case 'FLUSH_DONE':
      return valid(typeof m.id === 'string' && isTextOrNull(m.error));
    case 'SETTLE_OVERWRITTEN':
      return valid(typeof m.path === 'string');
    default:
      return m as SyncMessage;
  }
}

// The mark key of a record: what travels between windows, as one text.
export const markKey = (m: Pick<PhotoMeta, 'rating' | 'label' | 'selectionStatus'>): string =>
  `${m.rating}:${m.label ?? ''}:${m.selectionStatus}`;

// The development and geometry of a record as one text, to tell a change.
export const editKey = (m: Pick<PhotoMeta, 'develop' | 'transform'>): string => JSON.stringify([m.develop, m.transform]);

export const checkedJson = (paths: Iterable<string>): string => JSON.stringify([...paths].sort());

// The similar groups of a store in display order, each group listed once.
export function groupLists(s: Pick<MainState, 'paths' | 'similarGroupByPath'>): string[][] {
  const byGroup = new Map<number, string[]>();
  for (const p of s.paths) {
    const g = s.similarGroupByPath[p];
    if (g === undefined) continue;
    let list = byGroup.get(g);
    if (!list) byGroup.set(g, (list = []));
    list.push(p);
  }
  return [...byGroup.values()];
}
