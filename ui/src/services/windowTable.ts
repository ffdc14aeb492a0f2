import { createWindow, getWindow, bringContactSheetToFront } from '../api';
import { isUpdateLocked } from './updateLock';
import { resolveLanguage, storedLanguageMode } from '../settings/language';

export type ViewName = 'main' | 'compare' | 'contact-sheet' | 'settings';

// Which view a page shows, fixed when it loads.
export function selectView(search: string): ViewName {
  const view = new URLSearchParams(search).get('view');
  return view === 'compare' || view === 'contact-sheet' || view === 'settings' ? view : 'main';
}

export interface WindowRow {
  url: string;
  width: number;
  height: number;
  minWidth: number;
  minHeight: number;
}

export const WINDOW_TABLE: Record<string, WindowRow> = {
  main: { url: 'index.html', width: 1400, height: 900, minWidth: 800, minHeight: 600 },
  compare: { url: '/?view=compare', width: 1400, height: 900, minWidth: 800, minHeight: 600 },
  'contact-sheet': { url: '/?view=contact-sheet', width: 1200, height: 800, minWidth: 600, minHeight: 400 },
  settings: { url: '/?view=settings', width: 700, height: 520, minWidth: 600, minHeight: 420 },
  manual: { url: '/manual/index.html', width: 960, height: 760, minWidth: 600, minHeight: 400 },
};

const TITLES = {
  compare: { ja: '比較 — Tarvilo', en: 'Compare — Tarvilo' },
  contactSheet: { ja: 'コンタクトシート — Tarvilo', en: 'Contact Sheet — Tarvilo' },
};

function language(): 'ja' | 'en' {
  return resolveLanguage(storedLanguageMode());
}

function create(label: string, title: string) {
  const row = WINDOW_TABLE[label];
  return createWindow(label, { ...row, title, resizable: true });
}

export async function openCompareWindow(): Promise<void> {
  try {
    const existing = await getWindow('compare');
    if (existing) {
      void existing.show().catch(() => {});
      void existing.setFocus().catch(() => {});
      return;
    }
    await create('compare', TITLES.compare[language()]);
  } catch {
    // Not reported: the requesting window keeps working.
  }
}

export async function openContactSheetWindow(): Promise<void> {
  try {
    if (await bringContactSheetToFront()) return;
    await create('contact-sheet', TITLES.contactSheet[language()]).catch((e) =>
      console.error('contact-sheet window error:', e),
    );
  } catch (e) {
    console.error('failed to open contact sheet:', e);
  }
}

export async function openSettingsWindow(): Promise<void> {
  if (isUpdateLocked()) return;
  try {
    const existing = await getWindow('settings');
    if (existing) {
      await existing.show();
      await existing.setFocus();
      return;
    }
    await create('settings', '設定 — Tarvilo').catch((e) => console.error('settings window error:', e));
  } catch (e) {
    console.error('failed to open settings:', e);
  }
}

export function manualTitle(): string {
  return language() === 'en' ? 'Tarvilo Manual' : 'マニュアル | Tarvilo';
}

export async function openManualWindow(): Promise<void> {
  const title = manualTitle();
  try {
    const existing = await getWindow('manual');
    if (existing) {
      await existing.setTitle(title);
      await existing.show();
      await existing.setFocus();
      return;
    }
    await create('manual', title).catch((e) => console.error('manual window error:', e));
  } catch (e) {
    console.error('failed to open manual:', e);
  }
}
