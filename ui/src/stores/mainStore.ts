// The main store of a window: the open folder and its order, the current
// photo, the loaded records with their undo history, the checked set, the
// filters, groups and warnings. One signal holds one immutable state; every
// action replaces only what it changes, an action that changes nothing leaves
// the state as it was, and a record it does not change keeps its identity
// (the write-back compares records by identity first).
import { computed, signal } from '@preact/signals';
import type { ExifIndexEntry, SortDirection, SortKey } from '../api/types';
import { readBrowseSession, type LanguageMode } from '../settings/storage';
import { patchState } from './patchState';
import {
  defaultPhotoMeta, developDefaults, isNikonRaw, transformDefaults, type CropRect, type Develop, type Label,
  type NikonDevelop, type PhotoMeta, type SelectionStatus, type Transform,
} from './photoMeta';

export interface UndoEntry {
  path: string;
  before: PhotoMeta;
}
export type UndoStep = readonly UndoEntry[];

export const PANE_KEYS = [
  'left', 'right', 'bottom', 'histogram', 'develop', 'transform', 'metadata', 'exif', 'favorites', 'recents', 'folders',
] as const;
export type PaneKey = (typeof PANE_KEYS)[number];
export type LabelFilter = Exclude<Label, null> | 'none';

export interface Listing {
  dir: string;
  parent: string | null;
  subdirs: readonly string[];
  paths: readonly string[];
  fingerprint: string;
}

export interface MainState {
  currentDir: string | null;
  parentDir: string | null;
  subdirs: readonly string[];
  includeSubfolders: boolean;
  browseFingerprint: string;
  paths: readonly string[];
  currentIndex: number;
  metaByPath: Readonly<Record<string, PhotoMeta>>;
  baseMetaByPath: Readonly<Record<string, PhotoMeta>>;
  undoStack: readonly UndoStep[];
  redoStack: readonly UndoStep[];
  checkedPaths: ReadonlySet<string>;
  cropAspectKey: string;
  imageNaturalSizeByPath: Readonly<Record<string, { w: number; h: number }>>;
  similarGroupByPath: Readonly<Record<string, number>>;
  focusWarningByPath: Readonly<Record<string, unknown>>;
  filterFocusWarning: boolean;
  filterMinRating: number;
  filterLabels: ReadonlySet<LabelFilter>;
  filterSelectionStatuses: ReadonlySet<SelectionStatus>;
  exifQuery: string;
  exifMatchedPaths: ReadonlySet<string>;
  exifIndex: Readonly<Record<string, ExifIndexEntry>> | null;
  exifSuggestions: readonly string[];
  sortKey: SortKey;
  sortDirection: SortDirection;
  languageMode: LanguageMode;
  collapsed: Readonly<Record<PaneKey, boolean>>;
  cropMode: boolean;
}

export const UNDO_LIMIT = 50;

const EMPTY_SET: ReadonlySet<never> = new Set();
const EMPTY: Readonly<Record<string, never>> = {};

export function initialMainState(): MainState {
  const session = readBrowseSession();
  return {
    currentDir: null,
    parentDir: null,
    subdirs: [],
    includeSubfolders: session.includeSubfolders,
    browseFingerprint: '',
    paths: [],
    currentIndex: 0,
    metaByPath: EMPTY,
    baseMetaByPath: EMPTY,
    undoStack: [],
    redoStack: [],
    checkedPaths: EMPTY_SET,
    cropAspectKey: 'original',
    imageNaturalSizeByPath: EMPTY,
    similarGroupByPath: EMPTY,
    focusWarningByPath: EMPTY,
    filterFocusWarning: false,
    filterMinRating: 0,
    filterLabels: EMPTY_SET,
    filterSelectionStatuses: EMPTY_SET,
    exifQuery: '',
    exifMatchedPaths: EMPTY_SET,
    exifIndex: null,
    exifSuggestions: [],
    sortKey: session.sortKey,
    sortDirection: session.sortDirection,
    languageMode: 'system',
    collapsed: Object.fromEntries(PANE_KEYS.map((k) => [k, false])) as Record<PaneKey, boolean>,
    cropMode: false,
  };
}

