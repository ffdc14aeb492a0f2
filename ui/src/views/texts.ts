// The views' access to the interface texts in the window's language.
import type { TextKey } from '../i18n/texts';
import { resolveLanguage, translate, useTexts, type TextValues } from '../i18n/translate';
import type { LanguageMode } from '../settings/storage';

export { isMacPlatform } from '../keymap/keyMap';

export type T = (key: TextKey, values?: TextValues) => string;

export const useT = (): T => useTexts().t;

export const textsIn = (mode: LanguageMode): T => {
  const language = resolveLanguage(mode);
  return (key, values) => translate(language, key, values);
};
