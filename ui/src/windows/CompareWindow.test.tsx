import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mainStore } from '../stores/mainStore';
import { developDefaults, toSidecar, transformDefaults } from '../stores/photoMeta';
import { TestChannel } from '../sync/testChannel';
import { windowSync } from '../sync/windowSync';
import { flushPromises, meta, openListing, photos, resetPage } from '../test/factories';
import { installFakeBridge } from '../test/fakeBridge';
import { CompareWindow } from './CompareWindow';

describe('CompareWindow', () => {
  let root: HTMLElement;
  let bridge: ReturnType<typeof installFakeBridge>;
  const paths = photos(6);
  const crop = { rotation: 0, orientationRotation: 0, crop: { x: 0, y: 0, width: 0.5, height: 0.5 }, fillRotation: true };

  beforeEach(() => {
    resetPage();
    bridge = installFakeBridge((cmd, args) => {
      if (cmd === 'decode_raw_for_display') return `/cache/${String(args.imagePath).slice(3)}.png`;
      // The stored records: only the second photo is edited.
      if (cmd === 'load_sidecars') {
        return Object.fromEntries((args.paths as string[]).map((p) => [p, p === paths[1] ? { ...toSidecar(meta()), transform: crop } : null]));
      }
      return null;
    });
    // The sync hands the window the listing; the records are its own to read.
    openListing(paths);
    root = document.createElement('div');
    document.body.appendChild(root);
  });
  afterEach(() => {
    act(() => render(null, root));
    root.remove();
  });

  const header = () => root.querySelector('[data-role="compare-count"]')!.textContent;
  const cells = () => [...root.querySelectorAll<HTMLElement>('.p-compare__cell')].map((c) => c.dataset.path);

  it('shows the first four checked photos, follows the store, and fits again', async () => {
    act(() => render(<CompareWindow />, root));
    expect(header()).toBe('1 枚・100%');
    act(() => {
      for (const p of [paths[5], paths[1], paths[0], paths[3], paths[2]]) mainStore.toggleChecked(p);
    });
    expect(cells()).toEqual([paths[5], paths[1], paths[0], paths[3]]);
    expect(header()).toBe('4 枚・100%');
    expect(root.querySelector('.p-compare__grid--3')).not.toBeNull();

    const grid = root.querySelector('.p-compare')!;
    act(() => {
      grid.dispatchEvent(new WheelEvent('wheel', { deltaY: -1, bubbles: true, cancelable: true }));
      grid.dispatchEvent(new WheelEvent('wheel', { deltaY: -1, bubbles: true, cancelable: true }));
    });
    expect(header()).toBe('4 枚・144%');
    for (let i = 0; i < 50 && root.querySelectorAll('.p-compare__image').length < 4; i++) {
      await act(async () => {
        await flushPromises(10);
        await new Promise((r) => setTimeout(r, 10));
      });
    }
    // The cropped photo is asked for with its geometry; the others are their files.
    const decodes = bridge.calls.filter((c) => c.cmd === 'decode_raw_for_display');
    expect(decodes.map((c) => c.args.imagePath)).toEqual([paths[1]]);
    expect(decodes[0].args.transform).toEqual(crop);
    const img = root.querySelector<HTMLImageElement>(`[data-path="${paths[1]}"] img`)!;
    expect(img.style.transform).toContain('scale(1.44');

    act(() => root.querySelector<HTMLButtonElement>('.p-compare__header button')!.click());
    expect(header()).toBe('4 枚・100%');
  });

  const settle = async (done: () => boolean) => {
    for (let i = 0; i < 50 && !done(); i++) {
      await act(async () => {
        await flushPromises(10);
        await new Promise((r) => setTimeout(r, 10));
      });
    }
  };

  it('shows a development and a crop made in the main window, without reading records again', async () => {
    const ch = new TestChannel();
    const stop = windowSync('compare', ch);
    ch.deliver({
      type: 'SET_BROWSE', dir: '/f', parentDir: '/', subdirs: [], paths, sortKey: 'fileName', sortDirection: 'asc',
      includeSubfolders: false, fingerprint: 'fp1', currentIndex: 0, checkedPaths: [paths[0], paths[1]], groups: [],
    });
    act(() => render(<CompareWindow />, root));
    const image = (p: string) => root.querySelector<HTMLImageElement>(`[data-path="${p}"] img`);
    await settle(() => image(paths[0]) !== null && image(paths[1]) !== null);
    // a neutral development is drawn without any filter
    expect(image(paths[0])!.style.filter).toBe('none');
    const turned = { ...crop, orientationRotation: 90 };
    ch.deliver({ type: 'SET_EDIT_PATCH', path: paths[0], develop: { ...developDefaults(), exposure: 1 }, transform: turned });
    await settle(() => bridge.calls.some((c) => c.cmd === 'decode_raw_for_display' && c.args.imagePath === paths[0]));
    const decode = bridge.calls.find((c) => c.cmd === 'decode_raw_for_display' && c.args.imagePath === paths[0])!;
    expect(decode.args.transform).toEqual(turned);
    expect(image(paths[0])!.style.filter).toContain('brightness(2.000)');
    // The main window's later edits travel; the records are read once.
    expect(bridge.calls.filter((c) => c.cmd === 'load_sidecars')).toHaveLength(1);
    act(() => render(null, root));
    stop();
  });

  it('develops a photo once its edits rest, one development at a time', async () => {
    const raw = ['/f/a.dng', '/f/b.dng'];
    const pending: ((v: string) => void)[] = [];
    bridge = installFakeBridge((cmd, args) => {
      if (cmd === 'develop_generic_preview') return new Promise<string>((r) => pending.push(r));
      if (cmd === 'decode_raw_for_display') return '/cache/x.png';
      if (cmd === 'load_sidecars') return Object.fromEntries((args.paths as string[]).map((p) => [p, null]));
      return null;
    });
    const ch = new TestChannel();
    const stop = windowSync('compare', ch);
    ch.deliver({
      type: 'SET_BROWSE', dir: '/f', parentDir: '/', subdirs: [], paths: raw, sortKey: 'fileName', sortDirection: 'asc',
      includeSubfolders: false, fingerprint: 'fp2', currentIndex: 0, checkedPaths: raw, groups: [],
    });
    act(() => render(<CompareWindow />, root));
    await act(async () => flushPromises(20));
    const develops = () => bridge.calls.filter((c) => c.cmd === 'develop_generic_preview');
    const slide = async (path: string, exposure: number) => {
      ch.deliver({ type: 'SET_EDIT_PATCH', path, develop: { ...developDefaults(), exposure }, transform: transformDefaults() });
      await act(async () => flushPromises(5));
    };
    const wait = (ms: number) => act(() => new Promise((r) => setTimeout(r, ms)));

    for (let i = 1; i <= 8; i++) await slide(raw[0], i / 10);
    await wait(200);
    expect(develops()).toHaveLength(0);
    await wait(250);
    expect(develops().map((c) => (c.args.develop as { exposure: number }).exposure)).toEqual([0.8]);
    // edits while that one renders wait behind it; only the last goes
    await slide(raw[0], 1);
    await slide(raw[0], 1.2);
    await wait(450);
    expect(develops()).toHaveLength(1);
    await act(async () => {
      pending[0]('/cache/a1.png');
      await flushPromises(20);
    });
    expect(develops().map((c) => (c.args.develop as { exposure: number }).exposure)).toEqual([0.8, 1.2]);
    act(() => render(null, root));
    stop();
  });
});
