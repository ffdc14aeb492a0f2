// The native EXIF summary writes a text field as each stored part in double
// quotes, with backslash escapes and "\xNN" for every byte outside printable
// ASCII. People read (and type) the text itself: the parts unquoted, the bytes
// decoded as UTF-8 (what cameras and editors write), joined by ", ".

// The value's parts read back, or null when the value is not wholly in the
// quoted form (numbers, units, a date, a malformed quote).
export function quotedParts(value: string): string[] | null {
  const parts: string[] = [];
  let i = 0;
  const encoder = new TextEncoder();
  while (i < value.length) {
    if (value[i] !== '"') return null;
    const bytes: number[] = [];
    i++;
    for (;;) {
      if (i >= value.length) return null;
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
      } else return null;
    }
    i++;
    parts.push(new TextDecoder().decode(new Uint8Array(bytes.filter((b) => b !== 0))));
    if (i === value.length) break;
    if (value.slice(i, i + 2) !== ', ') return null;
    i += 2;
  }
  return parts.length > 0 ? parts : null;
}

// The text a person reads; any value not in the quoted form is shown as it came.
export function exifValueText(value: string): string {
  return quotedParts(value)?.join(', ') ?? value;
}

// The camera of the EXIF index is the maker's and the model's fields joined by
// one space, each in the quoted form: both halves are read back. Anything else
// reads as a single field.
export function exifIndexText(value: string): string {
  const whole = quotedParts(value);
  if (whole) return whole.join(', ');
  for (let at = value.indexOf('" "'); at >= 0; at = value.indexOf('" "', at + 1)) {
    const make = quotedParts(value.slice(0, at + 1));
    const model = make && quotedParts(value.slice(at + 2));
    if (make && model) return `${make.join(', ')} ${model.join(', ')}`;
  }
  return value;
}
