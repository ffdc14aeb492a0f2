import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import { mainStore } from '../stores/mainStore';
import { meta, openListing, freshJapanesePage } from '../test/factories';
import { installFakeBridge } from '../test/fakeBridge';
import { buttonByText, click, settle } from '../test/dom';
import { ExifPanel, MetadataPanel, TransformPanel } from './InfoPanels';
import { exifValueText } from '../services/exifText';
import { commonValue, cropText, fileName, horizonRotation, transformIsDefault } from './infoLogic';
import { transformDefaults } from '../stores/photoMeta';

it.each([[2.345, 2.3], [0.25, 0.3], [-0.25, -0.2], [-3.06, -3.1]])('horizon %d sets %d', (a, r) => expect(horizonRotation(a)).toBe(r));
it.each([
  [transformDefaults(), true],
  [{ ...transformDefaults(), fillRotation: false }, true],
  [{ ...transformDefaults(), orientationRotation: 90 }, false],
  [{ ...transformDefaults(), crop: { x: 0, y: 0, width: 0.5, height: 0.5 } }, false],
])('transform %j is default: %s', (t, want) => expect(transformIsDefault(t)).toBe(want));
it('crop text, file names and shared values', () => {
  expect(cropText({ x: 0.104, y: 0.2, width: 0.5, height: 0.755 })).toBe('10%, 20% — 50×76%');
  expect(fileName('C:\\a\\b.jpg')).toBe('b.jpg');
  expect(commonValue([2, 2, 4])).toBeUndefined();
  expect(commonValue([null, null])).toBeNull();
});

const A = '/f/a.jpg', B = '/f/b.jpg', C = '/f/c.jpg';
const page = freshJapanesePage();

describe('metadata section', () => {
  it('mixed ratings light no star; a star rates all checked photos in one step', async () => {
    installFakeBridge();
    openListing([A, B, C], { [A]: meta({ rating: 2 }), [B]: meta({ rating: 2 }), [C]: meta({ rating: 4 }) });
    for (const p of [A, B, C]) mainStore.toggleChecked(p);
    act(() => render(<MetadataPanel />, page.root));
    expect(page.root.querySelectorAll('.p-filter__star.is-lit')).toHaveLength(0);
    expect(buttonByText(page.root, 'なし')!.getAttribute('aria-pressed')).toBe('false');
    await click(page.root.querySelector<HTMLButtonElement>('[aria-label="★3"]')!);
    const s = mainStore.peek();
    expect([A, B, C].map((p) => s.metaByPath[p].rating)).toEqual([3, 3, 3]);
    expect(s.undoStack).toHaveLength(1);
    expect(page.root.querySelectorAll('.p-filter__star.is-lit')).toHaveLength(3);
  });
});

describe('transform section', () => {
  it('levels with the detected angle, and notes a photo without a horizon only while it is shown', async () => {
    let answer: number | null = 2.345;
    installFakeBridge((cmd) => (cmd === 'detect_horizon' ? answer : cmd === 'begin_update_job' ? 1 : null));
    openListing([A, B], { [A]: meta(), [B]: meta() });
    act(() => render(<TransformPanel />, page.root));
    await click(buttonByText(page.root, '自動水平'));
    expect(mainStore.peek().metaByPath[A].transform.rotation).toBe(2.3);
    answer = null;
    await click(buttonByText(page.root, '自動水平'));
    expect(page.root.textContent).toContain('傾きを検出できませんでした');
    act(() => mainStore.setCurrentIndex(1));
    await settle();
    expect(page.root.textContent).not.toContain('傾きを検出できませんでした');
    act(() => mainStore.setCurrentIndex(0));
    await settle();
    expect(page.root.textContent).toContain('傾きを検出できませんでした');
    expect(buttonByText(page.root, '補正をリセット')!.disabled).toBe(false);
  });
});

describe('EXIF section', () => {
  it('shows rows as text, and "no data" after a failure', async () => {
    installFakeBridge((cmd, args) => {
      if (cmd !== 'read_exif') return null;
      if (args.imagePath === B) throw new Error('bad');
      return [{ label: 'Camera', value: '<b>Z 8</b>' }];
    });
    openListing([A, B], { [A]: meta(), [B]: meta() });
    act(() => render(<ExifPanel />, page.root));
    await settle();
    expect(page.root.querySelector('td')!.textContent).toBe('<b>Z 8</b>');
    expect(page.root.querySelector('b')).toBeNull();
    act(() => mainStore.setCurrentIndex(1));
    await settle();
    expect(page.root.textContent).toBe('Exif データなし');
  });
});

it.each([
  ['"NIKON CORPORATION"', 'NIKON CORPORATION'],
  ['"Canon", "EOS R5"', 'Canon, EOS R5'],
  ['"   "', '   '],
  ['"say \\"hi\\" \\\\ back"', 'say "hi" \\ back'],
  ['"\\xc2\\xa9 Tarō"'.replace('ō', '\\xc5\\x8d'), '© Tarō'],
  ['"Z 8\\x00"', 'Z 8'],
  ['"<b>Z 8</b>"', '<b>Z 8</b>'],
  ['1/250 s', '1/250 s'],
  ['f/5.6', 'f/5.6'],
  ['2024-05-01 09:30:15', '2024-05-01 09:30:15'],
  ['"unterminated', '"unterminated'],
  ['"a" "b"', '"a" "b"'],
  ['"bad \\q escape"', '"bad \\q escape"'],
  ['', ''],
])('EXIF value %s reads as %s', (value, want) => expect(exifValueText(value)).toBe(want));

describe('labels in English', () => {
  it('the transform and metadata sections follow the language', async () => {
    installFakeBridge();
    openListing([A], { [A]: meta({ transform: { ...transformDefaults(), crop: { x: 0, y: 0, width: 0.5, height: 0.5 } } }) });
    act(() => mainStore.setLanguageMode('en'));
    act(() => render(<><TransformPanel /><MetadataPanel /></>, page.root));
    for (const text of ['Rotation', 'Angle', 'Auto Level', 'Fill Corners', 'Crop', 'Aspect', 'Edit Crop', 'Clear', 'Reset Adjustments', 'Rating', 'Color Label', 'Keys: 0–5'])
      expect(page.root.textContent).toContain(text);
    expect([...page.root.querySelectorAll('option')].map((o) => o.textContent).slice(0, 3)).toEqual(['Free', 'Original', '1:1']);
    expect(page.root.textContent).toContain('3:4 (portrait)');
    expect(page.root.textContent).not.toMatch(/[\u3040-\u30ff\u4e00-\u9fff]/);
  });
});

describe('EXIF text values', () => {
  it('shows a quoted text field without its quotes, as text', async () => {
    installFakeBridge((cmd) => (cmd === 'read_exif' ? [{ label: 'メーカー', value: '"NIKON CORPORATION"' }, { label: 'ISO', value: '400' }] : null));
    openListing([A], { [A]: meta() });
    act(() => render(<ExifPanel />, page.root));
    await settle();
    expect([...page.root.querySelectorAll('td')].map((td) => [td.textContent, td.title])).toEqual([
      ['NIKON CORPORATION', 'NIKON CORPORATION'], ['400', '400'],
    ]);
  });
});
