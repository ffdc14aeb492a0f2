// What the filmstrip and the grid share: the inputs of a cell from the store,
// and the selection clicks.
import { useCallback, useRef } from 'preact/hooks';
import { mainStore, type MainState } from '../stores/mainStore';
import { isMacPlatform } from '../keymap/keyMap';
import type { ThumbnailCellProps } from './ThumbnailCell';
import { photoVersions } from '../stores/photoVersions';
import { openThumbnailContextMenu } from './thumbnailMenu';

// Sizes reported by cells are stored together a moment later: one store
// change (and one render of the lists) for a whole screen of arrivals
// instead of one per thumbnail.
export const NATURAL_SIZE_FLUSH_MS = 120;
const reported = new Map<string, { w: number; h: number }>();
let flushTimer: ReturnType<typeof setTimeout> | null = null;
export function flushNaturalSizes(): void {
  if (flushTimer !== null) clearTimeout(flushTimer);
  flushTimer = null;
  const sizes = [...reported];
  reported.clear();
  mainStore.setImageNaturalSizes(sizes);
}
const storeNaturalSize = (path: string, size: { w: number; h: number }) => {
  const known = mainStore.peek().imageNaturalSizeByPath[path];
  if (known && known.w === size.w && known.h === size.h) {
    reported.delete(path);
    return;
  }
  reported.set(path, size);
  flushTimer ??= setTimeout(flushNaturalSizes, NATURAL_SIZE_FLUSH_MS);
};
const openMenu = (path: string) => void openThumbnailContextMenu(path);
const toggleCheck = (path: string) => mainStore.toggleChecked(path);

// A cell's key: a photo rewritten in place gets a new cell, which asks for
// its thumbnail anew (the thumbnail's name follows the file's size and time).
export const cellKey = (path: string): string => `${path}:${photoVersions.value.get(path) ?? 0}`;

export function cellInputs(
  s: MainState, path: string, isCurrent: boolean, size: number,
): Omit<ThumbnailCellProps, 'onClick'> {
  const m = s.metaByPath[path];
  return {
    path,
    isCurrent,
    isChecked: s.checkedPaths.has(path),
    rating: m?.rating ?? 0,
    label: m?.label ?? null,
    selectionStatus: m?.selectionStatus ?? 'none',
    size,
    groupId: s.similarGroupByPath[path],
    focusWarning: !!s.focusWarningByPath[path],
    crop: m?.transform.crop ?? null,
    rotation: m?.transform.rotation ?? 0,
    orientationRotation: m?.transform.orientationRotation ?? 0,
    fillRotation: m?.transform.fillRotation ?? true,
    develop: m?.develop ?? null,
    naturalSize: s.imageNaturalSizeByPath[path] ?? null,
    onNaturalSize: storeNaturalSize,
    onToggleCheck: toggleCheck,
    onContextMenu: openMenu,
  };
}

export const platformModifier = (e: { metaKey: boolean; ctrlKey: boolean }) => (isMacPlatform() ? e.metaKey : e.ctrlKey);

// A click on the cell at position i of the filtered order.
export function selectionClick(
  visible: readonly string[], i: number, e: { shiftKey: boolean; metaKey: boolean; ctrlKey: boolean },
  anchor: { current: number | null },
): void {
  const path = visible[i];
  if (path === undefined) return;
  const mod = platformModifier(e);
  if (e.shiftKey && anchor.current !== null) {
    const lo = Math.min(anchor.current, i);
    const hi = Math.max(anchor.current, i);
    const range = visible.slice(lo, hi + 1);
    if (mod) mainStore.checkRange(range);
    else mainStore.replaceCheckedRange(range);
    return;
  }
  if (mod) mainStore.toggleChecked(path);
  mainStore.setCurrentIndex(mainStore.peek().paths.indexOf(path));
  anchor.current = i;
}

// The position of the current photo in the filtered order, or -1.
export function currentVisibleIndex(s: MainState, visible: readonly string[]): number {
  const p = s.paths[s.currentIndex];
  return p === undefined ? -1 : visible.indexOf(p);
}

// One click handler for the life of a list (so cells need not re-render),
// always acting on the filtered order of the latest render.
export function useStableClick(visible: readonly string[], anchor: { current: number | null }) {
  const latest = useRef(visible);
  latest.current = visible;
  return useCallback((path: string, e: MouseEvent | KeyboardEvent) => {
    selectionClick(latest.current, latest.current.indexOf(path), e, anchor);
  }, []);
}
