import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ExportSupport } from '../api/types';
import { developDefaults } from '../stores/photoMeta';
import { mainStore } from '../stores/mainStore';
import { loadAll, meta, openListing, photos, resetPage } from '../test/factories';
import { installFakeBridge } from '../test/fakeBridge';
import { buttonByText, click, mountRoot, settle } from '../test/dom';
import { BatchExportDialog, SingleExportDialog } from './ExportDialogs';
import {
  batchSummary, exportExtension, formatAvailability, longEdgeFromText, pathParts, percentFromText, unavailablePhotos,
  profileRemovalAvailability, qualityFromText, resizeArgument,
} from './exportOptions';

describe('export option rules', () => {
  it.each<[string, string, string, string]>([
    ['/a/b/a.b.NEF', '/a/b', 'a.b.NEF', 'a.b'],
    ['/a/.hidden', '/a', '.hidden', '.hidden'],
    ['C:\\pics\\x.jpg', 'C:/pics', 'x.jpg', 'x'],
    ['/top.jpg', '/', 'top.jpg', 'top'],
    ['/a/noext', '/a', 'noext', 'noext'],
  ])('%s', (path, dir, base, stem) => {
    expect(pathParts.dirname(path)).toBe(dir);
    expect(pathParts.basename(path)).toBe(base);
    expect(pathParts.stem(path)).toBe(stem);
  });

  it.each<[string, string]>([['jpeg', 'jpg'], ['tiff8', 'tif'], ['tiff16', 'tif'], ['webp', 'webp'], ['png', 'png']])(
    '%s is written as .%s',
    (f, ext) => expect(exportExtension(f)).toBe(ext),
  );

  it.each<[string, (t: string) => number, string, number]>([
    ['quality', qualityFromText, '85', 85],
    ['quality', qualityFromText, '0', 100],
    ['quality', qualityFromText, '101', 100],
    ['quality', qualityFromText, '', 100],
    ['quality', qualityFromText, '1', 1],
    ['percent', percentFromText, '250', 100],
    ['percent', percentFromText, 'abc', 50],
    ['percent', percentFromText, '0', 1],
    ['long edge', longEdgeFromText, '5', 16],
    ['long edge', longEdgeFromText, '', 1920],
    ['long edge', longEdgeFromText, '99999', 20000],
    ['long edge', longEdgeFromText, '2560', 2560],
  ])('%s typed %j gives %d', (_, parse, text, value) => {
    expect(parse(text)).toBe(value);
  });

  it.each<[string, boolean, boolean]>([
    ['jpeg', false, false],
    ['webp', true, true],
    ['tiff8', false, true],
    ['tiff16', false, true],
    ['tiff16', true, false],
  ])('removing the profile of %s (any RAW %s) is disabled: %s', (format, anyRaw, disabled) => {
    expect(profileRemovalAvailability(format, anyRaw).disabled).toBe(disabled);
  });

  it('a format one of five photos cannot take names the count in the batch, the reason alone for one photo', () => {
    const answer = [
      { imagePath: '/a', unavailable: { webp: 'too large for WebP' } },
      ...['/b', '/c', '/d', '/e'].map((p) => ({ imagePath: p, unavailable: {} })),
    ];
    expect(formatAvailability(answer, 'webp', true)).toEqual({ disabled: true, reason: '選択中の1件がこの形式に未対応です。' });
    expect(formatAvailability(answer, 'webp', false)).toEqual({ disabled: true, reason: 'too large for WebP' });
    expect(formatAvailability(answer, 'jpeg', true)).toEqual({ disabled: false, reason: null });
  });

  it('the photos a format cannot take are listed with their reasons, in the order asked', () => {
    const answer: ExportSupport[] = [
      { imagePath: '/f/a.jpg', unavailable: { tiff16: 'no colour profile: EXIF ColorSpace 65535' } },
      { imagePath: '/f/b.jpg', unavailable: {} },
      { imagePath: '/f/c.jpg', unavailable: { tiff16: 'too large' } },
    ];
    expect(unavailablePhotos(answer, 'tiff16')).toEqual([
      { path: '/f/a.jpg', reason: 'no colour profile: EXIF ColorSpace 65535' },
      { path: '/f/c.jpg', reason: 'too large' },
    ]);
    expect(unavailablePhotos(answer, 'jpeg')).toEqual([]);
  });

  it('resize and summary', () => {
    expect(resizeArgument('original', 50, true)).toBeNull();
    expect(resizeArgument('longEdge', 1920, false)).toEqual({ mode: 'longEdge', value: 1920, noUpscale: false });
    expect(batchSummary([{ ok: true }, { ok: true }, { ok: true }])).toBe('完了: 3 件成功');
    expect(batchSummary([{ ok: true }, { ok: false }])).toBe('完了: 1 件成功、1 件失敗');
  });
});

