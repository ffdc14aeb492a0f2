// Which address the preview shows for a photo, and when: the file itself for
// JPEG, PNG and WebP; the native display decode for RAW, TIFF, AVIF and HEIF;
// a development render for an edited RAW, 350 ms after the last change and
// never two at a time from one source.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { assetUrl, withQuery } from '../api/asset';
import { errorText } from '../api/bridge';
import { decodeRawForDisplay, developGenericPreview, developNikonPreview } from '../api/commands';
import type { Develop, NikonDevelop, Transform } from '../api/types';
import { isGenericRaw, isNikonRaw, isRawPath, nikonDefaults } from '../stores/photoMeta';
import { photoVersions } from '../stores/photoVersions';
import { notePreview } from './previewTiming';
import { currentBox, renditionQueue, type Rendition, type RenditionQueue } from './displayRenditions';

export const DEVELOP_DELAY_MS = 350;

export { notePhotoRewritten, photoVersions } from '../stores/photoVersions';

// The address of a photo's picture with the photo's version, if any.
export function versioned(url: string, path: string): string {
  const v = photoVersions.peek().get(path);
  return v ? withQuery(url, 'v', v) : url;
}
const DECODED_EXTENSIONS = new Set(['tif', 'tiff', 'avif', 'heic', 'heif']);

export function needsDecoding(path: string): boolean {
  const dot = path.lastIndexOf('.');
  const ext = (dot < 0 ? path : path.slice(dot + 1)).toLowerCase();
  return isRawPath(path) || DECODED_EXTENSIONS.has(ext);
}

// The plain display decodes answered lately (photo path -> decoded file), so
// a step back to a RAW photo knows its address while rendering.
const RESOLVED_KEEP = 256;
const resolvedDecodes = new Map<string, string>();
function remember(path: string, shown: string) {
  resolvedDecodes.delete(path);
  resolvedDecodes.set(path, shown);
  if (resolvedDecodes.size > RESOLVED_KEEP) resolvedDecodes.delete(resolvedDecodes.keys().next().value as string);
}

// The address of a photo's plain picture when it is known without waiting:
// the file itself, or a display decode answered before.
export function knownAddress(path: string): string | null {
  if (!needsDecoding(path)) return versioned(assetUrl(path), path);
  const shown = resolvedDecodes.get(path);
  return shown === undefined ? null : versioned(assetUrl(shown), path);
}

// One pending display decode per [path, transform] for the whole page.
const pendingDecodes = new Map<string, Promise<string>>();

export function sharedDisplayDecode(path: string, transform: Transform | null = null): Promise<string> {
  const key = JSON.stringify([path, transform ?? null]);
  const pending = pendingDecodes.get(key);
  if (pending) return pending;
  const p = decodeRawForDisplay(path, transform ?? null);
  pendingDecodes.set(key, p);
  if (transform === null) p.then((shown) => remember(path, shown), () => {});
  const forget = () => {
    if (pendingDecodes.get(key) === p) pendingDecodes.delete(key);
  };
  p.then(forget, forget);
  return p;
}

const differsFromDefaults = (n: NikonDevelop) => {
  const d = nikonDefaults();
  return (Object.keys(d) as (keyof NikonDevelop)[]).some((k) => n[k] !== d[k]);
};

export interface PreviewSourceInputs {
  path: string | null;
  nikonSettings?: NikonDevelop | null;
  onError: (text: string | null) => void;
  transform?: Transform | null;
  onPending?: (pending: boolean) => void;
  fullResolution?: boolean;
  develop?: Develop | null;
  // told each shown address of a RAW photo (the edited-thumbnail rule)
  onShown?: (path: string, url: string) => void;
}

export function usePreviewSource(i: PreviewSourceInputs): string | null {
  // The address is kept with the photo it shows: in the render right after a
  // change of photo the old address must not count for the new photo.
  const [shown, setShown] = useState<{ path: string | null; url: string | null }>({ path: null, url: null });
  const callbacks = useRef(i);
  callbacks.current = i;
  const previousPath = useRef<string | null>(null);
  const chain = useRef<Promise<unknown>>(Promise.resolve());

  const path = i.path;
  const decode = path !== null && needsDecoding(path);
  const transform = i.transform ?? null;
  const nikon = path !== null && isNikonRaw(path) ? i.nikonSettings ?? null : null;
  const nikonKey = nikon && differsFromDefaults(nikon) ? JSON.stringify([nikon, transform]) : null;
  const genericKey = path !== null && isGenericRaw(path) && i.develop ? JSON.stringify([i.develop, transform]) : null;
  const fullResolution = i.fullResolution ?? false;
  const version = path !== null ? photoVersions.value.get(path) ?? 0 : 0;

  useEffect(() => {
    let over = false;
    const cb = () => callbacks.current;
    cb().onError(null);
    cb().onPending?.(false);
    const photoChanged = previousPath.current !== path;
    previousPath.current = path;
    if (photoChanged) setShown({ path, url: null });
    if (path === null) return;
    const show = (address: string) => {
      const u = versioned(address, path);
      notePreview('source', path);
      setShown({ path, url: u });
      cb().onShown?.(path, u);
    };
    if (!decode) {
      notePreview('source', path);
      setShown({ path, url: versioned(assetUrl(path), path) });
      return;
    }
    const develop = (request: () => Promise<string>) => {
      cb().onPending?.(true);
      let developed = false;
      if (photoChanged) {
        sharedDisplayDecode(path, null).then(
          (p) => {
            if (!over && !developed) show(assetUrl(p));
          },
          () => {},
        );
      }
      const timer = setTimeout(() => {
        chain.current = chain.current
          .catch(() => {})
          .then(async () => {
            if (over) return;
            try {
              const p = await request();
              developed = true;
              if (over) return;
              show(assetUrl(p));
              cb().onPending?.(false);
            } catch (e) {
              if (over) return;
              cb().onError(errorText(e));
              cb().onPending?.(false);
            }
          });
      }, DEVELOP_DELAY_MS);
      return () => clearTimeout(timer);
    };
    let cancelTimer: (() => void) | undefined;
    if (genericKey !== null) {
      const d = callbacks.current.develop!;
      cancelTimer = develop(() => developGenericPreview(path, d, transform));
    } else if (nikonKey !== null) {
      const n = nikon!;
      cancelTimer = develop(() => developNikonPreview(path, n, transform, fullResolution));
    } else {
      const t = isNikonRaw(path) ? transform : null;
      sharedDisplayDecode(path, t).then(
        (p) => {
          if (!over) show(assetUrl(p));
        },
        (e) => {
          if (!over) cb().onError(errorText(e));
        },
      );
    }
    return () => {
      over = true;
      cancelTimer?.();
    };
  }, [path, decode, nikonKey, genericKey, fullResolution, version]);

  // Known while rendering, the address is shown in the same frame as the
  // step; the effect above only confirms it (or brings a development).
  const immediate = path !== null ? knownAddress(path) : null;
  useLayoutEffect(() => {
    if (path !== null && immediate !== null) notePreview('source', path);
  }, [path, immediate]);
  return shown.path === path && shown.url !== null ? shown.url : immediate;
}

