// The manual is a static page with its own inline scripts; these tables run
// its language rule exactly as the page carries it.
import { describe, expect, it } from 'vitest';
import html from '../../manual/index.html?raw';

const script = /<script id="manual-language">([\s\S]*?)<\/script>/.exec(html)![1];

interface Rule {
  manualInitialLanguage: (search: string, readStored: () => string | null, languages: readonly string[]) => string;
  manualLanguageForStoredChange: (value: string | null, languages: readonly string[]) => string;
  manualApply: (lang: string) => void;
}
const rule = new Function(`${script}; return { manualInitialLanguage, manualLanguageForStoredChange, manualApply };`)() as Rule;

const failing = () => {
  throw new Error('storage refused');
};

describe('the manual language rule', () => {
  it.each([
    ['query wins', '?lang=en', () => 'ja', ['ja-JP'], 'en'],
    ['query ja over stored en', '?lang=ja', () => 'en', ['en-US'], 'ja'],
    ['unknown query falls to storage', '?lang=fr', () => 'en', ['ja'], 'en'],
    ['stored system falls to the system', '', () => 'system', ['en-US', 'ja-JP'], 'ja'],
    ['Japanese anywhere in the list', '', () => null, ['en-US', 'ja'], 'ja'],
    ['letter case ignored', '', () => null, ['JA-jp'], 'ja'],
    ['English only', '', () => null, ['en-GB', 'de'], 'en'],
    ['no languages at all', '', () => null, [], 'ja'],
    ['unreadable storage', '', failing, ['en'], 'en'],
  ])('%s', (_, search, stored, languages, out) =>
    expect(rule.manualInitialLanguage(search as string, stored as () => string | null, languages as string[])).toBe(out));

  it.each([
    ['en', ['ja'], 'en'],
    ['ja', ['en'], 'ja'],
    ['system', ['en-US'], 'en'],
    [null, ['ja-JP'], 'ja'],
    ['garbage', [], 'ja'],
  ])('a stored change to %j with %j shows %s', (value, languages, out) =>
    expect(rule.manualLanguageForStoredChange(value, languages)).toBe(out));

  it('applying sets the document language and title', () => {
    rule.manualApply('en');
    expect(document.documentElement.lang).toBe('en');
    expect(document.title).toBe('Tarvilo Manual');
    rule.manualApply('xx');
    expect(document.documentElement.lang).toBe('ja');
    expect(document.title).toBe('Tarvilo マニュアル');
  });

  it('has the twelve sections in both halves, each linked from its own navigation', () => {
    const ids = ['start', 'screen', 'browse', 'select', 'multi', 'filter', 'focus', 'similar', 'edit', 'export', 'data', 'shortcuts'];
    for (const id of ids) {
      for (const anchor of [id, `en-${id}`]) {
        expect(html).toContain(`<section id="${anchor}"`);
        expect(html).toContain(`href="#${anchor}"`);
      }
    }
  });
});
