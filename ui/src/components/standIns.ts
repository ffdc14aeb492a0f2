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

// Decoded thumbnails kept: as many as a held key's window (640 pixels on the
// long side: about 1.1 MB each decoded), and within a budget of decoded bytes
// that larger thumbnails reach first. The photos of the latest window are
// kept whatever they weigh: letting them go would fetch them again at once.
export const STAND_IN_KEEP = 14;
export const STAND_IN_BYTES = 16 * 1024 * 1024;

export interface StandIn {
  image: HTMLImageElement;
  // the photo's own size, upright (the thumbnail's record)
  natural: NaturalSize;
}

interface Entry {
  handle: QueueHandle | null;
  standIn: StandIn | null;
  // the decoded picture's size in memory (four bytes a pixel)
  bytes: number;
  // settled when the thumbnail is decoded or has failed
  ready: Promise<void>;
}

export type ImageDecoder = (url: string) => Promise<HTMLImageElement | null>;

export function createStandIns(queue: ThumbnailQueue = thumbnailQueue, decode: ImageDecoder = decodedImage, keep = STAND_IN_KEEP, budget = STAND_IN_BYTES) {
  // Photo path -> its entry, least recently wanted first.
  const table = new Map<string, Entry>();
  let bytes = 0;
  // the photos of the latest window, never let go to meet the budget
  let latest = new Set<string>();

  const drop = (path: string) => {
    const e = table.get(path);
    if (!e) return;
    e.handle?.cancel();
    bytes -= e.bytes;
    table.delete(path);
  };

  // Lets the least recently wanted go while the table holds too many or
  // weighs too much.
  const trim = () => {
    for (const path of table.keys()) {
      if (table.size <= keep && bytes <= budget) return;
      if (!latest.has(path)) drop(path);
    }
  };

  function add(path: string): Entry {
    let settle!: () => void;
    const entry: Entry = { handle: null, standIn: null, bytes: 0, ready: new Promise<void>((r) => (settle = r)) };
    const load = async (t: { path: string; width: number; height: number }) => {
      const image = await decode(assetUrl(t.path));
      if (table.get(path) === entry && image && t.width > 0 && t.height > 0) {
        entry.standIn = { image, natural: { w: t.width, h: t.height } };
        entry.bytes = image.naturalWidth * image.naturalHeight * 4;
        bytes += entry.bytes;
        trim();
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
    // most wanted; the least recently wanted beyond `keep` entries or the
    // budget of bytes are let go.
    want(paths: readonly string[]) {
      // Asked for in order (the queue serves first come first), then kept
      // with the most wanted as the most recent.
      const entries = paths.map((path) => table.get(path) ?? add(path));
      queue.promote(paths);
      for (let i = paths.length - 1; i >= 0; i--) {
        table.delete(paths[i]);
        table.set(paths[i], entries[i]);
      }
      latest = new Set(paths);
      trim();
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
    bytes: () => bytes,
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