// The neighbours of the current photo, fetched ahead as display-size
// pictures: five on each side, at most 32 kept, least recently used dropped
// first.
export const PRELOAD_RADIUS = 5;
export const PRELOAD_KEEP = 32;

interface Preloaded {
  // the photo's address, once known (a RAW's after its display decode)
  url: string | null;
  rendition: Rendition | null;
}

export function createPreviewPreloader(queue: RenditionQueue = renditionQueue) {
  // Photo path -> what is held for it, least recently used first.
  const table = new Map<string, Preloaded>();
  // Distance of each photo of the window from the current one.
  let distance = new Map<string, number>();

  const drop = (entry: Preloaded) => {
    entry.rendition?.cancel();
    entry.rendition?.release();
    entry.rendition = null;
  };
  // A picture made for another size of the view is made again.
  const fresh = (entry: Preloaded, priority: number): Rendition | null => {
    if (entry.url === null) return null;
    const box = currentBox();
    if (entry.rendition && entry.rendition.box !== box) drop(entry);
    if (!entry.rendition && box !== null) entry.rendition = queue.request(entry.url, priority);
    return entry.rendition;
  };
  const entryOf = (url: string): Preloaded | undefined => {
    for (const e of table.values()) if (e.url === url) return e;
    return undefined;
  };
  function trim() {
    while (table.size > PRELOAD_KEEP) {
      const [oldest, entry] = table.entries().next().value as [string, Preloaded];
      table.delete(oldest);
      drop(entry);
    }
  }

  return {
    table,
    // The display-size picture of this address: made, coming, or none.
    rendition(url: string): Rendition | undefined {
      const e = entryOf(url);
      return e ? fresh(e, 0) ?? undefined : undefined;
    },
    // The same, asked for now (first in line) when nothing is held yet.
    ensure(url: string, path: string): Rendition | undefined {
      let e = entryOf(url);
      if (!e) {
        const held = table.get(path);
        if (held) drop(held);
        e = { url, rendition: null };
        table.delete(path);
        table.set(path, e);
        trim();
      }
      return fresh(e, 0) ?? undefined;
    },
    // `radius` photos on each side; while a key is held the view asks for
    // none behind and `ahead` photos ahead in the direction of the steps
    // instead (see PreviewView).
    update(paths: readonly string[], current: number, radius = PRELOAD_RADIUS, held?: { ahead: number; direction: 1 | -1 }) {
      if (paths.length === 0) return;
      const forward = held ? held.direction : 1;
      const before = held ? 0 : radius;
      const after = held ? held.ahead : radius;
      const lo = Math.max(0, forward > 0 ? current - before : current - after);
      const hi = Math.min(paths.length - 1, forward > 0 ? current + after : current + before);
      // A culler mostly steps forward: of two photos as far away, the one
      // ahead comes first.
      distance = new Map();
      for (let k = lo; k <= hi; k++) {
        const d = (k - current) * forward;
        distance.set(paths[k], d >= 0 ? d : -d + 0.5);
      }
      // Pictures not made yet follow the window: the nearest first, and none
      // for photos the window has left (so the queue never outgrows it).
      for (const [path, entry] of table) {
        const r = entry.rendition;
        if (!r || r.done) continue;
        const d = distance.get(path);
        if (d === undefined) drop(entry);
        else r.setPriority(d);
      }
      const byDistance = [...distance.keys()].sort((a, b) => distance.get(a)! - distance.get(b)!);
      for (const path of byDistance) {
        let entry = table.get(path);
        if (entry) table.delete(path);
        else entry = { url: null, rendition: null };
        table.set(path, entry);
        if (entry.url !== null) {
          fresh(entry, distance.get(path)!);
          continue;
        }
        if (needsDecoding(path)) {
          const e = entry;
          sharedDisplayDecode(path, null).then(
            (p) => {
              if (table.get(path) !== e || e.url !== null) return;
              e.url = versioned(assetUrl(p), path);
              const d = distance.get(path);
              if (d !== undefined) fresh(e, d);
            },
            () => {},
          );
        } else {
          entry.url = versioned(assetUrl(path), path);
          fresh(entry, distance.get(path)!);
        }
      }
      trim();
    },
  };
}
