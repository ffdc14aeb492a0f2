export type LanguageMode = 'system' | 'ja' | 'en';

const LANGUAGE_MODE_KEY = 'lens-cradle:language-mode';

// The mode every window shares; anything unreadable counts as "system".
export function storedLanguageMode(storage: Storage | undefined = globalThis.localStorage): LanguageMode {
  try {
    const v = storage?.getItem(LANGUAGE_MODE_KEY);
    return v === 'ja' || v === 'en' ? v : 'system';
  } catch {
    return 'system';
  }
}

// The system's preferred languages as the web view reports them: the list, or
// the single preferred language when the list is empty.
export function preferredLanguages(nav: Pick<Navigator, 'languages' | 'language'> | undefined = globalThis.navigator): readonly string[] {
  if (nav?.languages && nav.languages.length > 0) return nav.languages;
  return nav?.language ? [nav.language] : [];
}

// "system" is Japanese when Japanese is anywhere among the preferred
// languages, not only when it comes first: a Japanese user with English
// listed ahead still reads Japanese. With no languages at all it is Japanese.
export function resolveLanguage(mode: LanguageMode, preferred: readonly string[] = preferredLanguages()): 'ja' | 'en' {
  if (mode !== 'system') return mode;
  if (preferred.length === 0) return 'ja';
  return preferred.some((l) => l.toLowerCase().startsWith('ja')) ? 'ja' : 'en';
}
