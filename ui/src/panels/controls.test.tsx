import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import { mainStore, visiblePaths } from '../stores/mainStore';
import { loadAll, meta, openListing, freshJapanesePage } from '../test/factories';
import { installFakeBridge } from '../test/fakeBridge';
import { buttonByText, click, settle } from '../test/dom';
import { FilterBar } from '../topbar/FilterBar';
import { TopBar } from '../topbar/TopBar';
import { groupingState } from '../topbar/grouping';
import { DevelopPanel } from './DevelopPanel';

const A = '/f/a.jpg', B = '/f/b.jpg', N = '/f/c.nef';
const page = freshJapanesePage();

const fire = (el: Element, type: string, init: EventInit = { bubbles: true }) =>
  act(() => void el.dispatchEvent(new Event(type, init)));

describe('develop sliders', () => {
  it('one drag is one undo step, a double click another that sets 0', async () => {
    installFakeBridge();
    openListing([A], loadAll([A]));
    act(() => render(<DevelopPanel />, page.root));
    const slider = page.root.querySelector<HTMLInputElement>('input[data-key="contrast"]')!;
    fire(slider, 'pointerdown');
    for (const v of ['10', '25', '40']) {
      slider.value = v;
      fire(slider, 'input');
    }
    expect(mainStore.peek().undoStack).toHaveLength(1);
    expect(mainStore.peek().metaByPath[A].develop.contrast).toBe(40);
    expect(page.root.textContent).toContain('40');
    fire(slider, 'dblclick');
    expect(mainStore.peek().undoStack).toHaveLength(2);
    expect(mainStore.peek().metaByPath[A].develop.contrast).toBe(0);
    mainStore.undo();
    expect(mainStore.peek().metaByPath[A].develop.contrast).toBe(40);
  });

  it('a drag also waits for and changes the checked photos whose records are not read yet', async () => {
    const C = '/f/d.jpg';
    installFakeBridge();
    openListing([A, B, C, N], loadAll([A]));
    act(() => {
      mainStore.toggleChecked(B);
      mainStore.toggleChecked(C);
      mainStore.toggleChecked(N);
    });
    act(() => render(<DevelopPanel />, page.root));
    const slider = page.root.querySelector<HTMLInputElement>('input[data-key="contrast"]')!;
    fire(slider, 'pointerdown');
    for (const v of ['10', '25']) {
      slider.value = v;
      fire(slider, 'input');
    }
    await settle();
    const s = mainStore.peek();
    expect([A, B, C].map((p) => s.metaByPath[p]?.develop.contrast)).toEqual([25, 25, 25]);
    // a NEF takes only the maker's settings: it is neither read nor changed
    expect(s.metaByPath[N]).toBeUndefined();
    expect(s.undoStack).toHaveLength(1);
    act(() => mainStore.undo());
    expect([A, B, C].map((p) => mainStore.peek().metaByPath[p].develop.contrast)).toEqual([0, 0, 0]);
  });

  it('the copy reads its targets first and says the number it changes', async () => {
    const C = '/f/d.jpg';
    const fake = installFakeBridge((cmd) => (cmd === 'plugin:dialog|confirm' ? true : null));
    openListing([A, B, C], { [A]: meta({ develop: { ...meta().develop, exposure: 1.5 } }) });
    act(() => {
      mainStore.toggleChecked(B);
      mainStore.toggleChecked(C);
    });
    act(() => render(<DevelopPanel />, page.root));
    await click(buttonByText(page.root, '全ての設定を選択中の画像に反映'));
    await settle();
    const asked = fake.calls.filter((c) => c.cmd === 'plugin:dialog|confirm').map((c) => String(c.args.message));
    expect(asked).toHaveLength(1);
    expect(asked[0]).toMatch(/^2 枚/);
    expect([B, C].map((p) => mainStore.peek().metaByPath[p]?.develop.exposure)).toEqual([1.5, 1.5]);
  });

  it('a NEF shows the maker panel with an unsupported saved code marked', async () => {
    installFakeBridge((cmd) =>
      cmd === 'get_nikon_info'
        ? { exposure: true, whiteBalances: [1], pictureControls: [1, 2], noiseReductions: [1], activeDLightings: [1] }
        : null,
    );
    const rec = meta();
    rec.develop = { ...rec.develop, nikon: { exposure: 0, whiteBalance: 1, pictureControl: 1223, noiseReduction: 1, activeDLighting: 1 } };
    openListing([N], { [N]: rec });
    act(() => render(<DevelopPanel />, page.root));
    await settle();
    const pc = page.root.querySelector<HTMLSelectElement>('#nikon-pictureControl')!;
    expect(pc.options[0].textContent).toBe('保存した設定はこの画像に非対応');
    expect(pc.options[0].disabled).toBe(true);
    expect(page.root.querySelector<HTMLSelectElement>('#nikon-whiteBalance')!.disabled).toBe(true);
    expect(page.root.querySelector<HTMLInputElement>('input[data-key="nikon-exposure"]')!.disabled).toBe(false);
  });

  it('a failing info shows its text and keeps exposure off', async () => {
    installFakeBridge((cmd) => {
      if (cmd === 'get_nikon_info') throw new Error('Nikon SDKが導入されていません。');
      return null;
    });
    openListing([N], loadAll([N]));
    act(() => render(<DevelopPanel />, page.root));
    await settle();
    expect(page.root.querySelector('[role="alert"]')?.textContent).toBe('Nikon SDKが導入されていません。');
    expect(page.root.querySelector<HTMLInputElement>('input[data-key="nikon-exposure"]')!.disabled).toBe(true);
  });
});