const state = signal<MainState>(initialMainState());

const update = (change: Partial<MainState>) => patchState(state, change);

// ---- derived values ----

export function hasActiveFilter(s: MainState): boolean {
  return (
    s.filterMinRating > 0 || s.filterLabels.size > 0 || s.filterSelectionStatuses.size > 0 || s.exifQuery !== '' ||
    s.filterFocusWarning
  );
}

export function visiblePathsOf(s: MainState): readonly string[] {
  if (!hasActiveFilter(s)) return s.paths;
  return s.paths.filter((p) => {
    const m = s.metaByPath[p];
    if (!m) return false;
    if (m.rating < s.filterMinRating) return false;
    if (s.filterLabels.size > 0 && !s.filterLabels.has(m.label ?? 'none')) return false;
    if (s.filterSelectionStatuses.size > 0 && !s.filterSelectionStatuses.has(m.selectionStatus)) return false;
    if (s.exifQuery !== '' && !s.exifMatchedPaths.has(p)) return false;
    if (s.filterFocusWarning && !s.focusWarningByPath[p]) return false;
    return true;
  });
}

export const currentPathOf = (s: MainState): string | null => s.paths[s.currentIndex] ?? null;

export const visiblePaths = computed(() => visiblePathsOf(state.value));
export const currentPath = computed(() => currentPathOf(state.value));

// ---- helpers on records ----

function sameNikon(a: NikonDevelop | null | undefined, b: NikonDevelop | null | undefined): boolean {
  if (!a || !b) return !a && !b;
  return (Object.keys(a) as (keyof NikonDevelop)[]).every((k) => a[k] === b[k]) &&
    Object.keys(a).length === Object.keys(b).length;
}

function sameShallow(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => (k === 'nikon' ? sameNikon(a[k] as NikonDevelop, b[k] as NikonDevelop) : Object.is(a[k], b[k]) ||
    (k === 'crop' && sameCrop(a[k] as CropRect | null, b[k] as CropRect | null))));
}

function sameCrop(a: CropRect | null, b: CropRect | null): boolean {
  if (!a || !b) return a === b;
  return a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
}

function withDevelop(m: PhotoMeta, d: Develop): PhotoMeta {
  return sameShallow(m.develop, d) ? m : { ...m, develop: d };
}
function withTransform(m: PhotoMeta, t: Transform): PhotoMeta {
  return sameShallow(m.transform, t) ? m : { ...m, transform: t };
}

// Only photos whose record has been loaded can be edited: an edit laid on a
// record that was never read would replace the one on disk when written.
const loaded = (s: MainState, path: string): boolean => s.metaByPath[path] !== undefined;

function pushStep(s: MainState, paths: readonly string[]): Partial<MainState> {
  if (paths.length === 0) return {};
  const step: UndoStep = paths.map((path) => ({ path, before: s.metaByPath[path] ?? defaultPhotoMeta() }));
  const undoStack = [...s.undoStack, step];
  if (undoStack.length > UNDO_LIMIT) undoStack.splice(0, undoStack.length - UNDO_LIMIT);
  return { undoStack, redoStack: [] };
}

// Replaces records; answers the new map, or the old one when none changed.
function replaceRecords(
  s: MainState, records: Readonly<Record<string, PhotoMeta>>,
): Readonly<Record<string, PhotoMeta>> {
  let next: Record<string, PhotoMeta> | null = null;
  for (const [p, m] of Object.entries(records)) {
    if (s.metaByPath[p] === m) continue;
    next ??= { ...s.metaByPath };
    next[p] = m;
  }
  return next ?? s.metaByPath;
}

// Edits the loaded records among paths; with history, one undo step holds the
// records before. Nothing changes, and no step is pushed, when no record does.
function edit(paths: readonly string[], change: (m: PhotoMeta, path: string) => PhotoMeta, history: boolean): void {
  const s = state.peek();
  const targets = paths.filter((p) => loaded(s, p));
  const changed: Record<string, PhotoMeta> = {};
  for (const p of targets) {
    const after = change(s.metaByPath[p], p);
    if (after !== s.metaByPath[p]) changed[p] = after;
  }
  if (Object.keys(changed).length === 0) return;
  update({ ...(history ? pushStep(s, targets) : {}), metaByPath: replaceRecords(s, changed) });
}

