// The per-window update lock: while on, every user input is swallowed.
let locked = false;

export function setUpdateLock(on: boolean): void {
  locked = on;
  document.documentElement.classList.toggle('is-update-locked', on);
  if (on) window.dispatchEvent(new Event('tarvilo-update-lock'));
}

export function isUpdateLocked(): boolean {
  return locked;
}

export const GUARDED_EVENTS = [
  'keydown', 'keyup', 'pointerdown', 'pointermove', 'pointerup', 'pointercancel', 'mousedown', 'mousemove',
  'mouseup', 'touchstart', 'touchmove', 'touchend', 'beforeinput', 'paste', 'cut', 'click', 'dblclick', 'input',
  'change', 'drop', 'dragstart', 'wheel', 'contextmenu',
] as const;

export function installInputGuard(target: Window = window): void {
  for (const type of GUARDED_EVENTS) {
    target.addEventListener(
      type,
      (e) => {
        if (!locked) return;
        e.preventDefault();
        e.stopImmediatePropagation();
      },
      { capture: true, passive: false },
    );
  }
}