let root: HTMLElement;
let unmount: () => void;
beforeEach(() => {
  resetPage();
  ({ root, unmount } = mountRoot());
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => {
  unmount();
  vi.restoreAllMocks();
});
const button = (text: string) => buttonByText(root, text);
const radio = (value: string) => root.querySelector(`input[value="${value}"]`) as HTMLInputElement;
const supportAll = (args: Record<string, unknown>) => (args.imagePaths as string[]).map((p) => ({ imagePath: p, unavailable: {} }));

describe('SingleExportDialog', () => {
  it('asks before replacing an existing file; "append" lets the native side number it', async () => {
    const fake = installFakeBridge((cmd, args) => {
      if (cmd === 'check_export_support') return supportAll(args);
      if (cmd === 'check_file_exists') return true;
      if (cmd === 'export_image') return '/f/a.b_2.jpg';
      return null;
    });
    let closed = 0;
    act(() => render(<SingleExportDialog imagePath="/f/a.b.NEF" sidecar={undefined} onClose={() => closed++} />, root));
    await settle();
    expect(root.textContent).toContain('a.b.jpg');
    await click(button('書き出し'));
    expect(fake.calls.find((c) => c.cmd === 'check_file_exists')!.args).toEqual({ path: '/f/a.b.jpg' });
    expect(root.textContent).toContain('a.b.jpg は既に存在します。どうしますか？');
    expect(button('書き出し')!.disabled).toBe(true);
    await click(button('番号を付加して保存'));
    const call = fake.calls.find((c) => c.cmd === 'export_image')!;
    expect(call.args).toMatchObject({ imagePath: '/f/a.b.NEF', outputDir: '/f', format: 'jpeg', quality: 100, resize: null, appendIfExists: true });
    expect(call.args.metadata).toEqual({ stripExif: false, stripXmpIptc: true, colorProfile: null });
    expect(closed).toBe(1);
  });

  it('a photo whose record is not loaded exports with the record on disk, not the defaults', async () => {
    const disk = { rating: 0, label: null, selectionStatus: 'none', develop: { ...developDefaults(), exposure: -1 }, version: 2 };
    const fake = installFakeBridge((cmd, args) => {
      if (cmd === 'check_export_support') return supportAll(args);
      if (cmd === 'check_file_exists') return false;
      if (cmd === 'load_sidecar') return disk;
      if (cmd === 'export_image') return '/f/x.jpg';
      return null;
    });
    act(() => render(<SingleExportDialog imagePath="/f/x.NEF" onClose={() => {}} />, root));
    await settle();
    await click(button('書き出し'));
    const sent = fake.calls.find((c) => c.cmd === 'export_image')!.args.sidecar as { develop: { exposure: number } };
    expect(sent.develop.exposure).toBe(-1);
  });

  it('a failed check disables every format and shows why', async () => {
    installFakeBridge((cmd) => {
      if (cmd === 'check_export_support') throw 'helper crashed';
      return null;
    });
    act(() => render(<SingleExportDialog imagePath="/f/x.jpg" onClose={() => {}} />, root));
    await settle();
    expect(root.textContent).toContain('書き出し形式の対応状況を確認できません: helper crashed');
    expect([...root.querySelectorAll('input[name=export-format]')].every((r) => (r as HTMLInputElement).disabled)).toBe(true);
    expect(button('書き出し')!.disabled).toBe(true);
  });

  it('WebP disables profile removal; 16-bit TIFF of a JPEG warns', async () => {
    installFakeBridge((cmd, args) => (cmd === 'check_export_support' ? supportAll(args) : null));
    act(() => render(<SingleExportDialog imagePath="/f/x.JPG" onClose={() => {}} />, root));
    await settle();
    await click(radio('webp'));
    expect(root.textContent).toContain('WebPではカラープロファイルを出力しないため、この設定は使えません。');
    await click(radio('tiff16'));
    expect(root.textContent).toContain('JPEG画像を16bitで保存しても、元の8bit階調は増えません。');
  });
  it('a typed percent of 250 is sent as 100 and shown as 100 once the field is left', async () => {
    const fake = installFakeBridge((cmd, args) => {
      if (cmd === 'check_export_support') return supportAll(args);
      if (cmd === 'check_file_exists') return false;
      if (cmd === 'export_image') return '/f/x.jpg';
      return null;
    });
    act(() => render(<SingleExportDialog imagePath="/f/x.jpg" sidecar={undefined} onClose={() => {}} />, root));
    await settle();
    const percentMode = [...root.querySelectorAll('input[name=export-resize]')][2] as HTMLInputElement;
    await click(percentMode);
    const field = root.querySelector('input[aria-label="倍率"]') as HTMLInputElement;
    await act(async () => {
      field.value = '250';
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => void field.dispatchEvent(new FocusEvent('blur')));
    expect((root.querySelector('input[aria-label="倍率"]') as HTMLInputElement).value).toBe('100');
    await click(button('書き出し'));
    expect(fake.calls.find((c) => c.cmd === 'export_image')!.args.resize).toEqual({ mode: 'percent', value: 100, noUpscale: true });
  });
});

describe('BatchExportDialog', () => {
  const P = photos(10, '/f', 'NEF');

  function mount(onExport: (args: Record<string, unknown>) => unknown) {
    const fake = installFakeBridge((cmd, args) => {
      if (cmd === 'check_export_support') return supportAll(args);
      if (cmd === 'pick_directory') return '/out';
      if (cmd === 'begin_update_job') return 41;
      if (cmd === 'export_image') return onExport(args);
      return null;
    });
    let closed = 0;
    act(() => render(<BatchExportDialog onClose={() => closed++} />, root));
    return { fake, closed: () => closed };
  }

  it('exports the checked photos in order under an update job, numbering instead of asking', async () => {
    openListing(P, loadAll(P));
    mainStore.replaceCheckedRange(P.slice(0, 5));
    mainStore.applyBatchMeta({ [P[1]]: meta({ rating: 4 }) });
    const { fake, closed } = mount((a) => `/out/${String(a.imagePath).split('/').pop()}_2.jpg`);
    await settle();
    expect(root.textContent).toContain('5 件');
    await click(button('選択'));
    await click(button('書き出し開始'));
    const exports = fake.calls.filter((c) => c.cmd === 'export_image');
    expect(exports.map((c) => c.args.imagePath)).toEqual(P.slice(0, 5));
    expect(exports.every((c) => c.args.appendIfExists === true && c.args.outputDir === '/out')).toBe(true);
    expect((exports[1].args.sidecar as { rating: number }).rating).toBe(4);
    const cmds = fake.calls.map((c) => c.cmd);
    expect(cmds.indexOf('begin_update_job')).toBeLessThan(cmds.indexOf('export_image'));
    expect(fake.calls.at(-1)).toMatchObject({ cmd: 'end_update_job', args: { id: 41 } });
    expect(root.textContent).toContain('完了: 5 件成功');
    await click(button('閉じる'));
    expect(mainStore.peek().checkedPaths.size).toBe(0);
    expect(closed()).toBe(1);
  });

  it('cancelling while the third photo is written ends after it, and Escape keeps the check marks', async () => {
    openListing(P, loadAll(P));
    mainStore.replaceCheckedRange(P);
    let n = 0;
    let cancelNow: () => void = () => {};
    const { fake } = mount(() => {
      n++;
      if (n === 2) return Promise.reject('disk full');
      if (n === 3) cancelNow();
      return `/out/${n}.jpg`;
    });
    await settle();
    await click(button('選択'));
    cancelNow = () => button('キャンセル')!.click();
    await click(button('書き出し開始'));
    expect(fake.calls.filter((c) => c.cmd === 'export_image')).toHaveLength(3);
    expect(root.textContent).toContain('完了: 2 件成功、1 件失敗');
    expect(root.textContent).toContain('p0001.NEF: disk full');
    const bar = root.querySelector('.c-progress__bar') as HTMLElement;
    expect(bar.style.width).toBe('30%');
    const dialog = root.querySelector('[role=dialog]') as HTMLElement;
    await act(async () => void dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(mainStore.peek().checkedPaths.size).toBe(10);
  });

  it('a format some photos cannot take names each of them with its reason', async () => {
    openListing(P, loadAll(P));
    mainStore.replaceCheckedRange(P.slice(0, 5));
    installFakeBridge((cmd, args) => {
      if (cmd !== 'check_export_support') return null;
      return (args.imagePaths as string[]).map((imagePath, i) => ({
        imagePath, unavailable: i === 1 || i === 3 ? { webp: `reason ${i}` } : {},
      }));
    });
    act(() => render(<BatchExportDialog onClose={() => {}} />, root));
    await settle();
    const list = root.querySelector('.p-export__unavailable[data-format=webp]') as HTMLElement;
    expect(root.textContent).toContain('選択中の2件がこの形式に未対応です。');
    expect([...list.querySelectorAll('li')].map((li) => li.textContent)).toEqual(['p0001.NEF: reason 1', 'p0003.NEF: reason 3']);
  });

  it('a refused update job leaves the batch in setup', async () => {
    openListing(P, loadAll(P));
    mainStore.replaceCheckedRange(P.slice(0, 2));
    const fake = installFakeBridge((cmd, args) => {
      if (cmd === 'check_export_support') return supportAll(args);
      if (cmd === 'pick_directory') return '/out';
      if (cmd === 'begin_update_job') throw '更新準備中のため操作できません';
      return null;
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    act(() => render(<BatchExportDialog onClose={() => {}} />, root));
    await settle();
    await click(button('選択'));
    await click(button('書き出し開始'));
    expect(fake.calls.some((c) => c.cmd === 'export_image')).toBe(false);
    expect(button('書き出し開始')).toBeDefined();
  });
});
