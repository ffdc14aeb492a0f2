import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { startPage } from './mount';
import { setUpdateLock } from '../services/updateLock';
import { resetEventsForTests } from '../api/events';
import { installFakeBridge } from '../test/fakeBridge';

describe('startPage', () => {
  let root: HTMLElement;
  beforeEach(() => {
    resetEventsForTests();
    installFakeBridge();
    root = document.createElement('div');
    root.id = 'root';
    document.body.appendChild(root);
  });
  afterEach(() => {
    act(() => render(null, root));
    root.remove();
    setUpdateLock(false);
  });

  // The view is chosen once, from `view`; anything else is the main view.
  it.each([
    ['', 'main'],
    ['?view=compare', 'compare'],
    ['?view=contact-sheet', 'contact-sheet'],
    ['?view=settings', 'settings'],
    ['?view=manual', 'main'],
  ])('%j mounts the %s view into the root', (search, view) => {
    act(() => {
      expect(startPage(root, search)).toBe(view);
    });
    expect(root.querySelector('[data-view]')?.getAttribute('data-view')).toBe(view);
  });

  it("cancels the web view's own context menu, locked or not", () => {
    act(() => {
      startPage(root, '');
    });
    for (const locked of [false, true]) {
      setUpdateLock(locked);
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      root.dispatchEvent(e);
      expect(e.defaultPrevented).toBe(true);
    }
  });
});
