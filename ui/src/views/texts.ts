// The views' access to the interface texts in the window's language.
import { interfaceTexts, type TextKey } from '../i18n/texts';
import { mainStore } from '../stores/mainStore';

export type Lang = 'ja' | 'en';

export function interfaceLanguage(mode: string): Lang {
  if (mode === 'ja' || mode === 'en') return mode;
  const nav = typeof navigator !== 'undefined' ? navigator.language ?? '' : '';
  return nav.toLowerCase().startsWith('ja') ? 'ja' : 'en';
}

export function formatText(text: string, params?: Record<string, string | number>): string {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (m, k: string) => (k in params ? String(params[k]) : m));
}

export type T = (key: TextKey, params?: Record<string, string | number>) => string;

export function textsFor(lang: Lang): T {
  const table = interfaceTexts[lang];
  return (key, params) => formatText(table[key] ?? key, params);
}

// Reads the language inside a render, so the view follows a change of it.
export function useT(): T {
  return textsFor(interfaceLanguage(mainStore.value.languageMode));
}

export const isMacPlatform = () =>
  typeof navigator !== 'undefined' && (navigator.platform ?? '').toUpperCase().includes('MAC');
