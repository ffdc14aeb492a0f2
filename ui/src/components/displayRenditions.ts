// Display-size pictures of the photos around the current one, made by two
// module workers. A photo much larger than the preview is shown from its
// rendition while the view fits it; zooming in shows the full picture.
import { fitBox } from '../geometry/frame';

export const RENDITION_WORKERS = 2;

interface Pending {
  id: number;
  url: string;
  width: number;
  height: number;
  // distance from the current photo: the nearest is made first
  priority: number;
  resolve: (b: ImageBitmap | null) => void;
}

let workers: Worker[] | null = null;
const idle: Worker[] = [];
const queue: Pending[] = [];
const running = new Map<number, Pending>();
let nextId = 1;
let failed = false;

// The area the preview fits photos into, in device pixels (set by the view).
export const renditionArea = { width: 0, height: 0 };

// A worker is replaced after this many pictures: decoding 24-megapixel
// files leaves large buffers in its heap that its collector is slow to give
// back, and a fresh worker costs a few milliseconds.
export const JOBS_PER_WORKER = 12;
const jobsDone = new Map<Worker, number>();

function makeWorker(): Worker {
  const w = new Worker(new URL('./displayRendition.worker.ts', import.meta.url), { type: 'module' });
  jobsDone.set(w, 0);
  w.onmessage = (e: MessageEvent<{ id: number; bitmap?: ImageBitmap; error?: string }>) => {
    const job = running.get(e.data.id);
    running.delete(e.data.id);
    const done = (jobsDone.get(w) ?? 0) + 1;
    if (done >= JOBS_PER_WORKER) {
      w.terminate();
      jobsDone.delete(w);
      const i = workers!.indexOf(w);
      try {
        const fresh = makeWorker();
        workers![i] = fresh;
        idle.push(fresh);
      } catch {
        failed = true;
      }
    } else {
      jobsDone.set(w, done);
      idle.push(w);
    }
    job?.resolve(e.data.bitmap ?? null);
    pump();
  };
  w.onerror = () => {
    // A worker that cannot run leaves every photo to its full picture.
    failed = true;
    for (const j of [...running.values(), ...queue]) j.resolve(null);
    running.clear();
    queue.length = 0;
  };
  return w;
}

function start(): boolean {
  if (workers || failed) return !failed;
  try {
    workers = [];
    for (let i = 0; i < RENDITION_WORKERS; i++) {
      const w = makeWorker();
      workers.push(w);
      idle.push(w);
    }
  } catch {
    failed = true;
  }
  return !failed;
}

function pump() {
  while (idle.length > 0 && queue.length > 0) {
    let best = 0;
    for (let i = 1; i < queue.length; i++) if (queue[i].priority < queue[best].priority) best = i;
    const job = queue.splice(best, 1)[0];
    const w = idle.pop()!;
    running.set(job.id, job);
    w.postMessage({ id: job.id, url: job.url, width: job.width, height: job.height });
  }
}

// The size a rendition of a photo of this natural size is made at, or null
// when the photo is not much larger than the area (it is shown as it is).
export function renditionSize(naturalWidth: number, naturalHeight: number): { width: number; height: number } | null {
  const { width, height } = renditionArea;
  if (!(width > 0 && height > 0 && naturalWidth > 0 && naturalHeight > 0)) return null;
  const box = fitBox({ width, height }, naturalWidth / naturalHeight);
  const w = Math.round(box.width);
  const h = Math.round(box.height);
  if (w * 1.5 >= naturalWidth) return null;
  return { width: w, height: h };
}

export interface RenditionRequest {
  promise: Promise<ImageBitmap | null>;
  // drops the job when it has not started
  cancel: () => void;
  setPriority: (p: number) => void;
}

export function requestRendition(url: string, size: { width: number; height: number }, priority = 0): RenditionRequest {
  if (!start()) return { promise: Promise.resolve(null), cancel: () => {}, setPriority: () => {} };
  let job!: Pending;
  const promise = new Promise<ImageBitmap | null>((resolve) => {
    job = { id: nextId++, url, width: size.width, height: size.height, priority, resolve };
  });
  queue.push(job);
  pump();
  return {
    promise,
    setPriority(p: number) {
      job.priority = p;
    },
    cancel() {
      const i = queue.indexOf(job);
      if (i >= 0) {
        queue.splice(i, 1);
        job.resolve(null);
      }
    },
  };
}
