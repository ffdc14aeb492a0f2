// The address under which the shell's asset scheme serves a local file.
// Every byte that is not unreserved is percent-encoded, so "#", "?", "%",
// spaces and non-ASCII names reach the shell as part of the path.
export function assetUrl(path: string): string {
  const bytes = new TextEncoder().encode(path);
  let out = 'asset://localhost';
  if (!path.startsWith('/')) out += '/';
  for (const b of bytes) {
    const c = String.fromCharCode(b);
    if (/[A-Za-z0-9\-_.~/]/.test(c) && b < 0x80) out += c;
    else out += '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

// An asset address with one more query parameter (the value is ours: sizes,
// versions, retry counts).
export function withQuery(url: string, key: string, value: string | number): string {
  return `${url}${url.includes('?') ? '&' : '?'}${key}=${value}`;
}
