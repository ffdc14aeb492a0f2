import { beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { mainStore } from '../stores/mainStore';
import { KEYS } from '../settings/storage';
import { interfaceTexts } from './texts';
import { startLanguageSync, translate } from './translate';

describe('texts', () => {
  it('both languages hold the same 287 keys with the same placeholders', () => {
    const keys = Object.keys(interfaceTexts.ja);
    expect(keys).toHaveLength(287);
    expect(Object.keys(interfaceTexts.en)).toEqual(keys);
    const names = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const k of keys) expect([k, names(interfaceTexts.en[k as keyof typeof interfaceTexts.en])]).toEqual([k, names(interfaceTexts.ja[k as keyof typeof interfaceTexts.ja])]);
    expect(interfaceTexts.ja['updates.idle']).toBe('');
  });

  it.each<['ja' | 'en', Parameters<typeof translate>[1], Record<string, unknown>, string]>([
    ['ja', 'thumbMenu.target', { count: 3 }, '3枚に適用'],
    ['en', 'thumbMenu.target', { count: 3 }, 'Apply to 3 photos'],
    ['en', 'filter.ratingAria', {}, 'At least {rating} stars'],
    ['en', 'updates.confirm', { version: '' }, 'Update to the latest version (v)?'],
  ])('%s %s', (lang, key, values, expected) => expect(translate(lang, key, values)).toBe(expected));
});

describe('language sync', () => {
  beforeEach(() => {
    localStorage.clear();
    mainStore.reset();
  });

  it('adopts the stored mode, follows "language-mode-changed" and rebuilds the native menu', async () => {
    localStorage.setItem(KEYS.languageMode, 'ja');
    const fake = installFakeBridge();
    const stop = startLanguageSync();
    await Promise.resolve();
    fake.fire('language-mode-changed', 'fr');
    fake.fire('language-mode-changed', 'en');
    expect(mainStore.peek().languageMode).toBe('en');
    expect(localStorage.getItem(KEYS.languageMode)).toBe('en');
    expect(document.documentElement.lang).toBe('en');
    const menu = fake.calls.filter((c) => c.cmd === 'update_menu_language').map((c) => c.args.language);
    expect(menu).toEqual(['ja', 'en']);
    stop();
  });
});
