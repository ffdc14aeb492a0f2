// Which address the preview shows for a photo, and when: the file itself for
// JPEG, PNG and WebP; the native display decode for RAW, TIFF, AVIF and HEIF;
// a development render for an edited RAW, 350 ms after the last change and
// never two at a time from one source.
import { useEffect, useRef, useState } from 'preact/hooks';
import { assetUrl } from '../api/asset';
import { errorText } from '../api/bridge';
import { decodeRawForDisplay, developGenericPreview, developNikonPreview } from '../api/commands';
import type { Develop, NikonDevelop, Transform } from '../api/types';
import { isGenericRaw, isNikonRaw, isRawPath, nikonDefaults } from '../stores/photoMeta';
import { notePreview } from './previewTiming';
import { renditionSize, requestRendition } from './displayRenditions';

export const DEVELOP_DELAY_MS = 350;
const DECODED_EXTENSIONS = new Set(['tif', 'tiff', 'avif', 'heic', 'heif']);

export function needsDecoding(path: string): boolean {
  const dot = path.lastIndexOf('.');
  const ext = (dot < 0 ? path : path.slice(dot + 1)).toLowerCase();
  return isRawPath(path) || DECODED_EXTENSIONS.has(ext);
}

// One pending display decode per [path, transform] for the whole page.
const pendingDecodes = new Map<string, Promise<string>>();

export function sharedDisplayDecode(path: string, transform: Transform | null = null): Promise<string> {
  const key = JSON.stringify([path, transform ?? null]);
  const pending = pendingDecodes.get(key);
  if (pending) return pending;
  const p = decodeRawForDisplay(path, transform ?? null);
  pendingDecodes.set(key, p);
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

  useEffect(() => {
    let over = false;
    const cb = () => callbacks.current;
    cb().onError(null);
    cb().onPending?.(false);
    const photoChanged = previousPath.current !== path;
    previousPath.current = path;
    if (photoChanged) setShown({ path, url: null });
    if (path === null) return;
    const show = (u: string) => {
      notePreview('source', path);
      setShown({ path, url: u });
      cb().onShown?.(path, u);
    };
    if (!decode) {
      notePreview('source', path);
      setShown({ path, url: assetUrl(path) });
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
  }, [path, decode, nikonKey, genericKey, fullResolution]);

  return shown.path === path ? shown.url : null;
}

// The neighbours of the current photo, fetched ahead: five on each side, at
// most 32 kept, least recently used dropped first.
export const PRELOAD_RADIUS = 5;
export const PRELOAD_KEEP = 32;

export interface Rendition {
  bitmap: ImageBitmap | null;
  ready: Promise<ImageBitmap | null>;
}

export function createPreviewPreloader(makeImage: () => HTMLImageElement = () => new Image()) {
  const table = new Map<string, HTMLImageElement>();
  const renditions = new Map<string, Rendition & { path: string; cancel: () => void; setPriority: (p: number) => void }>();
  // Distance of each photo of the window from the current one.
  let distance = new Map<string, number>();
  // A photo much larger than the view gets a rendition made (once its size
  // is known); a small one is decoded ahead instead.
  const ensureRendition = (path: string, img: HTMLImageElement) => {
    const url = img.getAttribute('src') ?? '';
    if (!img.complete || !(img.naturalWidth > 0) || renditions.has(url)) return;
    const size = renditionSize(img.naturalWidth, img.naturalHeight);
    if (size === null) {
      img.decode?.().catch(() => {});
      return;
    }
    const job = requestRendition(url, size, distance.get(path) ?? PRELOAD_RADIUS + 1);
    const r = { path, bitmap: null as ImageBitmap | null, ready: job.promise, cancel: job.cancel, setPriority: job.setPriority };
    renditions.set(url, r);
    job.promise.then((b) => {
      if (renditions.get(url) === r) r.bitmap = b;
    });
  };
  const load = (path: string, url: string) => {
    const img = makeImage();
    img.decoding = 'async';
    img.onload = () => {
      if (table.get(path) === img) ensureRendition(path, img);
    };
    img.src = url;
    table.set(path, img);
  };
  const forget = (img: HTMLImageElement) => {
    const url = img.getAttribute('src') ?? '';
    const r = renditions.get(url);
    if (r) {
      renditions.delete(url);
      r.cancel();
      // Left to the collector: closing a bitmap that came from a worker made
      // WebKitGTK's allocator abort the web process ("pas panic").
    }
  };
  function trim() {
    while (table.size > PRELOAD_KEEP) {
      const [oldest, img] = table.entries().next().value as [string, HTMLImageElement];
      table.delete(oldest);
      forget(img);
      // The photo on screen may be one of ours: it keeps its picture.
      if (!img.isConnected) img.src = '';
    }
  }
  return {
    table,
    // A preloaded element showing this address (loaded or still loading).
    find(url: string): HTMLImageElement | undefined {
      for (const img of table.values()) if (img.getAttribute('src') === url) return img;
      return undefined;
    },
    // The display-size picture of this address: made, coming, or none.
    rendition(url: string): Rendition | undefined {
      return renditions.get(url);
    },
    // The rendition for a loaded image of this address, asked for now (first
    // in line) when the photo is large; undefined when it is shown as it is.
    renditionOf(url: string, img: HTMLImageElement): Rendition | undefined {
      const held = renditions.get(url);
      if (held) return held;
      const size = renditionSize(img.naturalWidth, img.naturalHeight);
      if (size === null) return undefined;
      const job = requestRendition(url, size, 0);
      const path = [...table.entries()].find(([, i]) => i.getAttribute('src') === url)?.[0] ?? url;
      const r = { path, bitmap: null as ImageBitmap | null, ready: job.promise, cancel: job.cancel, setPriority: job.setPriority };
      renditions.set(url, r);
      job.promise.then((b) => {
        if (renditions.get(url) === r) r.bitmap = b;
      });
      return r;
    },
    // `radius` is narrowed by the view while a key is held (see PreviewView).
    update(paths: readonly string[], current: number, radius = PRELOAD_RADIUS) {
      if (paths.length === 0) return;
      const lo = Math.max(0, current - radius);
      const hi = Math.min(paths.length - 1, current + radius);
      distance = new Map();
      for (let k = lo; k <= hi; k++) distance.set(paths[k], Math.abs(k - current));
      // Renditions not made yet follow the window: the nearest first, and
      // none for photos the window has left (so the queue never outgrows it).
      for (const [url, r] of renditions) {
        if (r.bitmap) continue;
        const d = distance.get(r.path);
        if (d === undefined) {
          r.cancel();
          renditions.delete(url);
        } else r.setPriority(d);
      }
      for (let k = lo; k <= hi; k++) {
        const path = paths[k];
        const held = table.get(path);
        if (held) {
          table.delete(path);
          table.set(path, held);
          ensureRendition(path, held);
          continue;
        }
        if (isRawPath(path)) {
          decodeRawForDisplay(path, null).then(
            (p) => {
              if (!table.has(path)) {
                load(path, assetUrl(p));
                trim();
              }
            },
            () => {},
          );
        } else {
          load(path, assetUrl(path));
        }
      }
      trim();
    },
  };
}
