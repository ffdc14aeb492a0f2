// Box arithmetic shared by the preview and the thumbnail cells: where the
// photo's frame sits in its container, how the picture is turned inside it,
// and which part of it a crop shows. Pure functions of numbers, so the views
// stay thin and every rule is testable as a table.
import type { CropRect } from '../api/types';

export interface Size {
  width: number;
  height: number;
}

export interface Box {
  width: number;
  height: number;
  left: number;
  top: number;
}

export type QuarterTurn = 0 | 90 | 180 | 270;

// A stored orientation rounded to the nearest quarter turn, in 0..270.
export function quarterTurn(degrees: number): QuarterTurn {
  if (!Number.isFinite(degrees)) return 0;
  const q = Math.round(degrees / 90) * 90;
  return (((q % 360) + 360) % 360) as QuarterTurn;
}

export function isSideways(o: QuarterTurn): boolean {
  return o === 90 || o === 270;
}

// The aspect of the photo as seen after its quarter turn.
export function orientedAspect(aspect: number, o: QuarterTurn): number {
  return isSideways(o) ? 1 / aspect : aspect;
}

// The largest box of the given aspect that fits the container, centred.
export function fitBox(container: Size, aspect: number): Box {
  const { width: cw, height: ch } = container;
  if (!(cw > 0) || !(ch > 0) || !(aspect > 0) || !Number.isFinite(aspect)) return { width: 0, height: 0, left: 0, top: 0 };
  let width: number;
  let height: number;
  if (cw / ch > aspect) {
    height = ch;
    width = height * aspect;
  } else {
    width = cw;
    height = width / aspect;
  }
  return { width, height, left: (cw - width) / 2, top: (ch - height) / 2 };
}

// The preview's frame: the image aspect turned by o, fitted and centred.
export function fitFrame(container: Size, imageAspect: number, orientationRotation: number): Box {
  return fitBox(container, orientedAspect(imageAspect, quarterTurn(orientationRotation)));
}

// The picture element inside a frame of the given size: for a sideways turn
// the element is laid out with its sides swapped, centred on the frame, so
// that turning it about its centre fills the frame exactly.
export function turnedImageBox(frame: Size, o: QuarterTurn): Box {
  if (!isSideways(o)) return { width: frame.width, height: frame.height, left: 0, top: 0 };
  return {
    width: frame.height,
    height: frame.width,
    left: (frame.width - frame.height) / 2,
    top: (frame.height - frame.width) / 2,
  };
}

// The enlargement that keeps a straightened picture covering its frame:
// 1 unless filling is on; then cos|r| + max(f, 1/f) sin|r| for a frame of
// aspect f (width / height).
export function fillScale(rotationDegrees: number, frameAspect: number, fillRotation: boolean): number {
  if (!fillRotation || !rotationDegrees || !Number.isFinite(rotationDegrees)) return 1;
  const r = Math.abs((rotationDegrees * Math.PI) / 180);
  const f = frameAspect > 0 && Number.isFinite(frameAspect) ? frameAspect : 1;
  return Math.cos(r) + Math.max(f, 1 / f) * Math.sin(r);
}

// The CSS transform of the picture about its centre: quarter turn plus the
// straightening angle, then the fill scale.
export function pictureTransform(o: QuarterTurn, rotation: number, scale: number): string {
  const parts: string[] = [];
  const angle = o + (Number.isFinite(rotation) ? rotation : 0);
  if (angle) parts.push(`rotate(${angle}deg)`);
  if (scale !== 1) parts.push(`scale(${scale})`);
  return parts.length ? parts.join(' ') : 'none';
}

// A stored crop brought into a drawable range: sides 0.0001..1, corner
// inside the picture.
export function clampCrop(c: CropRect): CropRect {
  const num = (v: number, d: number) => (Number.isFinite(v) ? v : d);
  const width = Math.min(1, Math.max(0.0001, num(c.width, 1)));
  const height = Math.min(1, Math.max(0.0001, num(c.height, 1)));
  const x = Math.min(1 - width, Math.max(0, num(c.x, 0)));
  const y = Math.min(1 - height, Math.max(0, num(c.y, 0)));
  return { x, y, width, height };
}

export interface CroppedLayout {
  // the clipping box, in container coordinates
  clip: Box;
  // the whole turned picture, in clip coordinates
  picture: Box;
}

// Showing only the crop: the crop's own aspect is fitted into the container
// and the whole (turned) picture is drawn behind it, scaled so that the crop
// fills the clip. `aspect` is the picture's aspect after its quarter turn;
// the crop is in those turned coordinates, so this works for every turn: the
// views turn the element inside `picture` with `turnedImageBox`.
export function croppedLayout(container: Size, crop: CropRect, aspect: number): CroppedLayout {
  const c = clampCrop(crop);
  const cropAspect = (c.width * aspect) / c.height;
  const clip = fitBox(container, cropAspect);
  const w = clip.width / c.width;
  const h = w / aspect;
  return { clip, picture: { width: w, height: h, left: -c.x * w, top: -c.y * h } };
}

// The square thumbnail cell: the frame of the (turned) picture inside a cell
// of side `size`, or the whole cell while the natural size is unknown.
export function cellFrame(size: number, natural: { w: number; h: number } | null, o: QuarterTurn): Box {
  if (!natural || !(natural.w > 0) || !(natural.h > 0)) return { width: size, height: size, left: 0, top: 0 };
  const a = isSideways(o) ? natural.h / natural.w : natural.w / natural.h;
  if (a >= 1) {
    const height = size / a;
    return { width: size, height, left: 0, top: (size - height) / 2 };
  }
  const width = size * a;
  return { width, height: size, left: (size - width) / 2, top: 0 };
}

// A cropped cell: the crop's pixel aspect u fitted into the square, and the
// whole turned picture drawn behind it (same rule as the preview).
export function croppedCell(size: number, natural: { w: number; h: number }, o: QuarterTurn, crop: CropRect): CroppedLayout {
  const aspect = isSideways(o) ? natural.h / natural.w : natural.w / natural.h;
  return croppedLayout({ width: size, height: size }, crop, aspect);
}
