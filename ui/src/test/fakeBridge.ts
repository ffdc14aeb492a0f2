import type { NativeBridge } from '../api/bridge';

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  // The arguments as they travel: JSON text, so channels appear by identity.
  wire: string;
}

// A stand-in for the shell's injected bridge: records each call as it
// would travel and answers through a test-supplied function.
export function installFakeBridge(answer: (cmd: string, args: Record<string, unknown>) => unknown = () => null) {
  const calls: Call[] = [];
  const channels = new Map<number, (m: unknown) => void>();
  const sinks: ((event: string, payload: unknown) => void)[] = [];
  let next = 1;
  const bridge: NativeBridge = {
    label: 'main',
    invoke(cmd, args) {
      const wire = JSON.stringify(args ?? {});
      calls.push({ cmd, args: (args ?? {}) as Record<string, unknown>, wire });
      try {
        return Promise.resolve(answer(cmd, JSON.parse(wire)));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    registerChannel(fn) {
      const id = next++;
      channels.set(id, fn);
      return id;
    },
    unregisterChannel(id) {
      channels.delete(id);
    },
    addEventSink(fn) {
      sinks.push(fn);
    },
  };
  window.__TARVILO__ = bridge;
  return {
    calls,
    channels,
    send(id: number, message: unknown) {
      channels.get(id)?.(message);
    },
    fire(event: string, payload: unknown) {
      for (const s of sinks) s(event, payload);
    },
  };
}
