import { describe, expect, it } from 'vitest';
import { preferredLanguages, resolveLanguage, storedLanguageMode, type LanguageMode } from './language';

describe('resolveLanguage', () => {
  it.each<[LanguageMode, string[], 'ja' | 'en']>([
    ['ja', ['en-US'], 'ja'],
    ['en', ['ja-JP'], 'en'],
    ['system', ['en-US', 'ja'], 'ja'],
    ['system', ['en-US'], 'en'],
    ['system', ['fr-FR', 'de'], 'en'],
    ['system', ['JA-jp'], 'ja'],
    ['system', [], 'ja'],
  ])('%s with %j -> %s', (mode, preferred, expected) => {
    expect(resolveLanguage(mode, preferred)).toBe(expected);
  });
});

describe('preferredLanguages', () => {
  it.each<[readonly string[], string, string[]]>([
    [['en-US', 'ja'], 'en-US', ['en-US', 'ja']],
    [[], 'ja-JP', ['ja-JP']],
    [[], '', []],
  ])('languages %j, language %j -> %j', (languages, language, expected) => {
    expect(preferredLanguages({ languages, language })).toEqual(expected);
  });
});

describe('storedLanguageMode', () => {
  it.each<[string | null, LanguageMode]>([
    ['ja', 'ja'],
    ['en', 'en'],
    ['system', 'system'],
    ['fr', 'system'],
    [null, 'system'],
  ])('%j -> %s', (stored, expected) => {
    localStorage.clear();
    if (stored !== null) localStorage.setItem('lens-cradle:language-mode', stored);
    expect(storedLanguageMode()).toBe(expected);
  });
});
