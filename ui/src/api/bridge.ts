// The one place that touches the shell's injected bridge. Everything else in
// the front-end goes through the typed wrappers of this folder.

export interface NativeBridge {
  readonly label: string;
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  registerChannel(fn: (message: unknown) => void): number;
  unregisterChannel(id: number): void;
  addEventSink(fn: (event: string, payload: unknown) => void): void;
}

declare global {
  interface Window {
    __TARVILO__?: NativeBridge;
  }
}

export function bridge(): NativeBridge {
  const b = window.__TARVILO__;
  if (!b) throw new Error('the native bridge is not available');
  return b;
}

export function hasBridge(): boolean {
  return window.__TARVILO__ !== undefined;
}

// Calls a command or a shell facility. A failure is the native side's text.
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await bridge().invoke(cmd, args)) as T;
  } catch (e) {
    throw errorText(e);
  }
}

// The ordinary string conversion of a failure, as views compare and show it.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// The label of the window this page runs in.
export function currentLabel(): string {
  return hasBridge() ? bridge().label : 'main';
}
