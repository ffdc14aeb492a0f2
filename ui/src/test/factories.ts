import { afterEach, beforeEach } from 'vitest';
import { mainStore } from '../stores/mainStore';
import { progressStore } from '../stores/progressStore';
import { resetRecordStateForTests } from '../services/recordState';
import { resetWriteBackForTests } from '../services/recordWriteBack';
import { defaultPhotoMeta, type PhotoMeta } from '../stores/photoMeta';
import { mountRoot } from './dom';

export const meta = (change: Partial<PhotoMeta> = {}): PhotoMeta => ({ ...defaultPhotoMeta(), ...change });

export const photos = (n: number, dir = '/f', ext = 'jpg'): string[] =>
  Array.from({ length: n }, (_, i) => `${dir}/p${String(i).padStart(4, '0')}.${ext}`);

// Opens a listing and, when asked, loads records for the given paths.
export function openListing(paths: string[], records: Record<string, PhotoMeta> = {}, dir = '/f'): void {
  mainStore.setBrowse({ dir, parent: '/', subdirs: [], paths, fingerprint: 'fp1' });
  if (Object.keys(records).length) mainStore.hydrateMetaBatch(records);
}

export const loadAll = (paths: string[]): Record<string, PhotoMeta> =>
  Object.fromEntries(paths.map((p) => [p, meta()]));

export const flushPromises = async (n = 5) => {
  for (let i = 0; i < n; i++) await Promise.resolve();
};

// A page as it starts: empty storage and stores, no write-back memories.
export function resetPage(): void {
  localStorage.clear();
  mainStore.reset();
  progressStore.reset();
  resetWriteBackForTests();
  resetRecordStateForTests();
}

// Each test of the calling suite gets a reset page in Japanese and a fresh
// root to render into: `page.root` is the running test's root.
export function freshJapanesePage(): { root: HTMLElement } {
  const page = { root: document.body };
  let unmount = () => {};
  beforeEach(() => {
    resetPage();
    mainStore.setLanguageMode('ja');
    ({ root: page.root, unmount } = mountRoot());
  });
  afterEach(() => unmount());
  return page;
}
