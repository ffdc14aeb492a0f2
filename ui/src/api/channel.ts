import { bridge } from './bridge';

// A progress channel: passed as an argument value, it travels as its identity
// and the native side streams messages into it, delivered in the order sent.
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage?: (message: T) => void) {
    // A channel without a handler ignores its messages.
    this.onmessage = onmessage ?? (() => {});
    this.id = bridge().registerChannel((m) => {
      try {
        this.onmessage(m as T);
      } catch (e) {
        // A failing handler must not stop the channel.
        console.error(e);
      }
    });
  }

  close(): void {
    bridge().unregisterChannel(this.id);
  }

  toJSON(): { __channel__: number } {
    return { __channel__: this.id };
  }
}
