import type { Signal } from '@preact/signals';

// Lays a change over a store's state; nothing happens (and nobody is
// notified) when every field of the change already holds the same object.
export function patchState<S extends object>(state: Signal<S>, change: Partial<S>): void {
  const s = state.peek();
  const keys = Object.keys(change) as (keyof S)[];
  if (keys.every((k) => Object.is(s[k], change[k]))) return;
  state.value = { ...s, ...change };
}
