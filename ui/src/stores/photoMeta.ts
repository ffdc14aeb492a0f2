// The culling record of one photo as the store holds it, and the pure rules
// on records that many views share.
import type { CropRect, Develop, Label, NikonDevelop, SelectionStatus, Sidecar, Transform } from '../api/types';

export type { CropRect, Develop, Label, NikonDevelop, SelectionStatus, Transform };

export interface PhotoMeta {
  rating: number;
  label: Label;
  selectionStatus: SelectionStatus;
  develop: Develop;
  transform: Transform;
}

export const LABELS = ['red', 'yellow', 'green', 'blue', 'purple'] as const;
export const TONE_PROFILES = ['standard', 'natural', 'vivid', 'portrait'] as const;

// Copied, never shared: a record made from them may be changed by nobody else.
export const nikonDefaults = (): NikonDevelop => ({
  exposure: 0, whiteBalance: 1, pictureControl: 1, noiseReduction: 1, activeDLighting: 1,
});
export const developDefaults = (): Develop => ({
  exposure: 0, contrast: 0, highlights: 0, shadows: 0, saturation: 0, highlightProtection: 0, toneProfile: 'standard',
});
export const transformDefaults = (): Transform => ({ rotation: 0, orientationRotation: 0, crop: null, fillRotation: true });
export const defaultPhotoMeta = (): PhotoMeta => ({
  rating: 0, label: null, selectionStatus: 'none', develop: developDefaults(), transform: transformDefaults(),
});

const RAW_EXTENSIONS = new Set([
  'cr2', 'cr3', 'crw', 'nef', 'nrw', 'arw', 'srf', 'sr2', 'dng', 'raf', 'orf', 'rw2', 'rwl', 'pef', 'ptx', 'srw',
  'erf', '3fr', 'fff', 'x3f', 'dcr', 'kdc',
]);

export function isRawPath(path: string): boolean {
  const dot = path.lastIndexOf('.');
  return RAW_EXTENSIONS.has((dot < 0 ? path : path.slice(dot + 1)).toLowerCase());
}
export function isNikonRaw(path: string): boolean {
  const p = path.toLowerCase();
  return p.endsWith('.nef') || p.endsWith('.nrw');
}
export const isGenericRaw = (path: string): boolean => isRawPath(path) && !isNikonRaw(path);

function clampRating(v: unknown): number {
  const n = typeof v === 'number' && Number.isFinite(v) ? Math.round(v) : 0;
  return Math.min(5, Math.max(0, n));
}

function asLabel(v: unknown): Label {
  return (LABELS as readonly unknown[]).includes(v) ? (v as Label) : null;
}

export function normalizeSidecar(s: Sidecar | null | undefined): PhotoMeta {
  if (!s || typeof s !== 'object') return defaultPhotoMeta();
  const develop: Develop = { ...developDefaults(), ...(isObject(s.develop) ? s.develop : {}) };
  const t: Partial<Transform> = isObject(s.transform) ? s.transform : {};
  const d = transformDefaults();
  return {
    rating: clampRating(s.rating),
    label: asLabel(s.label),
    selectionStatus: s.selectionStatus === 'picked' || s.selectionStatus === 'rejected' ? s.selectionStatus : 'none',
    develop,
    transform: {
      rotation: t.rotation ?? d.rotation,
      orientationRotation: t.orientationRotation ?? d.orientationRotation,
      crop: t.crop ?? d.crop,
      fillRotation: t.fillRotation ?? d.fillRotation,
    },
  };
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
function isObject(v: unknown): v is Record<string, any> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function toSidecar(m: PhotoMeta): Sidecar {
  return {
    rating: m.rating, label: m.label, selectionStatus: m.selectionStatus, develop: m.develop, transform: m.transform,
    version: 2,
  };
}

// The text the write-back compares: equal records give equal texts.
export const metaJson = (m: PhotoMeta): string => JSON.stringify(toSidecar(m));

export function isDefaultMeta(m: PhotoMeta): boolean {
  const d = m.develop;
  const t = m.transform;
  if (m.rating !== 0 || m.label !== null || m.selectionStatus !== 'none') return false;
  if (t.rotation !== 0 || t.orientationRotation !== 0 || t.crop !== null) return false;
  if (d.nikon) {
    const n = nikonDefaults();
    for (const k of Object.keys(n) as (keyof NikonDevelop)[]) if (d.nikon[k] !== n[k]) return false;
  }
  return (
    d.exposure === 0 && d.contrast === 0 && d.highlights === 0 && d.shadows === 0 && d.saturation === 0 &&
    d.highlightProtection === 0 && d.toneProfile === 'standard'
  );
}

const TONES: Record<string, { brightness: number; contrast: number; saturate: number }> = {
  standard: { brightness: 1, contrast: 1, saturate: 1 },
  natural: { brightness: 1.01, contrast: 0.96, saturate: 0.96 },
  vivid: { brightness: 1.02, contrast: 1.08, saturate: 1.14 },
  portrait: { brightness: 1.03, contrast: 0.97, saturate: 1.04 },
};

// A CSS approximation of the generic development, shown until the native
// render of the preview is ready.
export function developPreviewFilter(d: Develop): string {
  const tone = TONES[d.toneProfile] ?? TONES.standard;
  const b =
    2 ** d.exposure * (1 + (-0.2 * d.highlights + 0.2 * d.shadows) / 100) * tone.brightness *
    (1 - 0.0015 * Math.max(0, d.highlightProtection));
  const c = (1 + (d.contrast + 0.3 * (d.highlights - d.shadows)) / 100) * tone.contrast;
  const s = (1 + d.saturation / 100) * tone.saturate;
  const [bt, ct, st] = [b.toFixed(3), c.toFixed(3), s.toFixed(3)];
  // No filter at all where it would change nothing: a filtered picture is
  // drawn through an offscreen pass on every frame, and the web view's
  // software compositor first compiles its drawing code for it (the first
  // photo of a folder waited for that).
  if (bt === '1.000' && ct === '1.000' && st === '1.000') return 'none';
  return `brightness(${bt}) contrast(${ct}) saturate(${st})`;
}
