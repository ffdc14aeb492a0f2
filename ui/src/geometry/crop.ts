// The crop rectangle's rules: aspect presets, reshaping to a ratio, and the
// eight handles and the move of the crop overlay. Crops are fractions of the
// turned, straightened photo; ratios here are fraction ratios (width / height
// of the rectangle in fractions) unless said otherwise.
import type { CropRect } from '../api/types';

export const MIN_CROP = 0.02;

export interface CropPreset {
  key: string;
  // a text key for "free" and "original"; the fixed label otherwise
  label: string;
  pixelRatio: number | null;
}

export const CROP_PRESETS: readonly CropPreset[] = [
  { key: 'free', label: '自由', pixelRatio: null },
  { key: 'original', label: '元の比率', pixelRatio: null },
  { key: '1:1', label: '1:1', pixelRatio: 1 },
  { key: '4:3', label: '4:3', pixelRatio: 4 / 3 },
  { key: '3:2', label: '3:2', pixelRatio: 3 / 2 },
  { key: '16:9', label: '16:9', pixelRatio: 16 / 9 },
  { key: '16:10', label: '16:10', pixelRatio: 16 / 10 },
  { key: '5:4', label: '5:4', pixelRatio: 5 / 4 },
  { key: '7:5', label: '7:5', pixelRatio: 7 / 5 },
  { key: '3:4', label: '3:4 (縦)', pixelRatio: 3 / 4 },
  { key: '2:3', label: '2:3 (縦)', pixelRatio: 2 / 3 },
  { key: '9:16', label: '9:16 (縦)', pixelRatio: 9 / 16 },
];

export type CropHandle = 'move' | 'tl' | 'tc' | 'tr' | 'ml' | 'mr' | 'bl' | 'bc' | 'br';
export const CROP_HANDLES: readonly Exclude<CropHandle, 'move'>[] = ['tl', 'tc', 'tr', 'ml', 'mr', 'bl', 'bc', 'br'];

export const FULL_CROP: CropRect = { x: 0, y: 0, width: 1, height: 1 };

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// The fraction ratio a preset asks for on a photo of the given turned aspect
// (pixel width / height), or null for a free shape.
export function presetRatio(key: string, orientedAspect: number | null | undefined): number | null {
  if (key === 'free') return null;
  if (!orientedAspect || !Number.isFinite(orientedAspect) || orientedAspect <= 0) return null;
  if (key === 'original') return 1;
  const p = CROP_PRESETS.find((x) => x.key === key);
  if (!p || p.pixelRatio === null) return null;
  return p.pixelRatio / orientedAspect;
}

// The crop reshaped to the ratio about its centre, keeping its width unless
// that makes it too high.
export function fitCropToRatio(crop: CropRect, ratio: number): CropRect {
  const cx = crop.x + crop.width / 2;
  const cy = crop.y + crop.height / 2;
  let width = crop.width;
  let height = width / ratio;
  if (height > 1) {
    height = 1;
    width = height * ratio;
  }
  if (width > 1) {
    width = 1;
    height = width / ratio;
  }
  return { x: clamp(cx - width / 2, 0, 1 - width), y: clamp(cy - height / 2, 0, 1 - height), width, height };
}

// The largest centred crop of the ratio.
export function centredCrop(ratio: number): CropRect {
  const width = ratio >= 1 ? 1 : ratio;
  const height = ratio >= 1 ? 1 / ratio : 1;
  return { x: (1 - width) / 2, y: (1 - height) / 2, width, height };
}

const touchesLeft = (h: CropHandle) => h === 'tl' || h === 'ml' || h === 'bl';
const touchesTop = (h: CropHandle) => h === 'tl' || h === 'tc' || h === 'tr';
const touchesRight = (h: CropHandle) => h === 'tr' || h === 'mr' || h === 'br';
const touchesBottom = (h: CropHandle) => h === 'bl' || h === 'bc' || h === 'br';