// P first, then the other checked photos of the change's kind: Nikon
// settings go to the checked NEF/NRW files, everything else to the others.
function developTargets(s: MainState, path: string, change: Partial<Develop>): string[] {
  const nikon = 'nikon' in change;
  const others = [...s.checkedPaths].filter((p) => p !== path && isNikonRaw(p) === nikon);
  return [path, ...others];
}

function applyDevelopChange(path: string, change: Partial<Develop>, history: boolean): void {
  const s = state.peek();
  const before = s.metaByPath[path]?.develop.nikon ?? undefined;
  edit(developTargets(s, path, change), (m, p) => {
    if (p === path) return withDevelop(m, { ...m.develop, ...change } as Develop);
    const d: Develop = { ...m.develop };
    for (const [k, v] of Object.entries(change)) {
      if (k !== 'nikon') {
        d[k] = v;
        continue;
      }
      const next = v as NikonDevelop | null | undefined;
      if (!next) continue;
      // Only the Nikon settings that the gesture moved follow to the others.
      const own: NikonDevelop = { ...(m.develop.nikon ?? next) };
      for (const nk of Object.keys(next) as (keyof NikonDevelop)[]) {
        if (!before || next[nk] !== before[nk]) own[nk] = next[nk];
      }
      d.nikon = own;
    }
    return withDevelop(m, d);
  }, history);
}

function mapWithout<T>(map: Readonly<Record<string, T>>, keep: ReadonlySet<string>): Readonly<Record<string, T>> {
  const keys = Object.keys(map);
  if (keys.every((k) => keep.has(k))) return map;
  const out: Record<string, T> = {};
  for (const k of keys) if (keep.has(k)) out[k] = map[k];
  return out;
}

function setWithout<T>(set: ReadonlySet<T>, keep: ReadonlySet<T>): ReadonlySet<T> {
  for (const v of set) if (!keep.has(v)) return new Set([...set].filter((x) => keep.has(x)));
  return set;
}

function toggled<T>(set: ReadonlySet<T>, v: T): ReadonlySet<T> {
  const next = new Set(set);
  if (!next.delete(v)) next.add(v);
  return next;
}

const sameSet = <T>(a: ReadonlySet<T>, b: ReadonlySet<T>) => a.size === b.size && [...a].every((v) => b.has(v));

function undoRedo(from: 'undoStack' | 'redoStack', to: 'undoStack' | 'redoStack'): void {
  const s = state.peek();
  const stack = s[from];
  if (stack.length === 0) return;
  const step = stack[stack.length - 1];
  const back: UndoStep = step.map(({ path }) => ({ path, before: s.metaByPath[path] ?? defaultPhotoMeta() }));
  const records: Record<string, PhotoMeta> = {};
  for (const { path, before } of step) records[path] = before;
  const target = [...s[to], back];
  if (target.length > UNDO_LIMIT) target.splice(0, target.length - UNDO_LIMIT);
  update({ [from]: stack.slice(0, -1), [to]: target, metaByPath: replaceRecords(s, records) } as Partial<MainState>);
}

// Records read from disk: each becomes both the held record and its base.
function setReadRecords(s: MainState, read: readonly [string, PhotoMeta][]): void {
  if (read.length === 0) return;
  const meta = { ...s.metaByPath };
  const base = { ...s.baseMetaByPath };
  for (const [p, m] of read) {
    meta[p] = m;
    base[p] = m;
  }
  update({ metaByPath: meta, baseMetaByPath: base });
}

// ---- actions ----

