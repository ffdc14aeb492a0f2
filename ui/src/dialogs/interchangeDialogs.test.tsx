import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import { nikonDefaults } from '../stores/photoMeta';
import { meta, openListing, freshJapanesePage } from '../test/factories';
import { installFakeBridge } from '../test/fakeBridge';
import { buttonByText, click } from '../test/dom';
import { NkscExportDialog, XmpExportDialog, nkscExportPlan, planXmpExport, xmpTarget } from './InterchangeDialogs';

const page = freshJapanesePage();
const button = (text: string) => buttonByText(page.root, text);

describe('XMP plan', () => {
  it.each<[string, string | null]>([
    ['/a/DSC_1.NEF', '/out/DSC_1.xmp'],
    ['/a/x.tif', '/out/x.tif.xmp'],
    ['/a/x.JPG', null],
    ['/a/y.jpeg', null],
  ])('%s -> %s', (path, target) => {
    expect(xmpTarget(path, '/out')).toBe(target);
  });

  it('by default writes beside each photo, so same-named photos of two folders both get their file', async () => {
    const plan = await planXmpExport(['/a/DSC_1.NEF', '/a/b/DSC_1.NEF', '/a/c.jpg'], {}, null, async () => false);
    expect(plan.skipped).toEqual([]);
    expect(plan.groups).toEqual([
      { outputDir: '/a', items: [{ imagePath: '/a/DSC_1.NEF', data: null }, { imagePath: '/a/c.jpg', data: null }] },
      { outputDir: '/a/b', items: [{ imagePath: '/a/b/DSC_1.NEF', data: null }] },
    ]);
  });

  it('into one chosen folder the second same-named photo and an existing file are listed as skipped', async () => {
    const plan = await planXmpExport(
      ['/a/DSC_1.NEF', '/a/b/DSC_1.NEF', '/a/DSC_2.NEF'], { '/a/DSC_1.NEF': meta({ rating: 3 }) }, '/out',
      async (p) => p === '/out/DSC_2.xmp',
    );
    expect(plan.skipped).toEqual([
      { imagePath: '/a/b/DSC_1.NEF', reason: 'collision' },
      { imagePath: '/a/DSC_2.NEF', reason: 'exists' },
    ]);
    expect(plan.groups).toHaveLength(1);
    expect(plan.groups[0].items[0].data).toMatchObject({ rating: 3, version: 2 });
  });
});

describe('NX Studio plan', () => {
  it('counts NEF/NRW photos, sends default records without Nikon settings as null', () => {
    const records = {
      '/f/a.NEF': meta({ rating: 0 }),
      '/f/b.nrw': meta({ rating: 2 }),
      '/f/c.NEF': { ...meta(), develop: { ...meta().develop, nikon: nikonDefaults() } },
    };
    const plan = nkscExportPlan(['/f/a.NEF', '/f/b.nrw', '/f/c.NEF', '/f/d.NEF', '/f/e.jpg'], records);
    expect(plan.skipped).toEqual(['/f/e.jpg']);
    expect(plan.items.map((i) => [i.imagePath, i.data === null])).toEqual([
      ['/f/a.NEF', true], ['/f/b.nrw', false], ['/f/c.NEF', false], ['/f/d.NEF', true],
    ]);
    expect(plan.withoutRatingOrLabel).toBe(2);
  });
});

