import { describe, expect, it } from 'vitest';
import { installInputGuard, isUpdateLocked, setUpdateLock } from './updateLock';

describe('update lock', () => {
  installInputGuard();

  it('swallows input while locked and lets it through after', () => {
    let clicks = 0;
    document.body.addEventListener('click', () => clicks++);
    setUpdateLock(true);
    expect(document.documentElement.classList.contains('is-update-locked')).toBe(true);
    const blocked = new MouseEvent('click', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(blocked);
    expect(clicks).toBe(0);
    expect(blocked.defaultPrevented).toBe(true);
    setUpdateLock(false);
    document.body.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    expect(clicks).toBe(1);
    expect(isUpdateLocked()).toBe(false);
  });

  it('announces every lock, also a repeated one', () => {
    let announced = 0;
    window.addEventListener('tarvilo-update-lock', () => announced++);
    setUpdateLock(true);
    setUpdateLock(true);
    setUpdateLock(false);
    expect(announced).toBe(2);
  });
});
