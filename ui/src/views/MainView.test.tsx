import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mainStore } from '../stores/mainStore';
import { developDefaults } from '../stores/photoMeta';
import { meta, openListing, resetPage } from '../test/factories';
import { installFakeBridge } from '../test/fakeBridge';
import { buttonByText, click, mountRoot, settle } from '../test/dom';
import { RightPaneSections } from './MainView';

const A = '/f/a.jpg';
const HISTOGRAM = { r: [1, 2, 3], g: [1, 2, 3], b: [1, 2, 3] };

describe('right pane sections', () => {
  let root: HTMLElement;
  let unmount: () => void;
  let bridge: ReturnType<typeof installFakeBridge>;

  beforeEach(() => {
    resetPage();
    mainStore.setLanguageMode('ja');
    bridge = installFakeBridge((cmd) =>
      cmd === 'read_exif' ? [{ label: 'カメラ', value: 'X' }]
        : cmd === 'compute_histogram' ? HISTOGRAM
          : cmd === 'begin_update_job' ? 1
            : null,
    );
    openListing([A], { [A]: meta() });
    ({ root, unmount } = mountRoot());
  });
  afterEach(() => unmount());

  const asked = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).length;
  const waitPast = (ms: number) => act(() => new Promise((r) => setTimeout(r, ms)));

  it('reads the EXIF rows while their section is collapsed, and on the other tab', async () => {
    act(() => mainStore.togglePane('exif'));
    act(() => render(<RightPaneSections tab="edit" />, root));
    await settle();
    expect(asked('read_exif')).toBe(1);
    act(() => mainStore.togglePane('exif'));
    act(() => render(<RightPaneSections tab="info" />, root));
    await settle();
    expect(root.querySelector('[data-testid="exif-table"]')?.textContent).toContain('X');
    expect(asked('read_exif')).toBe(1);
  });

  it('keeps the last histogram while collapsed and asks nothing until it opens again', async () => {
    act(() => render(<RightPaneSections tab="edit" />, root));
    await waitPast(200);
    await settle();
    expect(asked('compute_histogram')).toBe(1);
    act(() => mainStore.togglePane('histogram'));
    act(() => mainStore.setDevelop(A, { ...developDefaults(), exposure: 1 }));
    await waitPast(200);
    expect(asked('compute_histogram')).toBe(1);
    act(() => mainStore.togglePane('histogram'));
    // the last one shows at once while the new one is asked for
    expect(root.querySelectorAll('[data-testid="histogram"] polygon')).toHaveLength(3);
    await waitPast(200);
    expect(asked('compute_histogram')).toBe(2);
    // opening and closing without a change asks nothing more
    act(() => mainStore.togglePane('histogram'));
    act(() => mainStore.togglePane('histogram'));
    await waitPast(200);
    expect(asked('compute_histogram')).toBe(2);
  });

  it('asks no histogram while the other tab shows', async () => {
    act(() => render(<RightPaneSections tab="edit" />, root));
    await waitPast(200);
    expect(asked('compute_histogram')).toBe(1);
    act(() => render(<RightPaneSections tab="info" />, root));
    act(() => mainStore.setDevelop(A, { ...developDefaults(), exposure: 1 }));
    await waitPast(200);
    expect(asked('compute_histogram')).toBe(1);
    act(() => render(<RightPaneSections tab="edit" />, root));
    await waitPast(200);
    expect(asked('compute_histogram')).toBe(2);
  });

  it('keeps the transform note over a collapse and a tab switch', async () => {
    act(() => render(<RightPaneSections tab="edit" />, root));
    await click(buttonByText(root, '自動水平'));
    expect(root.textContent).toContain('傾きを検出できませんでした');
    act(() => mainStore.togglePane('transform'));
    act(() => render(<RightPaneSections tab="info" />, root));
    act(() => mainStore.togglePane('transform'));
    act(() => render(<RightPaneSections tab="edit" />, root));
    expect(root.textContent).toContain('傾きを検出できませんでした');
  });
});
