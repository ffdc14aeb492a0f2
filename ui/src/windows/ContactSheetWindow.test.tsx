import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { keyBindingStore } from '../keymap/keyMap';
import { mainStore } from '../stores/mainStore';
import { flushPromises, loadAll, openListing, photos, resetPage } from '../test/factories';
import { installFakeBridge } from '../test/fakeBridge';
import { ContactSheetWindow } from './ContactSheetWindow';

const press = (code: string, key: string, init: KeyboardEventInit = {}) =>
  act(() => {
    document.body.dispatchEvent(new KeyboardEvent('keydown', { code, key, bubbles: true, cancelable: true, ...init }));
  });

describe('ContactSheetWindow', () => {
  let root: HTMLElement;
  const paths = photos(10);
  beforeEach(() => {
    resetPage();
    installFakeBridge((cmd) => (cmd === 'read_exif_index' || cmd === 'load_sidecars' ? {} : null));
    keyBindingStore.resetAll();
    keyBindingStore.setBinding('rating.1', { code: 'KeyT' });
    localStorage.setItem('lens-cradle:language-mode', 'ja');
    root = document.createElement('div');
    document.body.appendChild(root);
  });
  afterEach(() => {
    act(() => render(null, root));
    root.remove();
  });

  it('asks for a folder while none is open', () => {
    act(() => render(<ContactSheetWindow />, root));
    expect(root.textContent).toContain('メインウインドウでフォルダを開いてください');
    expect(root.textContent).toContain('コンタクトシート');
  });

  it('culls with its fixed digits, its pick binding and arrows; rebinding does not reach it', async () => {
    openListing(paths, loadAll(paths));
    act(() => render(<ContactSheetWindow />, root));
    expect(root.textContent).toContain('1枚に適用');
    press('ArrowRight', 'ArrowRight');
    expect(mainStore.peek().currentIndex).toBe(1);
    press('Digit3', '3');
    press('KeyT', 't');
    press('KeyZ', 'z');
    press('Numpad4', '4');
    await act(async () => flushPromises(20));
    const m = mainStore.peek().metaByPath[paths[1]];
    expect([m.rating, m.selectionStatus, m.label]).toEqual([3, 'picked', 'blue']);
    expect(root.querySelectorAll('.p-sheet__star.is-active').length).toBe(3);
    press('KeyZ', 'z', { ctrlKey: true });
    await act(async () => flushPromises(20));
    expect(mainStore.peek().metaByPath[paths[1]].label).toBe(null);
  });

  it('sits between the main window bars, without its own contact-sheet button, and filters with them', async () => {
    const records = loadAll(paths);
    records[paths[4]] = { ...records[paths[4]], rating: 4 };
    openListing(paths, records);
    act(() => mainStore.setCurrentIndex(1));
    // The sheet lays out cells once it knows its width.
    const sizes = vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(700);
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(500);
    act(() => render(<ContactSheetWindow />, root));
    const bar = root.querySelector('[data-testid="top-bar"]')!;
    expect(bar.querySelector('[aria-label="比較表示"]')).not.toBeNull();
    expect(bar.querySelector('[aria-label="コンタクトシート — Tarvilo"]')).toBeNull();
    expect(root.querySelector('[data-testid="status-bar"]')!.textContent).toContain('2 / 10 枚');
    // A ctrl click on a cell checks it and makes it current.
    const cell = (p: string) => root.querySelector<HTMLElement>(`.p-thumb[data-path="${p}"]`);
    await act(async () => {
      cell(paths[3])?.dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }));
    });
    expect(mainStore.peek().checkedPaths.has(paths[3])).toBe(true);
    expect(root.querySelector('[data-testid="status-bar"]')!.textContent).toContain('4 / 10 枚');
    // Four stars or more in the filter bar leave one photo.
    act(() => mainStore.setFilterMinRating(4));
    expect(root.querySelector('.p-sheet__body')!.textContent).not.toContain('フィルタ条件に該当する画像なし');
    act(() => mainStore.setFilterMinRating(5));
    expect(root.querySelector('.p-sheet__body')!.textContent).toContain('フィルタ条件に該当する画像なし');
    sizes.mockRestore();
    vi.restoreAllMocks();
  });

  it('applies a star to every checked photo around the current, lit only when shared', async () => {
    const records = loadAll(paths);
    records[paths[2]] = { ...records[paths[2]], rating: 3 };
    records[paths[3]] = { ...records[paths[3]], rating: 4 };
    openListing(paths, records);
    act(() => {
      mainStore.toggleChecked(paths[2]);
      mainStore.toggleChecked(paths[3]);
      mainStore.setCurrentIndex(2);
    });
    act(() => render(<ContactSheetWindow />, root));
    expect(root.textContent).toContain('2枚に適用');
    expect(root.querySelectorAll('.p-sheet__star.is-active').length).toBe(0);
    await act(async () => {
      root.querySelector<HTMLButtonElement>('[aria-label="★5"]')!.click();
      await flushPromises(20);
    });
    expect([mainStore.peek().metaByPath[paths[2]].rating, mainStore.peek().metaByPath[paths[3]].rating]).toEqual([5, 5]);
    expect(root.querySelectorAll('.p-sheet__star.is-active').length).toBe(5);
    act(() => mainStore.undo());
    expect([mainStore.peek().metaByPath[paths[2]].rating, mainStore.peek().metaByPath[paths[3]].rating]).toEqual([3, 4]);
  });
});
