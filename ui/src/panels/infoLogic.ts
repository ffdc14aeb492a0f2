// The pure rules of the transform and metadata sections.
import type { CropRect, Transform } from '../api/types';

// Tenths, halves upward: 0.25 gives 0.3 and -0.25 gives -0.2.
export const horizonRotation = (angle: number): number => Math.round(angle * 10) / 10;

export const transformIsDefault = (t: Transform): boolean => t.rotation === 0 && t.orientationRotation === 0 && t.crop === null;

export const cropText = (c: CropRect): string =>
  `${Math.round(c.x * 100)}%, ${Math.round(c.y * 100)}% — ${Math.round(c.width * 100)}×${Math.round(c.height * 100)}%`;

export const fileName = (path: string): string => path.split(/[/\\]/).pop() ?? path;

// The value every entry shares, or undefined when they differ (or there are none).
export function commonValue<V>(values: readonly V[]): V | undefined {
  if (values.length === 0) return undefined;
  return values.every((v) => v === values[0]) ? values[0] : undefined;
}
