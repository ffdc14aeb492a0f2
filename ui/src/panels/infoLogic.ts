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

// The native EXIF summary writes a text field as each stored part in double
// quotes, with backslash escapes and "\xNN" for every byte outside printable
// ASCII. People read the text itself: the parts unquoted, the bytes decoded
// as UTF-8 (what cameras and editors write), joined by ", ". Any other value
// (numbers, units, a date) is shown as it came.
export function exifValueText(value: string): string {
  const parts: string[] = [];
  let i = 0;
  const encoder = new TextEncoder();
  while (i < value.length) {
    if (value[i] !== '"') return value;
    const bytes: number[] = [];
    i++;
    for (;;) {
      if (i >= value.length) return value;
      const c = value[i];
      if (c === '"') break;
      if (c !== '\\') {
        bytes.push(...encoder.encode(c));
        i++;
        continue;
      }
      const next = value[i + 1];
      if (next === '"' || next === '\\') {
        bytes.push(next.charCodeAt(0));
        i += 2;
      } else if (next === 'x' && /^[0-9a-fA-F]{2}$/.test(value.slice(i + 2, i + 4))) {
        bytes.push(parseInt(value.slice(i + 2, i + 4), 16));
        i += 4;
      } else return value;
    }
    i++;
    parts.push(new TextDecoder().decode(new Uint8Array(bytes.filter((b) => b !== 0))));
    if (i === value.length) break;
    if (value.slice(i, i + 2) !== ', ') return value;
    i += 2;
  }
  return parts.length > 0 ? parts.join(', ') : value;
}
