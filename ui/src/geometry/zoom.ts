// Zoom and pan arithmetic of the preview. Pan is in pixels from the centred
// position; zoom is the factor over the fitted frame.
import type { Size } from './frame';

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 8;
export const ZOOM_STEP = 1.25;

export interface Point {
  x: number;
  y: number;
}

export function clampZoom(z: number): number {
  if (!Number.isFinite(z)) return MIN_ZOOM;
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, z));
}

// How far the enlarged frame may be moved before an edge of the photo comes
// inside the container; nothing at zoom 1.
export function panLimit(frame: Size, container: Size, zoom: number): Point {
  if (zoom <= 1) return { x: 0, y: 0 };
  return {
    x: Math.max(0, (frame.width * zoom - container.width) / 2),
    y: Math.max(0, (frame.height * zoom - container.height) / 2),
  };
}

export function limitPan(pan: Point, frame: Size, container: Size, zoom: number): Point {
  const l = panLimit(frame, container, zoom);
  const clamp = (v: number, m: number) => (m === 0 ? 0 : Math.min(m, Math.max(-m, v)));
  return { x: clamp(pan.x, l.x), y: clamp(pan.y, l.y) };
}

// The pan after changing zoom so that the point under `anchor` (relative to
// the container's centre) stays where it is.
export function anchoredPan(pan: Point, anchor: Point | null, previousZoom: number, zoom: number): Point {
  if (!anchor || previousZoom <= 0) return pan;
  const k = zoom / previousZoom;
  return { x: anchor.x + (pan.x - anchor.x) * k, y: anchor.y + (pan.y - anchor.y) * k };
}

// The zoom at which one image pixel is one screen pixel, or 2 when the
// sizes are not known yet.
export function actualPixelsZoom(naturalWidth: number | undefined, frameWidth: number): number {
  if (naturalWidth && naturalWidth > 0 && frameWidth > 0) return clampZoom(naturalWidth / frameWidth);
  return 2;
}

// The zoom label's number: pixel percentage when the natural size is known.
export function zoomPercent(zoom: number, frameWidth: number, naturalWidth: number | undefined): number {
  if (naturalWidth && naturalWidth > 0 && frameWidth > 0) return Math.round(((zoom * frameWidth) / naturalWidth) * 100);
  return Math.round(zoom * 100);
}
