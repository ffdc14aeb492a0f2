// The compare window's rules apart from its view: which photos it shows, the
// shared zoom, and how each photo's edited picture is asked for.
import type { Develop, NikonDevelop, Transform } from '../api/types';
import { developDefaults, isGenericRaw, isNikonRaw, nikonDefaults, type PhotoMeta } from '../stores/photoMeta';

export const COMPARE_LIMIT = 4;
export const ZOOM_MIN = 1;
export const ZOOM_MAX = 8;
const ZOOM_STEP = 1.2;

// The checked photos in check order, else the current one; at most four.
export function comparedPaths(paths: readonly string[], currentIndex: number, checked: ReadonlySet<string>): string[] {
  const chosen = checked.size > 0 ? [...checked] : [paths[currentIndex]];
  return chosen.filter((p): p is string => typeof p === 'string' && p !== '').slice(0, COMPARE_LIMIT);
}

// Scrolling up zooms in; every other step (a horizontal one too) zooms out.
export function wheelZoom(zoom: number, deltaY: number): number {
  const next = deltaY < 0 ? zoom * ZOOM_STEP : zoom / ZOOM_STEP;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, next));
}

export const zoomPercent = (zoom: number): number => Math.round(zoom * 100);

const isIdentity = (t: Transform | null | undefined): boolean =>
  !t || (t.rotation === 0 && t.orientationRotation === 0 && !t.crop);

const sameValues = <T extends object>(a: T, b: T): boolean =>
  (Object.keys(b) as (keyof T)[]).every((k) => a[k] === b[k]);

export type CompareRequest =
  | { kind: 'file' }
  | { kind: 'display'; transform: Transform | null }
  | { kind: 'generic'; develop: Develop; transform: Transform | null }
  | { kind: 'nikon'; settings: NikonDevelop; transform: Transform | null; fullResolution: boolean };

// The native render that shows the photo as edited: Nikon's development for
// a NEF/NRW with its own settings, the generic development for other RAW
// files with a changed development, else the display preview with the
// geometry applied (which answers the file itself for an unedited photo).
export function compareRequest(path: string, meta: PhotoMeta | undefined, fullResolution: boolean): CompareRequest {
  const transform = meta && !isIdentity(meta.transform) ? meta.transform : null;
  if (isNikonRaw(path)) {
    const settings = meta?.develop.nikon ?? nikonDefaults();
    if (!sameValues(settings, nikonDefaults())) return { kind: 'nikon', settings, transform, fullResolution };
  }
  if (isGenericRaw(path) && meta && !sameValues({ ...meta.develop, nikon: undefined }, { ...developDefaults(), nikon: undefined })) {
    return { kind: 'generic', develop: meta.develop, transform };
  }
  if (!transform && /\.(jpe?g|png|webp)$/i.test(path)) return { kind: 'file' };
  return { kind: 'display', transform };
}
