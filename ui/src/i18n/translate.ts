// Looking texts up in the window's language, and keeping that language in
// step with the stored mode, the other windows and the native menu.
import { effect, signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';
import { errorText, listen, updateMenuLanguage } from '../api';
import { resolveLanguage } from '../settings/language';
import { mainStore } from '../stores/mainStore';
import { readLanguageMode, writeLanguageMode, type LanguageMode } from '../settings/storage';
import { interfaceTexts, type TextKey } from './texts';

export type Language = 'ja' | 'en';
export type TextValues = Readonly<Record<string, unknown>>;
export { resolveLanguage };

// A placeholder without a value keeps its braces.
export function translate(language: Language, key: TextKey, values: TextValues = {}): string {
  const text = interfaceTexts[language][key] ?? key;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) && values[name] !== undefined ? String(values[name]) : whole,
  );
}

// Bumped when the system's preferred languages change, so "system" follows.
const systemLanguages = signal(0);
let languageChangeListening = false;
function followSystemLanguages(): void {
  if (languageChangeListening || typeof window === 'undefined') return;
  languageChangeListening = true;
  window.addEventListener('languagechange', () => (systemLanguages.value += 1));
}

export function currentLanguage(): Language {
  void systemLanguages.value;
  return resolveLanguage(mainStore.state.value.languageMode);
}

export interface Texts {
  language: Language;
  languageMode: LanguageMode;
  t: (key: TextKey, values?: TextValues) => string;
}

export function useTexts(): Texts {
  followSystemLanguages();
  const [, bump] = useState(0);
  useEffect(() => {
    const onChange = () => bump((n) => n + 1);
    window.addEventListener('languagechange', onChange);
    return () => window.removeEventListener('languagechange', onChange);
  }, []);
  const languageMode = mainStore.state.value.languageMode;
  const language = resolveLanguage(languageMode);
  return { language, languageMode, t: (key, values) => translate(language, key, values) };
}

// The views' access to the texts: a lookup in the window's language, and one
// in a given mode's language for code outside a view (menus built on demand).
export type T = (key: TextKey, values?: TextValues) => string;

export const useT = (): T => useTexts().t;

export const textsIn = (mode: LanguageMode): T => {
  const language = resolveLanguage(mode);
  return (key, values) => translate(language, key, values);
};

const MODES: readonly unknown[] = ['system', 'ja', 'en'];

// Run by the main, contact-sheet and settings views; answers its stop.
export function startLanguageSync(): () => void {
  followSystemLanguages();
  mainStore.setLanguageMode(readLanguageMode());
  const unlisten = listen('language-mode-changed', (mode) => {
    if (!MODES.includes(mode)) return;
    writeLanguageMode(mode);
    mainStore.setLanguageMode(mode);
  });
  let last: Language | null = null;
  const stopEffect = effect(() => {
    const language = currentLanguage();
    if (language === last) return;
    last = language;
    document.documentElement.lang = language;
    updateMenuLanguage(language).catch((e) => console.error('update_menu_language failed', errorText(e)));
  });
  return () => {
    stopEffect();
    unlisten.then((u) => u()).catch(() => {});
  };
}
