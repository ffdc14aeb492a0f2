// Display-size pictures of the photos around the current one. The native
// side decodes a photo at the smallest JPEG scale that covers the preview,
// reduces it to the exact size the view fits it into and turns it upright
// (asset addresses with "display=<w>x<h>"); the page decodes the small answer
// once and then draws it pixel for pixel. WebKitGTK paints in software:
// drawing the full-size picture into the view decodes and smooths tens of
// megapixels on each repaint. Zooming in shows the full picture.
import { withQuery } from '../api/asset';

// The area the preview fits photos into, in device pixels (set by the view).
export const renditionArea = { width: 0, height: 0 };

// Pictures asked of the native side at once: more only queue there, and the
// nearest photo must not wait behind the window's far ends.
export const RENDITIONS_IN_FLIGHT = 3;

export interface NaturalSize {
  w: number;
  h: number;
}

export interface Rendition {
  url: string;
  // the box it was made for ("<w>x<h>")
  box: string;
  // decoded, ready to be placed; null while coming or when it failed
  image: HTMLImageElement | null;
  // the photo's own size, upright
  natural: NaturalSize | null;
  // settled once the picture is ready or failed (never rejects)
  ready: Promise<Rendition>;
  done: boolean;
  cancel: () => void;
  setPriority: (p: number) => void;
  // lets the picture's bytes go
  release: () => void;
}

export function currentBox(): string | null {
  const { width, height } = renditionArea;
  return width > 0 && height > 0 ? `${Math.round(width)}x${Math.round(height)}` : null;
}

export function displayAddress(url: string, box: string): string {
  return withQuery(url, 'display', box);
}

export function parseNaturalSize(text: string | null): NaturalSize | null {
  const m = /^(\d{1,6})x(\d{1,6})$/.exec(text ?? '');
  if (!m) return null;
  const w = Number(m[1]);
  const h = Number(m[2]);
  return w > 0 && h > 0 ? { w, h } : null;
}

export interface Loaded {
  image: HTMLImageElement;
  natural: NaturalSize | null;
  release: () => void;
}
export type RenditionLoader = (address: string) => Promise<Loaded | null>;

// An image element of the address, decoded off the page's thread before it
// is ever shown; null when it cannot be decoded.
export async function decodedImage(url: string): Promise<HTMLImageElement | null> {
  const image = new Image();
  image.decoding = 'async';
  image.alt = '';
  image.draggable = false;
  image.src = url;
  try {
    await image.decode();
    return image;
  } catch {
    return null;
  }
}

// Fetched (for the photo's size in the answer's header), then decoded.
export const loadRendition: RenditionLoader = async (address) => {
  const response = await fetch(address);
  if (!response.ok) return null;
  const natural = parseNaturalSize(response.headers.get('X-Natural-Size'));
  const blob = await response.blob();
  const objectUrl = URL.createObjectURL(blob);
  const image = await decodedImage(objectUrl);
  if (!image) {
    URL.revokeObjectURL(objectUrl);
    return null;
  }
  return { image, natural, release: () => URL.revokeObjectURL(objectUrl) };
};

interface Job {
  rendition: Rendition;
  priority: number;
  start: () => void;
}

export function createRenditionQueue(load: RenditionLoader = loadRendition, limit = RENDITIONS_IN_FLIGHT) {
  const waiting: Job[] = [];
  // Pictures asked of the native side and not answered yet; `wanted` leaves
  // out those no longer wanted (photos a held key passed by), which finish
  // there unseen and must not hold back the photo the key stopped on. Twice
  // the limit bounds both together.
  let running = 0;
  let wanted = 0;

  function pump() {
    while (wanted < limit && running < 2 * limit && waiting.length > 0) {
      let best = 0;
      for (let i = 1; i < waiting.length; i++) if (waiting[i].priority < waiting[best].priority) best = i;
      const job = waiting.splice(best, 1)[0];
      running += 1;
      wanted += 1;
      job.start();
    }
  }

  function request(url: string, priority: number): Rendition {
    const box = currentBox();
    let settle!: (r: Rendition) => void;
    const ready = new Promise<Rendition>((resolve) => {
      settle = resolve;
    });
    let release = () => {};
    let released = false;
    let started = false;
    let unwanted = false;
    const r: Rendition = {
      url, box: box ?? '', image: null, natural: null, ready, done: false,
      // A picture already asked of the native side is left to finish there
      // (aborting the request would not stop the decode); it no longer counts
      // against the pictures still wanted.
      cancel() {
        if (r.done) return;
        const i = waiting.indexOf(job);
        if (i >= 0) waiting.splice(i, 1);
        else if (started && !unwanted) {
          unwanted = true;
          wanted -= 1;
        }
        finish(null);
        pump();
      },
      setPriority(p: number) {
        job.priority = p;
      },
      release() {
        released = true;
        release();
        release = () => {};
      },
    };
    const finish = (loaded: Loaded | null) => {
      if (r.done) {
        loaded?.release();
        return;
      }
      r.done = true;
      if (loaded && !released) {
        r.image = loaded.image;
        r.natural = loaded.natural;
        release = loaded.release;
      } else loaded?.release();
      settle(r);
    };
    const job: Job = {
      rendition: r,
      priority,
      start() {
        started = true;
        load(displayAddress(url, r.box))
          .catch(() => null)
          .then((loaded) => {
            running -= 1;
            if (!unwanted) wanted -= 1;
            unwanted = true;
            finish(loaded);
            pump();
          });
      },
    };
    if (box === null) finish(null);
    else {
      waiting.push(job);
      pump();
    }
    return r;
  }

  return {
    request,
    // for tests
    get running() {
      return running;
    },
    get wanted() {
      return wanted;
    },
    get waiting() {
      return waiting.length;
    },
  };
}

export type RenditionQueue = ReturnType<typeof createRenditionQueue>;

export const renditionQueue = createRenditionQueue();