export const mainStore = {
  state,
  get value(): MainState {
    return state.value;
  },
  peek: (): MainState => state.peek(),

  reset(): void {
    state.value = initialMainState();
  },

  setBrowse(l: Listing): void {
    const s = state.peek();
    update({
      currentDir: l.dir, parentDir: l.parent, subdirs: l.subdirs, paths: l.paths, browseFingerprint: l.fingerprint,
      currentIndex: 0, metaByPath: EMPTY, baseMetaByPath: EMPTY, undoStack: [], redoStack: [],
      checkedPaths: EMPTY_SET, imageNaturalSizeByPath: EMPTY, similarGroupByPath: EMPTY, focusWarningByPath: EMPTY,
      filterFocusWarning: false, filterMinRating: 0, filterLabels: EMPTY_SET, filterSelectionStatuses: EMPTY_SET,
      exifQuery: '', exifMatchedPaths: EMPTY_SET, exifIndex: null,
      exifSuggestions: s.exifSuggestions.length === 0 ? s.exifSuggestions : [],
    });
  },

  refreshBrowse(l: Listing): void {
    const s = state.peek();
    if (l.dir !== s.currentDir) return;
    const listed = new Set(l.paths);
    const current = currentPathOf(s);
    const kept = current !== null ? l.paths.indexOf(current) : -1;
    update({
      parentDir: l.parent, subdirs: l.subdirs, paths: l.paths, browseFingerprint: l.fingerprint,
      currentIndex: kept >= 0 ? kept : Math.min(s.currentIndex, Math.max(0, l.paths.length - 1)),
      metaByPath: mapWithout(s.metaByPath, listed),
      baseMetaByPath: mapWithout(s.baseMetaByPath, listed),
      imageNaturalSizeByPath: mapWithout(s.imageNaturalSizeByPath, listed),
      checkedPaths: setWithout(s.checkedPaths, listed),
      similarGroupByPath: mapWithout(s.similarGroupByPath, listed),
      focusWarningByPath: mapWithout(s.focusWarningByPath, listed),
      cropMode: false,
    });
  },

  setCurrentIndex(i: number): void {
    const s = state.peek();
    const n = s.paths.length;
    const index = n === 0 ? 0 : Math.min(n - 1, Math.max(0, Math.trunc(i)));
    if (index !== s.currentIndex) update({ currentIndex: index, cropMode: false });
  },

  step(delta: number): void {
    const s = state.peek();
    const visible = visiblePathsOf(s);
    if (s.paths.length === 0 || visible.length === 0) return;
    const at = Math.max(0, visible.indexOf(currentPathOf(s) ?? ''));
    const target = visible[Math.min(visible.length - 1, Math.max(0, at + delta))];
    const index = s.paths.indexOf(target);
    if (index !== s.currentIndex) update({ currentIndex: index, cropMode: false });
  },

  setDevelop(path: string, change: Partial<Develop>): void {
    applyDevelopChange(path, change, true);
  },
  setDevelopNoHistory(path: string, change: Partial<Develop>): void {
    applyDevelopChange(path, change, false);
  },
  startDevelopEdit(path: string): void {
    const s = state.peek();
    const paths = [path, ...[...s.checkedPaths].filter((p) => p !== path)].filter((p) => loaded(s, p));
    update(pushStep(s, paths));
  },
  resetDevelop(path: string): void {
    edit([path], (m) => ({ ...m, develop: developDefaults() }), true);
  },

  setTransform(path: string, change: Partial<Transform>): void {
    edit([path], (m) => withTransform(m, { ...m.transform, ...change }), true);
  },
  startTransformEdit(path: string): void {
    const s = state.peek();
    if (loaded(s, path)) update(pushStep(s, [path]));
  },
  setTransformNoHistory(path: string, change: Partial<Transform>): void {
    edit([path], (m) => withTransform(m, { ...m.transform, ...change }), false);
  },
  setCrop(path: string, crop: CropRect | null): void {
    edit([path], (m) => withTransform(m, { ...m.transform, crop }), true);
  },
  resetTransform(path: string): void {
    edit([path], (m) => ({ ...m, transform: transformDefaults() }), true);
  },

  // After an overwrite in place the file's pixels already hold the edits:
  // the record's development and geometry go back to the defaults, and the
  // photo's undo entries go too, since undoing one would bring them back.
  settleOverwritten(path: string): void {
    edit([path], (m) => ({ ...m, develop: developDefaults(), transform: transformDefaults() }), false);
    const s = state.peek();
    const drop = (stack: readonly UndoStep[]) =>
      stack.map((step) => step.filter((e) => e.path !== path)).filter((step) => step.length > 0);
    update({ undoStack: drop(s.undoStack), redoStack: drop(s.redoStack) });
  },

  // Records for photos whose record was never loaded are refused (the
  // callers load their targets first).
  applyBatchMeta(records: Readonly<Record<string, PhotoMeta>>): void {
    const s = state.peek();
    const paths = Object.keys(records).filter((p) => loaded(s, p));
    if (paths.length === 0) return;
    const given: Record<string, PhotoMeta> = {};
    for (const p of paths) given[p] = records[p];
    update({ ...pushStep(s, paths), metaByPath: replaceRecords(s, given) });
  },

  copyDevelopToChecked(path: string): void {
    const s = state.peek();
    const source = s.metaByPath[path];
    if (!source) return;
    const nikon = isNikonRaw(path);
    const targets = [...s.checkedPaths].filter((p) => p !== path && isNikonRaw(p) === nikon && loaded(s, p));
    if (targets.length === 0) return;
    const records: Record<string, PhotoMeta> = {};
    for (const p of targets) records[p] = { ...s.metaByPath[p], develop: structuredClone(source.develop) };
    update({ ...pushStep(s, targets), metaByPath: replaceRecords(s, records) });
  },

  undo(): void {
    undoRedo('undoStack', 'redoStack');
  },
  redo(): void {
    undoRedo('redoStack', 'undoStack');
  },

  toggleChecked(path: string): void {
    update({ checkedPaths: toggled(state.peek().checkedPaths, path) });
  },
  checkRange(paths: readonly string[]): void {
    const s = state.peek();
    if (paths.every((p) => s.checkedPaths.has(p))) return;
    update({ checkedPaths: new Set([...s.checkedPaths, ...paths]) });
  },
  replaceCheckedRange(paths: readonly string[]): void {
    const next = new Set(paths);
    if (!sameSet(next, state.peek().checkedPaths)) update({ checkedPaths: next });
  },
  selectAll(): void {
    const s = state.peek();
    const next = new Set(s.paths);
    if (!sameSet(next, s.checkedPaths)) update({ checkedPaths: next });
  },
  clearChecked(): void {
    if (state.peek().checkedPaths.size > 0) update({ checkedPaths: EMPTY_SET });
  },

  setCropMode(on: boolean): void {
    update({ cropMode: on });
  },
  setCropAspectKey(key: string): void {
    update({ cropAspectKey: key });
  },
  setImageNaturalSize(path: string, size: { w: number; h: number }): void {
    const s = state.peek();
    const old = s.imageNaturalSizeByPath[path];
    if (old && old.w === size.w && old.h === size.h) return;
    update({ imageNaturalSizeByPath: { ...s.imageNaturalSizeByPath, [path]: size } });
  },
  // Many sizes as one change: thumbnails arrive by the dozen while a list
  // scrolls, and each change copies the table.
  setImageNaturalSizes(sizes: Iterable<readonly [string, { w: number; h: number }]>): void {
    const s = state.peek();
    let next: Record<string, { w: number; h: number }> | null = null;
    for (const [path, size] of sizes) {
      const old = (next ?? s.imageNaturalSizeByPath)[path];
      if (old && old.w === size.w && old.h === size.h) continue;
      next ??= { ...s.imageNaturalSizeByPath };
      next[path] = size;
    }
    if (next) update({ imageNaturalSizeByPath: next });
  },

  applySimilarGroups(groups: readonly (readonly string[])[]): void {
    const s = state.peek();
    const listed = new Set(s.paths);
    const kept = groups.map((g) => g.filter((p) => listed.has(p))).filter((g) => g.length >= 2);
    if (kept.length === 0) {
      if (Object.keys(s.similarGroupByPath).length > 0) update({ similarGroupByPath: EMPTY });
      return;
    }
    const groupOf: Record<string, number> = {};
    kept.forEach((g, i) => g.forEach((p) => (groupOf[p] ??= i)));
    const placed = new Set<string>();
    const order: string[] = [];
    for (const p of s.paths) {
      if (placed.has(p)) continue;
      const g = groupOf[p];
      const members = g === undefined ? [p] : kept[g];
      for (const m of members) {
        if (placed.has(m)) continue;
        placed.add(m);
        order.push(m);
      }
    }
    const current = currentPathOf(s);
    const index = current === null ? 0 : Math.max(0, order.indexOf(current));
    update({ similarGroupByPath: groupOf, paths: order, currentIndex: index });
  },
  clearSimilarGroups(): void {
    if (Object.keys(state.peek().similarGroupByPath).length > 0) update({ similarGroupByPath: EMPTY });
  },

  setFocusWarnings(warnings: Readonly<Record<string, unknown>>): void {
    update({ focusWarningByPath: warnings });
  },
  mergeFocusWarnings(warnings: Readonly<Record<string, unknown>>): void {
    if (Object.keys(warnings).length === 0) return;
    update({ focusWarningByPath: { ...state.peek().focusWarningByPath, ...warnings } });
  },
  toggleFilterFocusWarning(): void {
    update({ filterFocusWarning: !state.peek().filterFocusWarning });
  },
  setFilterMinRating(n: number): void {
    update({ filterMinRating: Math.min(5, Math.max(0, Math.trunc(n))) });
  },
  toggleFilterLabel(label: LabelFilter): void {
    update({ filterLabels: toggled(state.peek().filterLabels, label) });
  },
  toggleFilterSelectionStatus(status: SelectionStatus): void {
    update({ filterSelectionStatuses: toggled(state.peek().filterSelectionStatuses, status) });
  },
  setExifFilter(query: string, paths: Iterable<string>): void {
    const s = state.peek();
    const next = new Set(paths);
    update({ exifQuery: query, exifMatchedPaths: sameSet(next, s.exifMatchedPaths) ? s.exifMatchedPaths : next });
  },
  setExifIndex(index: Readonly<Record<string, ExifIndexEntry>>, suggestions: readonly string[]): void {
    update({ exifIndex: index, exifSuggestions: suggestions });
  },
  clearFilter(): void {
    const s = state.peek();
    update({
      filterMinRating: 0,
      filterLabels: s.filterLabels.size ? EMPTY_SET : s.filterLabels,
      filterSelectionStatuses: s.filterSelectionStatuses.size ? EMPTY_SET : s.filterSelectionStatuses,
      exifQuery: '',
      exifMatchedPaths: s.exifMatchedPaths.size ? EMPTY_SET : s.exifMatchedPaths,
      filterFocusWarning: false,
    });
  },
  setSort(key: SortKey, direction: SortDirection): void {
    const s = state.peek();
    if (s.sortKey === key && s.sortDirection === direction) return;
    update({ sortKey: key, sortDirection: direction, similarGroupByPath: EMPTY });
  },
  setIncludeSubfolders(on: boolean): void {
    if (state.peek().includeSubfolders === on) return;
    update({ includeSubfolders: on, similarGroupByPath: EMPTY });
  },
  setLanguageMode(mode: LanguageMode): void {
    update({ languageMode: mode });
  },
  togglePane(key: PaneKey): void {
    const c = state.peek().collapsed;
    update({ collapsed: { ...c, [key]: !c[key] } });
  },

  // A record already in the store is never replaced by a late load.
  hydrateMeta(path: string, record: PhotoMeta): void {
    const s = state.peek();
    if (loaded(s, path)) return;
    update({ metaByPath: { ...s.metaByPath, [path]: record }, baseMetaByPath: { ...s.baseMetaByPath, [path]: record } });
  },
  hydrateMetaBatch(records: Readonly<Record<string, PhotoMeta>>): void {
    const s = state.peek();
    const listed = new Set(s.paths);
    setReadRecords(s, Object.entries(records).filter(([p]) => listed.has(p) && !loaded(s, p)));
  },
  // Records read again from disk after another program changed them: each
  // replaces the held record and its base (the callers skip photos with an
  // edit still on its way to disk).
  replaceLoadedMeta(records: Readonly<Record<string, PhotoMeta>>): void {
    const s = state.peek();
    setReadRecords(s, Object.entries(records).filter(([p]) => loaded(s, p)));
  },
  clearMetaCache(): void {
    update({ metaByPath: EMPTY, baseMetaByPath: EMPTY, undoStack: [], redoStack: [] });
  },
};

export type MainStore = typeof mainStore;
