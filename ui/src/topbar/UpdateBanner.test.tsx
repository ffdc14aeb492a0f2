import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mainStore } from '../stores/mainStore';
import { flushPromises, resetPage } from '../test/factories';
import { installFakeBridge } from '../test/fakeBridge';
import { mountRoot } from '../test/dom';
import { keyboardHeld } from '../keymap/modalHold';
import { UpdateBadge, UpdateBanner, releaseNotesUrl } from './UpdateBanner';
import type { UpdateController, UpdatePhaseState } from '../update/updateController';

let root: HTMLElement;
let unmount: () => void;
const controller = () =>
  ({ downloadUpdate: vi.fn(async () => {}), deferUpdate: vi.fn(), checkForUpdates: vi.fn(), syncSettings: vi.fn() }) as unknown as
    UpdateController & { downloadUpdate: ReturnType<typeof vi.fn>; deferUpdate: ReturnType<typeof vi.fn> };

beforeEach(() => {
  resetPage();
  mainStore.setLanguageMode('ja');
  ({ root, unmount } = mountRoot());
});
afterEach(() => unmount());
const buttons = () => [...root.querySelectorAll('button')].map((b) => b.textContent);

describe('UpdateBanner', () => {
  it.each<[UpdatePhaseState, string, string[]]>([
    [{ phase: 'available', version: '1.4.0' }, 'v1.4.0 が公開されています', ['更新内容を見る', '更新する', 'あとで']],
    [{ phase: 'current', manual: true }, '最新バージョンです', ['閉じる']],
    [{ phase: 'error', manual: true }, '更新を完了できませんでした', ['ダウンロードページ', 'あとで']],
    [{ phase: 'waiting', version: '1.4.0' }, '処理の完了後に更新します', ['更新内容を見る', 'あとで']],
    [{ phase: 'installing', version: '1.4.0' }, 'v1.4.0 を適用しています…', ['更新内容を見る']],
  ])('%j', (state, text, labels) => {
    act(() => render(<UpdateBanner state={state} controller={controller()} />, root));
    expect(root.textContent).toContain(text);
    expect(buttons()).toEqual(labels);
  });

  it('shows nothing while idle', () => {
    act(() => render(<UpdateBanner state={{ phase: 'idle' }} controller={controller()} />, root));
    expect(root.innerHTML).toBe('');
  });

  it('a known total makes a measured bar; an unknown one an indeterminate bar', () => {
    act(() => render(<UpdateBanner state={{ phase: 'downloading', version: '1.4.0', received: 50, total: 200 }} controller={null} />, root));
    const bar = root.querySelector('progress')!;
    expect(bar.getAttribute('value')).toBe('50');
    expect(bar.getAttribute('max')).toBe('200');
    act(() => render(<UpdateBanner state={{ phase: 'downloading', version: '1.4.0', received: 50, total: 0 }} controller={null} />, root));
    expect(root.querySelector('progress')!.hasAttribute('value')).toBe(false);
  });

  it('a page that cannot be opened is reported beside the phase', async () => {
    installFakeBridge((cmd) => {
      if (cmd === 'plugin:opener|open_url') throw 'no browser';
      return null;
    });
    act(() => render(<UpdateBanner state={{ phase: 'error', manual: true }} controller={controller()} />, root));
    await act(async () => (root.querySelector('button') as HTMLButtonElement).click());
    await act(async () => flushPromises());
    expect(root.textContent).toContain('ブラウザでページを開けませんでした');
  });

  it('release notes only for a well-formed version', () => {
    expect(releaseNotesUrl('1.4.0')).toMatch(/\/releases\/v1\.4\.0\/$/);
    expect(() => releaseNotesUrl('1.4.0/../../x')).toThrow();
  });
});

describe('UpdateBadge', () => {
  it('a manual state opens the pop-over by itself; "いいえ" defers', async () => {
    const c = controller();
    act(() => render(<UpdateBadge state={{ phase: 'available', version: '2.0.0', manual: true }} controller={c} />, root));
    await act(async () => flushPromises());
    expect(root.textContent).toContain('最新版（v2.0.0）にアップデートしますか？');
    const no = [...root.querySelectorAll('button')].find((b) => b.textContent === 'いいえ')!;
    expect(document.activeElement).toBe(no);
    await act(async () => no.click());
    expect(c.deferUpdate).toHaveBeenCalledTimes(1);
    expect(root.textContent).not.toContain('アップデートしますか');
  });

  it('Escape closes the pop-over and gives the focus back to the badge', async () => {
    act(() => render(<UpdateBadge state={{ phase: 'available', version: '2.0.0', manual: true }} controller={controller()} />, root));
    await act(async () => flushPromises());
    await act(async () => void document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(root.querySelector('[role=dialog]')).toBeNull();
    expect(document.activeElement).toBe(root.querySelector('.p-update-badge__button'));
  });

  it('its question holds the keyboard: no key reaches the window while it asks', async () => {
    act(() => render(<UpdateBadge state={{ phase: 'available', version: '2.0.0', manual: true }} controller={controller()} />, root));
    await act(async () => flushPromises());
    expect(keyboardHeld()).toBe(true);
    let reached = 0;
    const count = () => reached++;
    window.addEventListener('keydown', count);
    await act(async () => void document.body.dispatchEvent(new KeyboardEvent('keydown', { key: '4', bubbles: true })));
    window.removeEventListener('keydown', count);
    expect(reached).toBe(0);
    await act(async () => void document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(keyboardHeld()).toBe(false);
  });
});