describe('filter bar', () => {
  beforeEach(() => {
    installFakeBridge();
    openListing([A, B], { [A]: meta({ rating: 3, label: 'red' }), [B]: meta({ rating: 1 }) });
    act(() => render(<FilterBar />, page.root));
  });
  it('the third star twice sets 3 then no condition; clear follows', async () => {
    const clear = () => buttonByText(page.root, '解除')!;
    expect(clear().disabled).toBe(true);
    const star3 = page.root.querySelectorAll<HTMLButtonElement>('.p-filter__star')[2];
    await click(star3);
    expect(mainStore.peek().filterMinRating).toBe(3);
    expect(visiblePaths.value).toEqual([A]);
    expect(clear().disabled).toBe(false);
    await click(star3);
    expect(mainStore.peek().filterMinRating).toBe(0);
    expect(clear().disabled).toBe(true);
  });
  it('red and none show red photos and unlabelled ones', async () => {
    const labels = page.root.querySelectorAll<HTMLButtonElement>('.p-filter__label-button');
    await click(labels[0]);
    expect(visiblePaths.value).toEqual([A]);
    await click(labels[5]);
    expect(visiblePaths.value).toEqual([A, B]);
  });
  it('typed text hides everything until matches arrive', async () => {
    const input = page.root.querySelector<HTMLInputElement>('.p-filter__exif')!;
    input.value = 'Z 8';
    fire(input, 'input');
    expect(mainStore.peek().exifQuery).toBe('Z 8');
    expect(visiblePaths.value).toEqual([]);
  });
});

describe('top bar', () => {
  it('turns, sort and grid; the grouping runs with the standard mode and shows its groups', async () => {
    const bridge = installFakeBridge((cmd) => {
      if (cmd === 'begin_update_job') return 7;
      if (cmd === 'begin_similar_grouping') return 3;
      if (cmd === 'group_similar_images') return [[A, B]];
      if (cmd === 'list_directory' || cmd.startsWith('scan')) return null;
      return null;
    });
    openListing([A, B], loadAll([A, B]));
    act(() => render(<TopBar />, page.root));
    await click(page.root.querySelector<HTMLButtonElement>('[aria-label="左に90度回転"]')!);
    expect(mainStore.peek().metaByPath[A].transform.orientationRotation).toBe(270);
    await click(buttonByText(page.root, '類似グループ化'));
    await settle();
    const group = bridge.calls.find((c) => c.cmd === 'group_similar_images')!;
    expect(group.args.options).toEqual({ algorithm: 'dHash', hashSize: 8, threshold: 14, exifTimeWindowSeconds: 15 });
    expect(group.args.jobId).toBe(3);
    expect(bridge.calls.some((c) => c.cmd === 'save_similar_groups')).toBe(true);
    expect(bridge.calls.some((c) => c.cmd === 'end_update_job' && c.args.id === 7)).toBe(true);
    expect(Object.keys(mainStore.peek().similarGroupByPath).sort()).toEqual([A, B]);
    expect(groupingState.value.message?.key).toBe('top.groupMatched');
    expect(buttonByText(page.root, '解除')).toBeDefined();
  });

  it('with one photo the grouping stays off', () => {
    installFakeBridge();
    openListing([A], loadAll([A]));
    act(() => render(<TopBar />, page.root));
    expect(buttonByText(page.root, '類似グループ化')!.disabled).toBe(true);
  });
  it('overwrite asks first, then writes the record and resets the photo\'s edits', async () => {
    const bridge = installFakeBridge();
    openListing([A, B], loadAll([A, B]));
    mainStore.setDevelop(A, { exposure: 1 });
    act(() => render(<TopBar />, page.root));
    await click(page.root.querySelector<HTMLButtonElement>('[aria-label="その他の操作"]')!);
    await click([...document.querySelectorAll<HTMLButtonElement>('.c-menu__item')].find((b) => b.textContent?.startsWith('上書き保存'))!);
    expect(page.root.querySelector('[role="alertdialog"]')?.textContent).toContain('この操作は取り消せません。');
    expect(bridge.calls.some((c) => c.cmd === 'overwrite_image')).toBe(false);
    await click(buttonByText(page.root, '上書き保存'));
    const call = bridge.calls.find((c) => c.cmd === 'overwrite_image')!;
    expect(call.args.imagePath).toBe(A);
    expect((call.args.sidecar as { develop: { exposure: number } }).develop.exposure).toBe(1);
    expect(mainStore.peek().metaByPath[A].develop.exposure).toBe(0);
    expect(mainStore.peek().undoStack).toHaveLength(0);
    expect(page.root.querySelector('[role="alertdialog"]')).toBeNull();
  });
});


describe('develop labels', () => {
  it('the generic develop section follows the language; the maker panel stays Japanese', async () => {
    installFakeBridge((cmd) => (cmd === 'get_nikon_info' ? { exposure: true, whiteBalances: [1], pictureControls: [1], noiseReductions: [1], activeDLightings: [1] } : null));
    openListing([A, N], loadAll([A, N]));
    act(() => mainStore.setLanguageMode('en'));
    act(() => render(<DevelopPanel />, page.root));
    for (const text of ['Profile', 'Exposure', 'Contrast', 'Highlights', 'Shadows', 'Saturation', 'Highlight Protection', 'Reset Develop', 'Copy All Develop Settings'])
      expect(page.root.textContent).toContain(text);
    expect([...page.root.querySelectorAll('option')].map((o) => o.textContent)).toEqual(['Standard', 'Natural', 'Vivid', 'Portrait']);
    expect(page.root.textContent).not.toMatch(/[\u3040-\u30ff\u4e00-\u9fff]/);
    act(() => mainStore.setCurrentIndex(1));
    await settle();
    for (const text of ['Nikon RAW現像', '露出補正', 'ホワイトバランス', '撮影時設定に戻す']) expect(page.root.textContent).toContain(text);
  });
});
