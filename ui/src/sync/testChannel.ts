import type { SyncChannel } from './windowSync';

// One end of the channel as a test drives it: what this page posts is kept,
// and `deliver` hands it a message as if another window had posted it.
export class TestChannel implements SyncChannel {
  posted: Record<string, unknown>[] = [];
  closed = false;
  private listeners = new Set<(e: MessageEvent) => void>();
  postMessage(m: unknown) {
    this.posted.push(JSON.parse(JSON.stringify(m)));
  }
  addEventListener(_: 'message', fn: (e: MessageEvent) => void) {
    this.listeners.add(fn);
  }
  removeEventListener(_: 'message', fn: (e: MessageEvent) => void) {
    this.listeners.delete(fn);
  }
  close() {
    this.closed = true;
  }
  deliver(data: unknown) {
    for (const l of [...this.listeners]) l({ data } as MessageEvent);
  }
  types() {
    return this.posted.map((m) => m.type);
  }
  take() {
    const out = this.posted;
    this.posted = [];
    return out;
  }
}
