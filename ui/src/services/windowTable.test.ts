import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  manualTitle, openCompareWindow, openContactSheetWindow, openManualWindow, openSettingsWindow, selectView, WINDOW_TABLE,
} from './windowTable';
import { setUpdateLock } from './updateLock';
import { installFakeBridge } from '../test/fakeBridge';

describe('selectView', () => {
  it.each([
    ['', 'main'],
    ['?view=compare', 'compare'],
    ['?view=contact-sheet', 'contact-sheet'],
    ['?view=settings', 'settings'],
    ['?view=manual', 'main'],
    ['?view=SETTINGS', 'main'],
    ['?other=1', 'main'],
  ])('%s -> %s', (search, view) => {
    expect(selectView(search)).toBe(view);
  });
});

describe('opening windows', () => {
  let existing: Set<string>;
  let fake: ReturnType<typeof installFakeBridge>;
  beforeEach(() => {
    setUpdateLock(false);
    localStorage.clear();
    existing = new Set();
    fake = installFakeBridge((cmd, args) => {
      if (cmd === 'plugin:window|exists') return existing.has(args.label as string);
      if (cmd === 'bring_contact_sheet_to_front') return existing.has('contact-sheet');
      return null;
    });
  });

  const OPEN = {
    compare: openCompareWindow,
    'contact-sheet': openContactSheetWindow,
    settings: openSettingsWindow,
    manual: openManualWindow,
  } as const;
  type Label = keyof typeof OPEN;

  // The window table: labels, pages, titles and sizes are exact.
  it.each<[Label, 'ja' | 'en', Record<string, unknown>]>([
    ['compare', 'ja', { url: '/?view=compare', title: '比較 — Tarvilo', width: 1400, height: 900, minWidth: 800, minHeight: 600 }],
    ['compare', 'en', { url: '/?view=compare', title: 'Compare — Tarvilo', width: 1400, height: 900, minWidth: 800, minHeight: 600 }],
    ['contact-sheet', 'ja', { url: '/?view=contact-sheet', title: 'コンタクトシート — Tarvilo', width: 1200, height: 800, minWidth: 600, minHeight: 400 }],
    ['contact-sheet', 'en', { url: '/?view=contact-sheet', title: 'Contact Sheet — Tarvilo', width: 1200, height: 800, minWidth: 600, minHeight: 400 }],
    ['settings', 'ja', { url: '/?view=settings', title: '設定 — Tarvilo', width: 700, height: 520, minWidth: 600, minHeight: 420 }],
    ['settings', 'en', { url: '/?view=settings', title: '設定 — Tarvilo', width: 700, height: 520, minWidth: 600, minHeight: 420 }],
    ['manual', 'ja', { url: '/manual/index.html', title: 'マニュアル | Tarvilo', width: 960, height: 760, minWidth: 600, minHeight: 400 }],
    ['manual', 'en', { url: '/manual/index.html', title: 'Tarvilo Manual', width: 960, height: 760, minWidth: 600, minHeight: 400 }],
  ])('creates "%s" (%s) with the table values', async (label, language, values) => {
    localStorage.setItem('lens-cradle:language-mode', language);
    await OPEN[label]();
    const creates = fake.calls.filter((c) => c.cmd === 'plugin:window|create');
    expect(creates).toHaveLength(1);
    expect(creates[0].args).toEqual({ label, ...values, resizable: true });
  });

  // An open window is brought forward, never opened twice.
  it.each<[Label, string[]]>([
    ['compare', ['plugin:window|exists', 'plugin:window|show', 'plugin:window|set_focus']],
    ['contact-sheet', ['bring_contact_sheet_to_front']],
    ['settings', ['plugin:window|exists', 'plugin:window|show', 'plugin:window|set_focus']],
    ['manual', ['plugin:window|exists', 'plugin:window|set_title', 'plugin:window|show', 'plugin:window|set_focus']],
  ])('brings an open "%s" forward', async (label, calls) => {
    existing.add(label);
    await OPEN[label]();
    expect(fake.calls.map((c) => c.cmd)).toEqual(calls);
    for (const c of fake.calls.filter((c) => c.cmd.startsWith('plugin:window|'))) expect(c.args.label).toBe(label);
  });

  // Failures are logged with fixed texts, never shown; the compare window's
  // are not reported at all.
  it.each<[Label, 'lookup' | 'create', string | null]>([
    ['compare', 'lookup', null],
    ['compare', 'create', null],
    ['contact-sheet', 'lookup', 'failed to open contact sheet:'],
    ['contact-sheet', 'create', 'contact-sheet window error:'],
    ['settings', 'lookup', 'failed to open settings:'],
    ['settings', 'create', 'settings window error:'],
    ['manual', 'lookup', 'failed to open manual:'],
    ['manual', 'create', 'manual window error:'],
  ])('a failed %s of "%s" is logged as %s', async (label, failing, text) => {
    const lookups = ['plugin:window|exists', 'bring_contact_sheet_to_front'];
    fake = installFakeBridge((cmd) => {
      if (failing === 'lookup' && lookups.includes(cmd)) throw 'lookup failed';
      if (failing === 'create' && cmd === 'plugin:window|create') throw 'create failed';
      return cmd === 'plugin:window|exists' || cmd === 'bring_contact_sheet_to_front' ? false : null;
    });
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    await expect(OPEN[label]()).resolves.toBeUndefined();
    if (text === null) expect(log).not.toHaveBeenCalled();
    else expect(log).toHaveBeenCalledWith(text, failing === 'lookup' ? 'lookup failed' : 'create failed');
    log.mockRestore();
  });

  it('the main window row is the one the shell opens at start', () => {
    expect(WINDOW_TABLE.main).toEqual({ url: 'index.html', width: 1400, height: 900, minWidth: 800, minHeight: 600 });
  });

  it('creates "settings" with the table values when it does not exist', async () => {
    await openSettingsWindow();
    const create = fake.calls.find((c) => c.cmd === 'plugin:window|create');
    expect(create?.args).toMatchObject({
      label: 'settings', url: '/?view=settings', title: '設定 — Tarvilo', width: 700, height: 520, minWidth: 600, minHeight: 420,
    });
  });

  it('shows then focuses an existing "settings" instead of creating it', async () => {
    existing.add('settings');
    await openSettingsWindow();
    expect(fake.calls.map((c) => c.cmd)).toEqual(['plugin:window|exists', 'plugin:window|show', 'plugin:window|set_focus']);
  });

  it('drops a settings request while the update lock is on', async () => {
    setUpdateLock(true);
    await openSettingsWindow();
    expect(fake.calls).toHaveLength(0);
    setUpdateLock(false);
  });

  it('renames an open manual to the language of the stored mode', async () => {
    existing.add('manual');
    localStorage.setItem('lens-cradle:language-mode', 'en');
    await openManualWindow();
    expect(fake.calls[1]).toMatchObject({ cmd: 'plugin:window|set_title', args: { label: 'manual', title: 'Tarvilo Manual' } });
    localStorage.setItem('lens-cradle:language-mode', 'ja');
    expect(manualTitle()).toBe('マニュアル | Tarvilo');
  });
});
