import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mountRoot, pressEscape } from '../test/dom';
import { keyboardHeld } from '../keymap/modalHold';
import { DialogFrame } from './DialogFrame';

let root: HTMLElement;
let unmount: () => void;
beforeEach(() => ({ root, unmount } = mountRoot()));
afterEach(() => unmount());

function mount(closable = true, outsideCloses = true) {
  const closed: string[] = [];
  const opener = document.createElement('button');
  document.body.appendChild(opener);
  opener.focus();
  act(() =>
    render(
      <DialogFrame
        title="t"
        closeLabel="閉じる"
        onClose={() => closed.push('close')}
        closable={closable}
        outsideCloses={outsideCloses}
        footer={
          <>
            <button type="button">a</button>
            <button type="button" disabled>b</button>
            <button type="button">c</button>
          </>
        }
      >
        <p>body</p>
      </DialogFrame>,
      root,
    ),
  );
  const dialog = root.querySelector('[role=dialog]') as HTMLElement;
  const [x, a, , c] = [...root.querySelectorAll('button')] as HTMLButtonElement[];
  return { closed, dialog, x, a, c, opener };
}

const tab = (el: HTMLElement, shiftKey = false) =>
  act(() => void el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true })));

describe('DialogFrame', () => {
  it('takes the focus, wraps Tab between the first and last enabled buttons, and gives the focus back', () => {
    const { dialog, x, c, opener } = mount();
    expect(document.activeElement).toBe(dialog);
    c.focus();
    tab(c);
    expect(document.activeElement).toBe(x);
    tab(x, true);
    expect(document.activeElement).toBe(c);
    unmount();
    expect(document.activeElement).toBe(opener);
    ({ root, unmount } = mountRoot());
  });

  it('keys pressed inside never reach the window', async () => {
    const { dialog } = mount();
    let reached = 0;
    const count = () => reached++;
    window.addEventListener('keydown', count);
    await act(async () => void dialog.dispatchEvent(new KeyboardEvent('keydown', { key: '5', bubbles: true })));
    window.removeEventListener('keydown', count);
    expect(reached).toBe(0);
  });

  it('a key with the focus outside (after a press on the dimmed area) reaches no handler and brings the focus back', async () => {
    const { dialog } = mount(true, false);
    const backdrop = root.querySelector('.c-dialog-backdrop') as HTMLElement;
    const press = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    await act(async () => void backdrop.dispatchEvent(press));
    expect(press.defaultPrevented).toBe(true);
    (document.activeElement as HTMLElement | null)?.blur();
    let reached = 0;
    const count = () => reached++;
    window.addEventListener('keydown', count);
    for (const key of ['4', 'ArrowRight']) {
      await act(async () => void document.body.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })));
    }
    window.removeEventListener('keydown', count);
    expect(reached).toBe(0);
    expect(document.activeElement).toBe(dialog);
  });

  it('holds the keyboard while open', () => {
    expect(keyboardHeld()).toBe(false);
    mount();
    expect(keyboardHeld()).toBe(true);
    unmount();
    expect(keyboardHeld()).toBe(false);
    ({ root, unmount } = mountRoot());
  });

  it.each<[string, boolean, boolean, number]>([
    ['closes on Escape and a press outside', true, true, 2],
    ['does nothing while busy', false, true, 0],
    ['outside clicks can be turned off', true, false, 1],
  ])('%s', async (_, closable, outside, expected) => {
    const { closed, dialog } = mount(closable, outside);
    await pressEscape(dialog);
    const backdrop = root.querySelector('.c-dialog-backdrop') as HTMLElement;
    await act(async () => {
      backdrop.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      backdrop.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    });
    expect(closed).toHaveLength(expected);
  });

  it('a drag that starts inside the dialog and ends outside does not close it', async () => {
    const { closed, dialog } = mount();
    const backdrop = root.querySelector('.c-dialog-backdrop') as HTMLElement;
    await act(async () => {
      dialog.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      backdrop.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    });
    expect(closed).toEqual([]);
  });
});
