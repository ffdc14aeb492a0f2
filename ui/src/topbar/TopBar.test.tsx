import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { keyBindingStore } from '../keymap/keyMap';
import { installMainKeyHandler } from '../keymap/mainKeyHandler';
import { mainStore } from '../stores/mainStore';
import { loadAll, meta, openListing, photos, resetPage } from '../test/factories';
import { buttonByText, click, mountRoot, settle } from '../test/dom';
import { installFakeBridge } from '../test/fakeBridge';
import { groupingState, setConditions } from './grouping';
import { initialConditions } from './topBarLogic';
import { TopBar } from './TopBar';

describe('TopBar confirmations', () => {
  const paths = photos(4);
  let root: HTMLElement;
  let unmount: () => void;
  let bridge: ReturnType<typeof installFakeBridge>;
  let removeKeys: () => void;

  beforeEach(() => {
    resetPage();
    mainStore.setLanguageMode('ja');
    keyBindingStore.reloadBindings();
    bridge = installFakeBridge();
    openListing(paths, { ...loadAll(paths), [paths[2]]: meta({ selectionStatus: 'rejected' }) });
    ({ root, unmount } = mountRoot());
    removeKeys = installMainKeyHandler({ platform: 'Linux x86_64' });
    act(() => render(<TopBar />, root));
  });
  afterEach(() => {
    removeKeys();
    unmount();
  });

  const press = (code: string, target: EventTarget = document.activeElement ?? document.body) =>
    act(async () => void target.dispatchEvent(new KeyboardEvent('keydown', { code, key: code === 'Escape' ? 'Escape' : '', bubbles: true, cancelable: true })));
  const openItem = async (label: string) => {
    await click(buttonByText(root, '⋯'));
    const item = [...document.querySelectorAll<HTMLButtonElement>('[role=menuitem]')].find((b) => b.textContent?.includes(label));
    await click(item);
  };
  const dialog = () => root.querySelector<HTMLElement>('[role=alertdialog]');
  const sent = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

  it('the overwrite box takes the focus, keeps the photo keys away and writes the photo current when it opened', async () => {
    await openItem('上書き保存');
    expect(dialog()).not.toBeNull();
    expect(dialog()!.contains(document.activeElement)).toBe(true);
    await press('ArrowRight');
    await press('ArrowRight', document.body);
    await press('KeyC');
    expect(mainStore.peek().currentIndex).toBe(0);
    expect(mainStore.peek().metaByPath[paths[0]].selectionStatus).not.toBe('rejected');
    // even if the current photo changes some other way, the answer keeps its target
    act(() => mainStore.setCurrentIndex(1));
    await click(buttonByText(dialog()!, '上書き保存'));
    expect(sent('overwrite_image').map((a) => a.imagePath)).toEqual([paths[0]]);
  });

  it('Escape closes the box without reaching the window', async () => {
    act(() => mainStore.toggleChecked(paths[1]));
    await openItem('上書き保存');
    await press('Escape');
    await settle();
    expect(dialog()).toBeNull();
    expect(mainStore.peek().checkedPaths.size).toBe(1);
    expect(sent('overwrite_image')).toEqual([]);
  });

  it('the Trash box moves the photos rejected when it opened, whatever is rejected meanwhile', async () => {
    await openItem('ゴミ箱');
    await press('KeyC');
    act(() => mainStore.setCurrentIndex(3));
    await press('KeyC', document.body);
    act(() => mainStore.applyBatchMeta({ [paths[1]]: meta({ selectionStatus: 'rejected' }) }));
    await click(buttonByText(dialog()!, 'ゴミ箱へ移動'));
    expect(sent('trash_images')).toEqual([{ paths: [paths[2]] }]);
    expect(mainStore.peek().metaByPath[paths[3]].selectionStatus).not.toBe('rejected');
  });

  it.each<[string, boolean, boolean]>([
    ['the main window', false, true],
    ['the contact sheet', true, false],
  ])('the grid toggle in %s: shown %s', (_, inContactSheet, shown) => {
    act(() => render(<TopBar inContactSheet={inContactSheet} />, root));
    expect(root.querySelector('[aria-label="グリッド表示"]') !== null).toBe(shown);
  });
});

describe('TopBar grouping conditions', () => {
  const paths = photos(3);
  let root: HTMLElement;
  let unmount: () => void;

  beforeEach(() => {
    resetPage();
    mainStore.setLanguageMode('ja');
    setConditions(initialConditions());
    installFakeBridge();
    openListing(paths, loadAll(paths));
    ({ root, unmount } = mountRoot());
    act(() => render(<TopBar />, root));
  });
  afterEach(() => unmount());

  // A condition is taken when it is committed (Enter, leaving the field); the
  // bar renders again meanwhile whenever the window's state changes.
  it.each([
    ['minutes', 0, '12', 12],
    ['seconds', 1, '75', 59],
  ] as const)('the %s typed survive the bar rendering again before they are committed', async (key, index, typed, taken) => {
    await click(root.querySelector<HTMLButtonElement>('[aria-label="グループ化の条件"]')!);
    const field = document.querySelectorAll<HTMLInputElement>('.p-conditions__field')[index];
    field.value = typed;
    act(() => mainStore.setCurrentIndex(1));
    act(() => mainStore.setLanguageMode('en'));
    expect(field.value).toBe(typed);
    act(() => void field.dispatchEvent(new Event('change', { bubbles: true })));
    expect(groupingState.peek().conditions[key]).toBe(taken);
    expect(field.value).toBe(String(taken));
  });
});
