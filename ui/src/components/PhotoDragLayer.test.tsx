import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { keyBindingStore } from '../keymap/keyMap';
import { installMainKeyHandler } from '../keymap/mainKeyHandler';
import { mainStore } from '../stores/mainStore';
import { loadAll, openListing, photos, resetPage } from '../test/factories';
import { buttonByText, click, mountRoot, settle } from '../test/dom';
import { installFakeBridge } from '../test/fakeBridge';
import { MovePhotosDialog } from './PhotoDragLayer';
import { viewStore } from './viewStore';

describe('MovePhotosDialog', () => {
  const paths = photos(3);
  let root: HTMLElement;
  let unmount: () => void;
  let bridge: ReturnType<typeof installFakeBridge>;
  let removeKeys: () => void;
  const none = () => Promise.resolve();

  beforeEach(() => {
    resetPage();
    keyBindingStore.reloadBindings();
    bridge = installFakeBridge();
    openListing(paths, loadAll(paths));
    ({ root, unmount } = mountRoot());
    removeKeys = installMainKeyHandler({ platform: 'Linux x86_64' });
    act(() => render(<MovePhotosDialog beforeMove={none} browseAgain={none} />, root));
  });
  afterEach(() => {
    removeKeys();
    act(() => viewStore.setPendingMove(null));
    unmount();
  });

  const press = (code: string, target: EventTarget = document.activeElement ?? document.body) =>
    act(async () => void target.dispatchEvent(new KeyboardEvent('keydown', { code, key: code, bubbles: true, cancelable: true })));
  const dialog = () => root.querySelector<HTMLElement>('[role=dialog]');

  it('takes the focus and keeps the culling keys from the photos behind it', async () => {
    act(() => viewStore.setPendingMove({ paths: [paths[0]], dest: '/g' }));
    expect(dialog()!.contains(document.activeElement)).toBe(true);
    for (const target of [document.activeElement!, document.body]) {
      await press('ArrowRight', target);
      await press('KeyC', target);
      await press('Digit5', target);
    }
    expect(mainStore.peek().currentIndex).toBe(0);
    expect(mainStore.peek().metaByPath[paths[0]]).toMatchObject({ rating: 0, selectionStatus: 'none' });
    await click(buttonByText(dialog()!, '移動'));
    expect(bridge.calls.filter((c) => c.cmd === 'transfer_images').map((c) => c.args)).toEqual([{ paths: [paths[0]], destination: '/g', mode: 'move' }]);
  });

  it('Escape closes it without clearing the checked photos', async () => {
    act(() => mainStore.toggleChecked(paths[1]));
    act(() => viewStore.setPendingMove({ paths: [paths[1]], dest: '/g' }));
    await press('Escape');
    await settle();
    expect(dialog()).toBeNull();
    expect(viewStore.value.pendingMove).toBeNull();
    expect(mainStore.peek().checkedPaths.size).toBe(1);
  });
});
