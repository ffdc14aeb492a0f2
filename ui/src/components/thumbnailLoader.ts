// The loading of one cell's thumbnail: ask the shared queue, show the answer
// only for the path it was asked for, and on a failure (of the request or of
// the image element) ask twice more with regeneration, 150 ms and 300 ms
// later, before leaving the placeholder.
import { assetUrl, withQuery } from '../api/asset';
import { thumbnailQueue, type QueueHandle, type ThumbnailQueue } from './thumbnailQueue';

export interface ShownThumbnail {
  path: string;
  width: number;
  height: number;
  url: string;
}

// Cells ask for their picture at one of a few device sizes, the smallest that
// covers the drawn picture: a 640-pixel thumbnail smoothed down into a small
// cell on every repaint of a strip holds the page up, and cells resized
// within a step ask for nothing new.
export const CELL_PICTURE_STEPS = [64, 96, 128, 192, 256, 384, 512] as const;

// The step for a picture drawn `drawnSide` device pixels on its long side;
// null when larger than every step (the thumbnail file itself is drawn).
export function cellPictureSide(drawnSide: number): number | null {
  const need = Math.max(1, Math.ceil(drawnSide));
  return CELL_PICTURE_STEPS.find((s) => need <= s) ?? null;
}

// The address a cell draws: the thumbnail reduced natively to the step that
// covers the drawn size, or the file itself when it is at most twice the
// step (smoothing that little while painting costs less than another native
// decode of every cell of a fast-scrolled grid).
export function cellPictureUrl(t: ShownThumbnail, drawnSide: number): string {
  const side = cellPictureSide(drawnSide);
  if (side === null || Math.max(t.width, t.height) <= 2 * side) return t.url;
  return withQuery(t.url, 'display', `${side}x${side}`);
}

export const RETRY_STEP_MS = 150;
export const MAX_RETRIES = 2;

export function createThumbnailLoader(onChange: (t: ShownThumbnail | null) => void, queue: ThumbnailQueue = thumbnailQueue) {
  let path: string | null = null;
  let retries = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let handle: QueueHandle | null = null;
  let generation = 0;

  const stop = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    handle?.cancel();
    handle = null;
  };

  function ask(regenerate: boolean) {
    if (path === null) return;
    const g = generation;
    const p = path;
    const h = queue.request(p, regenerate);
    handle = h;
    h.promise.then(
      (t) => {
        if (g !== generation) return;
        onChange({ path: t.path, width: t.width, height: t.height, url: `${assetUrl(t.path)}?retry=${retries}` });
      },
      () => {
        if (g === generation) failed();
      },
    );
  }

  function failed() {
    if (timer !== null) return;
    onChange(null);
    if (retries >= MAX_RETRIES) return;
    retries += 1;
    const g = generation;
    timer = setTimeout(() => {
      timer = null;
      if (g !== generation) return;
      handle?.cancel();
      ask(true);
    }, RETRY_STEP_MS * retries);
  }

  return {
    setPath(next: string | null) {
      if (next === path) return;
      stop();
      generation += 1;
      path = next;
      retries = 0;
      onChange(null);
      ask(false);
    },
    // the image element could not load the thumbnail file
    onImageError() {
      if (path === null) return;
      queue.forget(path);
      failed();
    },
    dispose() {
      stop();
      generation += 1;
      path = null;
    },
  };
}
