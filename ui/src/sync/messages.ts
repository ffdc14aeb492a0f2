// The messages the windows exchange on "tarvilo-sync", and the small pure
// helpers both ends use to compare what they hold with what they last sent.
import type { Develop, SortDirection, SortKey, Transform } from '../api/types';
import type { MainState } from '../stores/mainStore';
import { normalizeSidecar, type PhotoMeta } from '../stores/photoMeta';
import type { Counted, ScanState } from '../stores/progressStore';

export const SYNC_CHANNEL = 'tarvilo-sync';
export const UPDATE_READY_LIMIT_MS = 5000;
export const UPDATE_SYNC_FAILED = '更新前の編集同期を確認できませんでした';
// How long a window waits for the main window to write the records it asked
// to be written; then the action that needed them fails instead of hanging.
export const FLUSH_LIMIT_MS = 30000;
export const FLUSH_FAILED = 'メインウインドウで編集内容を保存できませんでした';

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
const isIndex = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0;

// Another page is outside input: a message of an unknown type, or one whose
// fields would put values of the wrong kind into a store, is dropped.
export function parseMessage(data: unknown): SyncMessage | null {
  if (!isObject(data) || typeof data.type !== 'string' || !TYPES.has(data.type)) return null;
  const m = data;
  switch (m.type) {
    case 'SET_BROWSE':
      return typeof m.dir === 'string' && isPathList(m.subdirs) && isPathList(m.paths) && isPathList(m.checkedPaths) &&
        isGroupList(m.groups) && typeof m.fingerprint === 'string' && isIndex(m.currentIndex) &&
        typeof m.sortKey === 'string' && typeof m.sortDirection === 'string' && typeof m.includeSubfolders === 'boolean'
        ? (m as SyncMessage) : null;
    case 'SET_CURRENT_INDEX':
      return isIndex(m.index) ? (m as SyncMessage) : null;
    case 'SET_CHECKED_PATHS':
      return isPathList(m.paths) ? (m as SyncMessage) : null;
    case 'SET_SIMILAR_GROUPS':
      return typeof m.dir === 'string' && typeof m.fingerprint === 'string' && isGroupList(m.groups) ? (m as SyncMessage) : null;
    case 'SET_SORT':
      return typeof m.sortKey === 'string' && typeof m.sortDirection === 'string' ? (m as SyncMessage) : null;
    case 'SET_META_PATCH':
      return typeof m.path === 'string' && typeof m.rating === 'number' && (m.label === null || typeof m.label === 'string') &&
        typeof m.selectionStatus === 'string' ? (m as SyncMessage) : null;
    case 'SET_EDIT_PATCH': {
      if (typeof m.path !== 'string' || !isObject(m.develop) || !isObject(m.transform)) return null;
      // Filled in and checked as a record read from disk would be.
      const { develop, transform } = normalizeSidecar({
        version: 2, rating: 0, label: null, develop: m.develop as Develop, transform: m.transform as Transform,
      });
      return { type: 'SET_EDIT_PATCH', path: m.path, develop, transform };
    }
    case 'SET_FOCUS_WARNINGS':
      return typeof m.dir === 'string' && typeof m.fingerprint === 'string' && isObject(m.warnings) ? (m as SyncMessage) : null;
    case 'REQUEST_FOCUS_EVALUATION':
      return typeof m.dir === 'string' && typeof m.fingerprint === 'string' ? (m as SyncMessage) : null;
    case 'UPDATE_PREPARE':
      return typeof m.id === 'string' ? (m as SyncMessage) : null;
    case 'UPDATE_READY':
      return typeof m.id === 'string' && typeof m.window === 'string' ? (m as SyncMessage) : null;
    case 'REQUEST_FLUSH':
      return typeof m.id === 'string' && (m.paths === null || isPathList(m.paths)) ? (m as SyncMessage) : null;
    case 'FLUSH_DONE':
      return typeof m.id === 'string' && (m.error === null || typeof m.error === 'string') ? (m as SyncMessage) : null;
    case 'SETTLE_OVERWRITTEN':
      return typeof m.path === 'string' ? (m as SyncMessage) : null;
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
