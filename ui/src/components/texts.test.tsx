// Texts the shared table does not carry still follow the window's language.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mainStore } from '../stores/mainStore';
import { meta, openListing, resetPage } from '../test/factories';
import { installFakeBridge } from '../test/fakeBridge';
import { mountRoot, settle } from '../test/dom';
import { FolderExplorer } from './FolderExplorer';
import { PreviewView } from './PreviewView';

let root: HTMLElement;
let unmount: () => void;
beforeEach(() => {
  resetPage();
  installFakeBridge();
  ({ root, unmount } = mountRoot());
});
afterEach(() => unmount());

describe('texts in both languages', () => {
  it.each([
    ['ja', '前の写真', '次の写真'],
    ['en', 'Previous photo', 'Next photo'],
  ] as const)('the preview\'s step buttons are named in %s', async (language, previous, next) => {
    mainStore.setLanguageMode(language);
    openListing(['/f/a.jpg', '/f/b.jpg'], { '/f/a.jpg': meta() });
    act(() => render(<PreviewView />, root));
    await settle();
    expect(root.querySelector('.p-preview__nav--prev')?.getAttribute('aria-label')).toBe(previous);
    expect(root.querySelector('.p-preview__nav--next')?.getAttribute('aria-label')).toBe(next);
  });

  it.each([
    ['ja', '未選択'],
    ['en', 'Not selected'],
  ] as const)('the folder explorer without a root says so in %s', async (language, text) => {
    mainStore.setLanguageMode(language);
    act(() => render(<FolderExplorer beforeFolderChange={async () => {}} />, root));
    await settle();
    expect([...root.querySelectorAll('.c-hint')].map((e) => e.textContent)).toContain(text);
  });
});
