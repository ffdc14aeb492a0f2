// One page-wide queue of thumbnail requests: at most four get_thumbnail calls
// run at once, one call serves every cell that shows the same photo, and a
// request that is cancelled before it starts never reaches the native side.
import { getThumbnail } from '../api/commands';
import type { Thumbnail } from '../api/types';

export const MAX_IN_FLIGHT = 4;
// Answers remembered per photo (the preview stands a photo's thumbnail in
// while its display picture is made): small records, the latest ones kept.
export const KNOWN_KEEP = 1024;

interface Entry {
  key: string;
  path: string;
  regenerate: boolean;
  subscribers: number;
  started: boolean;
  settled: boolean;
  promise: Promise<Thumbnail>;
  resolve: (t: Thumbnail) => void;
  reject: (e: unknown) => void;
}

export interface QueueHandle {
  promise: Promise<Thumbnail>;
  cancel: () => void;
}

export type ThumbnailWork = (path: string, regenerate: boolean) => Promise<Thumbnail>;

export function createThumbnailQueue(work: ThumbnailWork = getThumbnail, limit = MAX_IN_FLIGHT) {
  const table = new Map<string, Entry>();
  const waiting: Entry[] = [];
  const known = new Map<string, Thumbnail>();
  const remember = (path: string, t: Thumbnail) => {
    known.delete(path);
    known.set(path, t);
    if (known.size > KNOWN_KEEP) known.delete(known.keys().next().value as string);
  };
  let running = 0;
  let peak = 0;

  const leave = (e: Entry) => {
    if (table.get(e.key) === e) table.delete(e.key);
  };

  function pump() {
    while (running < limit && waiting.length > 0) {
      const e = waiting.shift()!;
      e.started = true;
      running += 1;
      peak = Math.max(peak, running);
      let call: Promise<Thumbnail>;
      try {
        call = work(e.path, e.regenerate);
      } catch (err) {
        call = Promise.reject(err);
      }
      call.then(
        (t) => {
          remember(e.path, t);
          e.resolve(t);
        },
        (err) => {
          // A failure is never shared with a later request.
          leave(e);
          e.reject(err);
        },
      ).finally(() => {
        e.settled = true;
        running -= 1;
        if (e.subscribers === 0) leave(e);
        pump();
      });
    }
  }

  function request(path: string, regenerate = false): QueueHandle {
    const key = JSON.stringify([path, regenerate]);
    let e = table.get(key);
    if (!e) {
      let resolve!: (t: Thumbnail) => void;
      let reject!: (err: unknown) => void;
      const promise = new Promise<Thumbnail>((res, rej) => {
        resolve = res;
        reject = rej;
      });
      // Holders that cancelled do not listen; an unheard failure must not be
      // reported as unhandled.
      promise.catch(() => {});
      e = { key, path, regenerate, subscribers: 0, started: false, settled: false, promise, resolve, reject };
      table.set(key, e);
      waiting.push(e);
    }
    const entry = e;
    entry.subscribers += 1;
    pump();
    let done = false;
    return {
      promise: entry.promise,
      cancel() {
        if (done) return;
        done = true;
        entry.subscribers -= 1;
        if (entry.subscribers > 0) return;
        if (!entry.started) {
          const i = waiting.indexOf(entry);
          if (i >= 0) waiting.splice(i, 1);
        }
        if (!entry.started || entry.settled) leave(entry);
      },
    };
  }

  // Moves the waiting requests of these photos to the head of the line, in
  // the order given: the preview's current photo and those just ahead of it
  // go before cells further along the strip.
  function promote(paths: readonly string[]) {
    const first: Entry[] = [];
    for (const p of paths) {
      const e = table.get(JSON.stringify([p, false]));
      const i = e && !e.started ? waiting.indexOf(e) : -1;
      if (i >= 0) first.push(...waiting.splice(i, 1));
    }
    waiting.unshift(...first);
  }

  return {
    request,
    promote,
    // The latest answer for a photo, if any (whoever asked for it).
    known: (path: string): Thumbnail | undefined => known.get(path),
    // A thumbnail that failed to load from its file is not offered again.
    forget: (path: string) => void known.delete(path),
    inFlight: () => running,
    waitingCount: () => waiting.length,
    // the most requests that ran at once since the last reset (benchmarks read it)
    peakInFlight: () => peak,
    resetPeak: () => {
      peak = running;
    },
  };
}

export type ThumbnailQueue = ReturnType<typeof createThumbnailQueue>;

export const thumbnailQueue: ThumbnailQueue = createThumbnailQueue();
