import { bridge, invoke } from './bridge';

export type UnlistenFn = () => void;

// One typed map of the events between the native side and the windows.
export interface EventMap {
  'update-unlock': null;
  'check-updates': null;
  'open-settings': null;
  'open-manual': null;
  'language-mode-changed': 'system' | 'ja' | 'en';
  'tarvilo://drag-drop': { paths: string[] };
  [name: string]: unknown;
}

type Handler = (payload: unknown) => void;
const handlers = new Map<string, Set<Handler>>();
let sinkInstalled = false;

function installSink(): void {
  if (sinkInstalled) return;
  sinkInstalled = true;
  bridge().addEventSink((event, payload) => {
    for (const h of [...(handlers.get(event) ?? [])]) {
      try {
        h(payload);
      } catch (e) {
        console.error(e);
      }
    }
  });
}

// Subscribes; the answer ends the subscription. The shell delivers an event
// to a window only while the window listens to it.
export async function listen<K extends keyof EventMap & string>(
  event: K,
  handler: (payload: EventMap[K]) => void,
): Promise<UnlistenFn> {
  installSink();
  let set = handlers.get(event);
  const first = !set || set.size === 0;
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  const h = handler as Handler;
  set.add(h);
  if (first) {
    try {
      await invoke('plugin:event|listen', { event });
    } catch (e) {
      // A refused subscription must not leave a handler behind: the next
      // listen would take the event as subscribed and never ask again.
      set.delete(h);
      throw e;
    }
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    set!.delete(h);
    if (set!.size === 0) void invoke('plugin:event|unlisten', { event }).catch(() => {});
  };
}

// To every window.
export function emit<K extends keyof EventMap & string>(event: K, payload?: EventMap[K]): Promise<void> {
  return invoke('plugin:event|emit', { event, payload: payload ?? null });
}

export function emitTo<K extends keyof EventMap & string>(target: string, event: K, payload?: EventMap[K]): Promise<void> {
  return invoke('plugin:event|emit_to', { target, event, payload: payload ?? null });
}

// For tests: forget every subscription of this page.
export function resetEventsForTests(): void {
  handlers.clear();
  sinkInstalled = false;
}

// Files and folders dropped onto this window, as absolute paths.
export function onFileDrop(handler: (paths: string[]) => void): Promise<UnlistenFn> {
  return listen('tarvilo://drag-drop', (payload) => handler(payload.paths));
}
