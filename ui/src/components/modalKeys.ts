// Keys while an in-page modal box is open: the focus goes into the box and
// comes back afterwards, Tab wraps between the box's first and last
// controls, Escape closes unless the box is busy, and no key reaches the
// window's shortcuts (arrows and marks would otherwise act on photos behind
// the box). The keys are taken at the document, before any handler of the
// page sees them, so this holds whatever has the focus: a key pressed after
// a click on the dimmed area (the focus then on the page's body) does
// nothing and brings the focus back into the box.
import type { RefObject } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { holdKeyboard } from '../keymap/modalHold';

export interface ModalKeyState {
  busy: boolean;
  onClose: () => void;
  // Escape's own action, when it differs from closing.
  onEscape?: () => void;
}

const focusables = (root: HTMLElement) =>
  [...root.querySelectorAll<HTMLElement>(
    'button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled)',
  )].filter((el) => !(Number(el.getAttribute('tabindex')) < 0));

// Tab from the last control (or from the box, or from outside it) goes to
// the first, Shift+Tab from the first to the last; between them the focus
// moves as it always does. Without a control Tab does nothing.
function wrapTab(box: HTMLElement, e: KeyboardEvent): void {
  const items = focusables(box);
  const active = document.activeElement as HTMLElement | null;
  const outside = !active || active === box || !box.contains(active);
  if (items.length === 0) {
    e.preventDefault();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  if (!e.shiftKey && (outside || active === last)) {
    e.preventDefault();
    first.focus();
  } else if (e.shiftKey && (outside || active === first)) {
    e.preventDefault();
    last.focus();
  }
}

// returnFocus: where the focus goes when the box closes; by default back to
// what had it when the box opened.
export function useModalKeys(
  box: RefObject<HTMLElement>,
  state: ModalKeyState,
  initialFocus?: RefObject<HTMLElement>,
  returnFocus?: RefObject<HTMLElement>,
): void {
  const live = useRef(state);
  live.current = state;
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const hold = holdKeyboard();
    (initialFocus?.current ?? box.current)?.focus();
    const onKey = (e: KeyboardEvent) => {
      const el = box.current;
      // A box opened above this one answers for itself.
      if (!el || !hold.isInnermost()) return;
      const inside = el.contains(e.target as Node);
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        if (!live.current.busy) (live.current.onEscape ?? live.current.onClose)();
        return;
      }
      if (e.key === 'Tab') {
        e.stopPropagation();
        wrapTab(el, e);
        return;
      }
      // a key inside the box still reaches the box's own controls (Enter in
      // a field) and stops at the box on its way up
      if (inside) return;
      e.preventDefault();
      e.stopPropagation();
      el.focus();
    };
    const stopAtBox = (e: Event) => e.stopPropagation();
    const el = box.current;
    document.addEventListener('keydown', onKey, true);
    el?.addEventListener('keydown', stopAtBox);
    el?.addEventListener('keyup', stopAtBox);
    return () => {
      hold.release();
      document.removeEventListener('keydown', onKey, true);
      el?.removeEventListener('keydown', stopAtBox);
      el?.removeEventListener('keyup', stopAtBox);
      (returnFocus?.current ?? before)?.focus?.();
    };
  }, []);
}

// A press on the dimmed area around a box must not take the focus out of it.
export const keepFocusOnBackdrop = (e: MouseEvent): void => {
  if (e.target === e.currentTarget) e.preventDefault();
};
