export type LanguageMode = 'system' | 'ja' | 'en';

export function storedLanguageMode(storage: Storage | undefined = globalThis.localStorage): LanguageMode {
  try {
    const v = storage?.getItem('lens-cradle:language-mode');
    return v === 'ja' || v === 'en' ? v : 'system';
  } catch {
    return 'system';
  }
}

export function resolveLanguage(mode: LanguageMode, preferred: readonly string[] = navigator.languages ?? []): 'ja' | 'en' {
  if (mode !== 'system') return mode;
  for (const l of preferred) {
    const base = l.toLowerCase().split('-')[0];
    if (base === 'ja') return 'ja';
    if (base === 'en') return 'en';
  }
  return 'ja';
}
