import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { defaultBindings, keyBindingStore } from '../keymap/keyMap';
import { mainStore } from '../stores/mainStore';
import { installFakeBridge } from '../test/fakeBridge';
import { KeyBindingDialog } from './KeyBindingDialog';

const row = (root: HTMLElement, action: string) => root.querySelector<HTMLElement>(`[data-action="${action}"]`)!;
const key = (code: string, k: string, mods: KeyboardEventInit = {}) =>
  act(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { code, key: k, bubbles: true, cancelable: true, ...mods }));
  });

describe('KeyBindingDialog', () => {
  let root: HTMLElement;
  beforeEach(() => {
    installFakeBridge();
    localStorage.clear();
    keyBindingStore.resetAll();
    mainStore.setLanguageMode('ja');
    root = document.createElement('div');
    document.body.appendChild(root);
    act(() => render(<KeyBindingDialog />, root));
  });
  afterEach(() => {
    act(() => render(null, root));
    root.remove();
  });

  it('binds T to rating 1 through listening, ignoring Shift alone', () => {
    act(() => row(root, 'rating.1').click());
    expect(row(root, 'rating.1').textContent).toContain('キーを入力してください…');
    key('ShiftLeft', 'Shift', { shiftKey: true });
    expect(row(root, 'rating.1').classList.contains('is-listening')).toBe(true);
    key('KeyT', 't');
    expect(keyBindingStore.bindings.value['rating.1']).toEqual({ code: 'KeyT' });
    expect(JSON.parse(localStorage.getItem('lens-cradle:keybindings')!)['rating.1']).toEqual({ code: 'KeyT' });
    expect(row(root, 'rating.1').querySelector('kbd')!.textContent).toBe('T');
  });

  it('Escape ends listening without a change and no other listener sees the key', () => {
    let seen = 0;
    const spy = () => (seen += 1);
    window.addEventListener('keydown', spy);
    act(() => row(root, 'rating.2').click());
    key('Escape', 'Escape');
    key('KeyQ', 'q');
    window.removeEventListener('keydown', spy);
    expect(keyBindingStore.bindings.value['rating.2']).toEqual(defaultBindings()['rating.2']);
    expect(seen).toBe(1); // only the Q after listening ended
  });

  it('marks a conflict with an unlisted action and resets one row', () => {
    act(() => keyBindingStore.setBinding('rating.1', { code: 'KeyZ' }));
    expect(row(root, 'rating.1').querySelector('.p-key-bindings__conflict')).not.toBeNull();
    expect(row(root, 'rating.2').querySelector('.p-key-bindings__conflict')).toBeNull();
    const reset = row(root, 'rating.1').querySelector<HTMLButtonElement>('button')!;
    expect(reset.disabled).toBe(false);
    act(() => reset.click());
    expect(row(root, 'rating.1').querySelector('.p-key-bindings__conflict')).toBeNull();
    expect(row(root, 'rating.1').classList.contains('is-listening')).toBe(false);
    expect(row(root, 'view.grid').querySelector<HTMLButtonElement>('button')!.disabled).toBe(true);
    expect(row(root, 'view.grid').querySelector('kbd')!.textContent).toBe('—');
  });

  it('says so when the search matches nothing', () => {
    const input = root.querySelector('input')!;
    act(() => {
      input.value = 'zzzz';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(root.textContent).toContain('一致するアクションが見つかりません');
  });
});
