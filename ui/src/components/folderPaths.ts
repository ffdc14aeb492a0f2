// Folder path rules of the explorer. "/" separates; a path containing "\"
// is taken as a Windows path only when it looks like one (a drive root),
// since on Linux "\" is an ordinary character of a file name.
const isDrivePath = (p: string) => /^[A-Za-z]:[\\/]/.test(p);
const sep = (p: string) => (isDrivePath(p) && p.includes('\\') ? '\\' : '/');

export function isInside(path: string, base: string): boolean {
  const s = sep(base);
  const fold = s === '\\' ? (x: string) => x.toLowerCase() : (x: string) => x;
  const p = fold(path);
  const b = fold(base);
  if (p === b) return true;
  return p.startsWith(b.endsWith(s) ? b : b + s);
}

export function parentOf(path: string): string | null {
  const s = sep(path);
  if (path === s) return null;
  if (/^[A-Za-z]:[\\/]$/.test(path)) return null;
  const i = path.lastIndexOf(s);
  if (i < 0) return null;
  if (i === 0) return s;
  if (i === 2 && path[1] === ':') return path.slice(0, 3);
  return path.slice(0, i);
}

export function rebase(path: string, oldBase: string, newBase: string): string {
  if (!isInside(path, oldBase)) return path;
  return newBase + path.slice(oldBase.length);
}

export function folderName(path: string): string {
  const i = path.lastIndexOf('/');
  const name = i >= 0 ? path.slice(i + 1) : path;
  return name === '' ? path : name;
}

// Favourites and recents after a folder was renamed (newPath) or moved to
// the Trash (null): entries inside it are rebased or dropped; no duplicates.
export function updatedFolderList(list: readonly string[], oldPath: string, newPath: string | null): string[] {
  const mapped = newPath === null ? list.filter((p) => !isInside(p, oldPath)) : list.map((p) => rebase(p, oldPath, newPath));
  return mapped.filter((p, i) => mapped.indexOf(p) === i);
}
