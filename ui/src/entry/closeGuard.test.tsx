import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mainStore } from '../stores/mainStore';
import { resetPage } from '../test/factories';
import { buttonByText, settle } from '../test/dom';
import type { Unsaved } from '../services/recordWriteBack';
import { installCloseGuard } from './closeGuard';

const dialog = () => document.querySelector<HTMLElement>('[role=dialog]');
let stop = () => {};
beforeEach(() => {
  resetPage();
  mainStore.setLanguageMode('ja');
});
afterEach(() => {
  stop();
  act(() => {
    const d = dialog();
    if (d) (buttonByText(d, '閉じずに戻る') ?? buttonByText(d, 'Keep window open'))?.click();
  });
});

describe('the close of the main window', () => {
  it('closes at once when every edit reached the disk', async () => {
    stop = installCloseGuard(async () => []);
    expect(await window.__tarviloBeforeClose!()).toBe('close');
    expect(dialog()).toBeNull();
  });

  it.each<[string, 'ja' | 'en', string, string, boolean]>([
    ['"close without saving" closes', 'ja', '保存せずに閉じる', '時間内に保存できませんでした', true],
    ['"keep window open" keeps it', 'ja', '閉じずに戻る', '時間内に保存できませんでした', false],
    ['in English, "Close without saving" closes', 'en', 'Close without saving', 'Not saved in time', true],
    ['in English, "Keep window open" keeps it', 'en', 'Keep window open', 'Not saved in time', false],
  ])('names the photos not saved and asks: %s', async (_, language, button, late, closes) => {
    mainStore.setLanguageMode(language);
    const unsaved: Unsaved[] = [
      { path: '/card/DCIM/a.jpg', error: 'Read-only file system' },
      { path: '/card/DCIM/b.jpg', error: null },
    ];
    stop = installCloseGuard(async () => unsaved);
    expect(await window.__tarviloBeforeClose!()).toBe('ask');
    await settle();
    const text = dialog()!.textContent!;
    expect(text).toContain('a.jpg');
    expect(text).toContain('Read-only file system');
    expect(text).toContain('b.jpg');
    expect(text).toContain(late);
    // A second request meanwhile (Quit) gets the same question.
    expect(await window.__tarviloBeforeClose!()).toBe('ask');
    expect(document.querySelectorAll('[role=dialog]')).toHaveLength(1);
    const choice = window.__tarviloCloseChoice!();
    act(() => buttonByText(dialog()!, button)!.click());
    expect(await choice).toBe(closes);
    expect(dialog()).toBeNull();
  });

  it('after "keep window open" the next close writes and asks anew', async () => {
    let unsaved: Unsaved[] = [{ path: '/f/a.jpg', error: 'No space left on device' }];
    stop = installCloseGuard(async () => unsaved);
    await window.__tarviloBeforeClose!();
    await settle();
    act(() => buttonByText(dialog()!, '閉じずに戻る')!.click());
    expect(await window.__tarviloCloseChoice!()).toBe(false);
    unsaved = [];
    expect(await window.__tarviloBeforeClose!()).toBe('close');
  });
});
