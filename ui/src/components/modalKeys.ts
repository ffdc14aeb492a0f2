// Keys while an in-page modal box is open: the focus goes into the box and
// comes back afterwards, Tab cycles through the box's controls, Escape
// closes unless the box is busy, and no key reaches the window's shortcuts
// (arrows and marks would otherwise act on photos behind the box).
import type { RefObject } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

export interface ModalKeyState {
  busy: boolean;
  onClose: () => void;
}

const focusables = (root: HTMLElement) =>
  [...root.querySelectorAll<HTMLElement>('button:not(:disabled), input:not(:disabled), select:not(:disabled)')];

export function useModalKeys(
  box: RefObject<HTMLElement>,
  state: ModalKeyState,
  initialFocus?: RefObject<HTMLElement>,
): void {
  const live = useRef(state);
  live.current = state;
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    (initialFocus?.current ?? box.current)?.focus();
    const onKey = (e: KeyboardEvent) => {
      const inside = !!box.current?.contains(e.target as Node);
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        if (!live.current.busy) live.current.onClose();
        return;
      }
      if (e.key === 'Tab' && box.current) {
        const items = focusables(box.current);
        e.preventDefault();
        if (items.length > 0) {
          const i = items.indexOf(document.activeElement as HTMLElement);
          const next = e.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : (i + 1) % items.length;
          items[next].focus();
        }
        e.stopPropagation();
        return;
      }
      // a key aimed outside the box never arrives; one inside still reaches
      // the box's own controls (Enter in a field) and stops on the way up
      if (inside) return;
      e.preventDefault();
      e.stopPropagation();
    };
    const stopAtBox = (e: Event) => e.stopPropagation();
    const el = box.current;
    document.addEventListener('keydown', onKey, true);
    el?.addEventListener('keydown', stopAtBox);
    el?.addEventListener('keyup', stopAtBox);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      el?.removeEventListener('keydown', stopAtBox);
      el?.removeEventListener('keyup', stopAtBox);
      before?.focus?.();
    };
  }, []);
}
