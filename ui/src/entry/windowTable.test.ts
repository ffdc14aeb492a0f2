import { beforeEach, describe, expect, it } from 'vitest';
import { manualTitle, openManualWindow, openSettingsWindow, selectView } from './windowTable';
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
    fake = installFakeBridge((cmd, args) => (cmd === 'plugin:window|exists' ? existing.has(args.label as string) : null));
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
