// Photos rewritten in place while the window is open (an overwrite with the
// edits): their addresses change, so that neither the page nor the native
// side shows pixels kept from before.
import { signal } from '@preact/signals';

export const photoVersions = signal<ReadonlyMap<string, number>>(new Map());

export function notePhotoRewritten(path: string): void {
  const next = new Map(photoVersions.peek());
  next.set(path, (next.get(path) ?? 0) + 1);
  photoVersions.value = next;
}
