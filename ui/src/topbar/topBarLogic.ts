// The pure rules behind the top bar and the filter bar: turns, the grouping
// conditions' fields, the action targets and the grouping result.
import type { MainState } from '../stores/mainStore';
import type { SimilarityModeSettings } from '../settings/similarity';

// A quarter turn stays in 0, 90, 180, 270 whichever way it goes.
export const quarterTurn = (rotation: number, delta: -90 | 90): number => (((rotation + delta) % 360) + 360) % 360;

const number = (text: string): number => {
  const n = Number(text);
  return Number.isFinite(n) && text.trim() !== '' ? n : NaN;
};

// Minutes: anything unreadable or negative is 0.
export function parseMinutes(text: string): number {
  const n = number(text);
  return Number.isNaN(n) || n < 0 ? 0 : Math.floor(n);
}

export function parseSeconds(text: string): number {
  const n = number(text);
  return Number.isNaN(n) ? 0 : Math.min(59, Math.max(0, Math.floor(n)));
}

// A radius of 0 would match nothing but the same spot: at least one metre.
export function parseMetres(text: string): number {
  const n = number(text);
  return Number.isNaN(n) || n < 1 ? 1 : Math.floor(n);
}

export interface GroupConditions {
  timeOn: boolean;
  minutes: number;
  seconds: number;
  placeOn: boolean;
  metres: number;
}

export const initialConditions = (): GroupConditions => ({ timeOn: true, minutes: 0, seconds: 15, placeOn: false, metres: 500 });

export interface GroupingOptions extends SimilarityModeSettings {
  exifTimeWindowSeconds?: number;
  exifGpsRadiusMeters?: number;
}

// The mode's entry with the conditions that are on; those that are off are left out.
export function groupingOptions(entry: SimilarityModeSettings, c: GroupConditions): GroupingOptions {
  const options: GroupingOptions = { algorithm: entry.algorithm, hashSize: entry.hashSize, threshold: entry.threshold };
  if (c.timeOn) options.exifTimeWindowSeconds = c.minutes * 60 + c.seconds;
  if (c.placeOn) options.exifGpsRadiusMeters = c.metres;
  return options;
}

// Only photos still listed, and only groups that still group something.
export function keepListedGroups(groups: readonly (readonly string[])[], listed: readonly string[]): string[][] {
  const present = new Set(listed);
  return groups.map((g) => g.filter((p) => present.has(p))).filter((g) => g.length >= 2);
}

export const rejectedPaths = (s: MainState): string[] =>
  s.paths.filter((p) => s.metaByPath[p]?.selectionStatus === 'rejected');

// The checked photos in the order they were checked, else the current photo alone.
export function actionTargets(s: MainState): string[] {
  if (s.checkedPaths.size > 0) return [...s.checkedPaths];
  const current = s.paths[s.currentIndex];
  return current === undefined ? [] : [current];
}

export const nextMinRating = (current: number, star: number): number => (current === star ? 0 : star);

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}
