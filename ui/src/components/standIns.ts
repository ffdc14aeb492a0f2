// Thumbnails that stand in for a photo's display picture while it is made:
// a step never shows an empty preview. The 640-pixel thumbnails of the photos
// around the current one (ahead of it while a key is held) are asked of the
// shared thumbnail queue, ahead of the cells waiting there, and decoded off
// the page's thread, so that the step
// that reaches a photo paints its thumbnail in the same frame; the display
// picture then takes its place in the same box.
import { assetUrl } from '../api/asset';
import { decodedImage, type NaturalSize } from './displayRenditions';
import { thumbnailQueue, type QueueHandle, type ThumbnailQueue } from './thumbnailQueue';

// Decoded thumbnails kept (640 pixels on the long side: about 1 MB each).
export const STAND_IN_KEEP = 24;

export interface StandIn {
  image: HTMLImageElement;
  // the photo's own size, upright (the thumbnail's record)
  natural: NaturalSize;
}

interface Entry {
  handle: QueueHandle | null;
  standIn: StandIn | null;
  // settled when the thumbnail is decoded or has failed
  ready: Promise<void>;
}

export type ImageDecoder = (url: string) => Promise<HTMLImageElement | null>;

export function createStandIns(queue: ThumbnailQueue = thumbnailQueue, decode: ImageDecoder = decodedImage, keep = STAND_IN_KEEP) {
  // Photo path -> its entry, least recently wanted first.
  const table = new Map<string, Entry>();

  const drop = (path: string) => {
    const e = table.get(path);
    if (!e) return;
    e.handle?.cancel();
    table.delete(path);
  };

  function add(path: string): Entry {
    let settle!: () => void;
    const entry: Entry = { handle: null, standIn: null, ready: new Promise<void>((r) => (settle = r)) };
    const load = async (t: { path: string; width: number; height: number }) => {
      const image = await decode(assetUrl(t.path));
      if (table.get(path) === entry && image && t.width > 0 && t.height > 0) {
        entry.standIn = { image, natural: { w: t.width, h: t.height } };
      }
    };
    const known = queue.known(path);
    if (known) void load(known).finally(settle);
    else {
      const handle = queue.request(path, false);
      entry.handle = handle;
      handle.promise.then(load).catch(() => {}).finally(settle);
    }
    return entry;
  }

  return {
    // Keeps (and fetches) the thumbnails of these photos, the first ones the
    // most wanted; the least recently wanted beyond `keep` are let go.
    want(paths: readonly string[]) {
      // Asked for in order (the queue serves first come first), then kept
      // with the most wanted as the most recent.
      const entries = paths.map((path) => table.get(path) ?? add(path));
      queue.promote(paths);
      for (let i = paths.length - 1; i >= 0; i--) {
        table.delete(paths[i]);
        table.set(paths[i], entries[i]);
      }
      while (table.size > keep) drop(table.keys().next().value as string);
    },
    // The decoded stand-in of a photo, when it is ready.
    get(path: string): StandIn | null {
      return table.get(path)?.standIn ?? null;
    },
    // Settles once the photo's stand-in is ready or has failed; null when the
    // photo is not wanted.
    ready(path: string): Promise<void> | null {
      return table.get(path)?.ready ?? null;
    },
    size: () => table.size,
  };
}

export type StandIns = ReturnType<typeof createStandIns>;

// How far ahead the thumbnails are fetched while a key is held: at about 30
// steps a second the thumbnail of each photo reached must be decoded before.
export const STAND_IN_AHEAD_HELD = 12;
export const STAND_IN_RADIUS = 5;

// The photos whose thumbnails should be at hand around photo `index`, the
// nearest first and those ahead (in the direction of the last step) before
// those behind; while a key is held, further ahead and one behind.
export function standInWindow(paths: readonly string[], index: number, direction: 1 | -1, held: boolean): string[] {
  if (index < 0 || index >= paths.length) return [];
  const ahead = held ? STAND_IN_AHEAD_HELD : STAND_IN_RADIUS;
  const behind = held ? 1 : STAND_IN_RADIUS;
  const out = [paths[index]];
  for (let d = 1; d <= Math.max(ahead, behind); d++) {
    const forward = index + direction * d;
    const back = index - direction * d;
    if (d <= ahead && forward >= 0 && forward < paths.length) out.push(paths[forward]);
    if (d <= behind && back >= 0 && back < paths.length) out.push(paths[back]);
  }
  return out;
}