// The crop after dragging `handle` by (dx, dy) frame fractions from the
// crop `start`, optionally held to the fraction ratio r.
export function dragCrop(handle: CropHandle, start: CropRect, dx: number, dy: number, r: number | null): CropRect {
  const { x: x0, y: y0, width: w0, height: h0 } = start;
  if (handle === 'move') {
    return { x: clamp(x0 + dx, 0, 1 - w0), y: clamp(y0 + dy, 0, 1 - h0), width: w0, height: h0 };
  }
  let x = x0;
  let y = y0;
  let width = w0;
  let height = h0;
  if (touchesLeft(handle)) {
    x = clamp(x0 + dx, 0, x0 + w0 - MIN_CROP);
    width = x0 + w0 - x;
  }
  if (touchesTop(handle)) {
    y = clamp(y0 + dy, 0, y0 + h0 - MIN_CROP);
    height = y0 + h0 - y;
  }
  if (touchesRight(handle)) width = clamp(w0 + dx, MIN_CROP, 1 - x0);
  if (touchesBottom(handle)) height = clamp(h0 + dy, MIN_CROP, 1 - y0);

  if (r !== null && r > 0 && Number.isFinite(r)) {
    // Growing the short side gives the shape; after the sides are limited
    // to the room left, the shape is restored by shrinking the long side,
    // which keeps the crop inside the photo (growing again would push it out).
    const fit = () => {
      if (width / height > r) height = width / r;
      else width = height * r;
    };
    const shrinkToFit = () => {
      if (width / height > r) width = height * r;
      else height = width / r;
    };
    switch (handle) {
      case 'tl':
        fit();
        width = Math.min(width, x0 + w0);
        height = Math.min(height, y0 + h0);
        shrinkToFit();
        x = x0 + w0 - width;
        y = y0 + h0 - height;
        break;
      case 'tr':
        fit();
        width = Math.min(width, 1 - x0);
        height = Math.min(height, y0 + h0);
        shrinkToFit();
        y = y0 + h0 - height;
        break;
      case 'bl':
        fit();
        width = Math.min(width, x0 + w0);
        height = Math.min(height, 1 - y0);
        shrinkToFit();
        x = x0 + w0 - width;
        break;
      case 'br':
        fit();
        width = Math.min(width, 1 - x0);
        height = Math.min(height, 1 - y0);
        shrinkToFit();
        break;
      case 'tc':
      case 'bc':
        height = Math.min(height, handle === 'tc' ? y0 + h0 : 1 - y0);
        width = height * r;
        if (width > 1) {
          width = 1;
          height = width / r;
        }
        x = clamp(x0 + w0 / 2 - width / 2, 0, 1 - width);
        if (handle === 'tc') y = y0 + h0 - height;
        break;
      case 'ml':
      case 'mr':
        height = width / r;
        if (height > 1) {
          height = 1;
          width = height * r;
        }
        y = clamp(y0 + h0 / 2 - height / 2, 0, 1 - height);
        if (handle === 'ml') x = x0 + w0 - width;
        break;
    }
  }
  return { x, y, width: Math.max(width, MIN_CROP), height: Math.max(height, MIN_CROP) };
}

// Where each handle sits, in fractions of the frame.
export function handlePosition(handle: Exclude<CropHandle, 'move'>, c: CropRect): { x: number; y: number } {
  const xs = { l: c.x, c: c.x + c.width / 2, r: c.x + c.width };
  const ys = { t: c.y, m: c.y + c.height / 2, b: c.y + c.height };
  const row = handle[0] as 't' | 'm' | 'b';
  const col = handle[1] as 'l' | 'c' | 'r';
  return { x: xs[col], y: ys[row] };
}

export const HANDLE_CURSORS: Record<Exclude<CropHandle, 'move'>, string> = {
  tl: 'nwse-resize', br: 'nwse-resize', tr: 'nesw-resize', bl: 'nesw-resize',
  tc: 'ns-resize', bc: 'ns-resize', ml: 'ew-resize', mr: 'ew-resize',
};