describe('XmpExportDialog', () => {
  it('three JPEG files: no folder line, each folder sent, the count shown', async () => {
    const fake = installFakeBridge((cmd) => (cmd === 'export_xmp' ? 3 : null));
    act(() => render(<XmpExportDialog paths={['/f/a.jpg', '/f/b.JPG', '/f/c.jpeg']} folder="/f" onClose={() => {}} />, page.root));
    expect(page.root.textContent).not.toContain('XMPファイルの出力先');
    expect(page.root.textContent).toContain('対象: 3 枚');
    await click(button('XMP出力'));
    const call = fake.calls.find((c) => c.cmd === 'export_xmp')!;
    expect(call.args.outputDir).toBe('/f');
    expect(page.root.textContent).toContain('3 件のXMPを出力しました');
    expect(button('XMP出力')!.disabled).toBe(true);
  });

  it('lists a photo whose XMP exists instead of failing the whole export', async () => {
    const fake = installFakeBridge((cmd, args) => {
      if (cmd === 'check_file_exists') return args.path === '/f/b.xmp';
      if (cmd === 'export_xmp') return (args.items as unknown[]).length;
      return null;
    });
    act(() => render(<XmpExportDialog paths={['/f/a.NEF', '/f/b.NEF']} folder="/f" onClose={() => {}} />, page.root));
    expect(page.root.textContent).toContain('各写真と同じフォルダ');
    await click(button('XMP出力'));
    expect((fake.calls.find((c) => c.cmd === 'export_xmp')!.args.items as { imagePath: string }[]).map((i) => i.imagePath)).toEqual(['/f/a.NEF']);
    expect(page.root.textContent).toContain('1 件のXMPを出力しました');
    expect(page.root.textContent).toContain('/f/b.NEF: XMPファイルが既にあります');
  });
});

describe('NkscExportDialog', () => {
  it('writes pending edits first, then shows warnings and failures per photo', async () => {
    openListing(['/f/a.NEF', '/f/b.NEF', '/f/c.jpg'], { '/f/a.NEF': meta({ rating: 0 }) });
    const log: string[] = [];
    const fake = installFakeBridge((cmd) => {
      if (cmd !== 'export_nksc') return null;
      log.push('export');
      return {
        succeeded: 1, skipped: [],
        warnings: [{ imagePath: '/f/a.NEF', items: ['彩度', 'シャドウ'] }],
        failures: [{ imagePath: '/f/b.NEF', message: 'locked', sidecarSaved: true }],
      };
    });
    let closed = 0;
    act(() => render(
      <NkscExportDialog paths={['/f/a.NEF', '/f/b.NEF', '/f/c.jpg']} beforeExport={async () => void log.push('flush')} onClose={() => closed++} />,
      page.root,
    ));
    expect(page.root.textContent).toContain('対象: 2 枚（NEF/NRW）');
    expect(page.root.textContent).toContain('対象外: 1 枚（NEF/NRW以外）');
    expect(page.root.textContent).toContain('評価・ラベルがない 1 枚は');
    await click(button('出力'));
    expect(log).toEqual(['flush', 'export']);
    expect(fake.calls.find((c) => c.cmd === 'export_nksc')!.args.items).toHaveLength(2);
    expect(page.root.textContent).toContain('a.NEF: 彩度、シャドウ');
    expect(page.root.textContent).toContain('b.NEF: locked（アプリの設定は保存済み）');
    const dialog = page.root.querySelector('[role=dialog]') as HTMLElement;
    await act(async () => void dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(closed).toBe(1);
  });

  it('Escape does nothing while the export runs', async () => {
    installFakeBridge((cmd) => (cmd === 'export_nksc' ? new Promise(() => {}) : null));
    let closed = 0;
    act(() => render(<NkscExportDialog paths={['/f/a.NEF']} beforeExport={async () => {}} onClose={() => closed++} />, page.root));
    await click(button('出力'));
    expect(button('出力中…')).toBeDefined();
    const dialog = page.root.querySelector('[role=dialog]') as HTMLElement;
    await act(async () => void dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(closed).toBe(0);
  });

  it('without NEF/NRW photos the export cannot start', () => {
    installFakeBridge();
    act(() => render(<NkscExportDialog paths={['/f/a.jpg']} beforeExport={async () => {}} onClose={() => {}} />, page.root));
    expect(page.root.textContent).toContain('出力できるNEF/NRWがありません。');
    expect(button('出力')!.disabled).toBe(true);
  });
});
