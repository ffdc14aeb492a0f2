import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mainStore } from '../stores/mainStore';
import { flushPromises, resetPage } from '../test/factories';
import { installFakeBridge } from '../test/fakeBridge';
import { SettingsWindow } from './SettingsWindow';

const MODEL = { downloaded: false, sizeBytes: 88_532_934 };

describe('SettingsWindow', () => {
  let root: HTMLElement;
  let bridge: ReturnType<typeof installFakeBridge>;
  let finishDownload: (() => void) | null = null;

  beforeEach(() => {
    resetPage();
    localStorage.setItem('lens-cradle:language-mode', 'ja');
    bridge = installFakeBridge((cmd) => {
      if (cmd === 'get_ai_model_status') return MODEL;
      if (cmd === 'get_cache_stats') return { sizeBytes: 1536 * 1024, fileCount: 3 };
      if (cmd === 'get_cache_location') return { currentDirectory: '/c/cur', defaultDirectory: '/c/def', pendingDirectory: null };
      if (cmd === 'set_cache_location') throw 'refused';
      if (cmd === 'download_ai_model') return new Promise<void>((resolve) => (finishDownload = resolve));
      return null;
    });
    root = document.createElement('div');
    document.body.appendChild(root);
  });
  afterEach(async () => {
    // A download left running is page state: ended here for the next test.
    await act(async () => {
      finishDownload?.();
      finishDownload = null;
      await flushPromises(10);
    });
    act(() => render(null, root));
    root.remove();
  });

  const settle = () => act(async () => flushPromises(10));
  const tab = async (id: string) => {
    act(() => root.querySelector<HTMLButtonElement>(`[data-tab-button="${id}"]`)!.click());
    await settle();
  };
  const buttonByText = (text: string) =>
    [...root.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === text)!;

  it('hands the stored limits over at once and shows the cache figures', async () => {
    localStorage.setItem('tarvilo:cache-config', '{"maxSizeMb":512,"maxAgeDays":7}');
    act(() => render(<SettingsWindow />, root));
    await settle();
    expect(bridge.calls.find((c) => c.cmd === 'set_cache_config')?.args).toEqual({ maxSizeMb: 512, maxAgeDays: 7 });
    expect(root.querySelector('[data-role="cache-stats"]')!.textContent).toBe('現在のキャッシュ: 1.5 MB / 3 ファイル');
  });

  it('a refused location leaves the limits unapplied and still changed', async () => {
    act(() => render(<SettingsWindow />, root));
    await settle();
    const size = root.querySelector<HTMLInputElement>('input[name="maxSizeMb"]')!;
    act(() => {
      size.value = '-40';
      size.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(size.value).toBe('0');
    act(() => buttonByText('既定に戻す').click());
    expect(root.querySelector('[data-role="location-status"]')!.textContent).toBe('選択した保存先（未適用）: /c/def');
    act(() => root.querySelector<HTMLButtonElement>('[data-role="apply-cache"]')!.click());
    await settle();
    expect(bridge.calls.find((c) => c.cmd === 'set_cache_location')?.wire).toBe('{"directory":null}');
    expect(root.textContent).toContain('refused');
    expect(bridge.calls.filter((c) => c.cmd === 'set_cache_config')).toHaveLength(1); // only the one at mount
    expect(localStorage.getItem('tarvilo:cache-config')).toBeNull();
    expect(root.querySelector<HTMLButtonElement>('[data-role="apply-cache"]')!.disabled).toBe(false);
  });

  // WebKit runs the renders already queued (a reply that has just arrived, a
  // signal) as it starts dispatching an input event, after the field's text
  // has changed: such a render must leave the typed text for the handler.
  const typeWithRenderBetween = async (field: HTMLInputElement, text: string, renderBetween: () => void) => {
    field.value = text;
    await act(async () => {
      renderBetween();
      await flushPromises(10);
    });
    act(() => void field.dispatchEvent(new Event('input', { bubbles: true })));
  };
  const languageSwitch = () => mainStore.setLanguageMode('en');
  const systemLanguages = () => window.dispatchEvent(new Event('languagechange'));

  it.each([
    ['the cache figures arriving', 'maxSizeMb', '512', { maxSizeMb: 512, maxAgeDays: 30 }],
    ['the language changing', 'maxSizeMb', '512', { maxSizeMb: 512, maxAgeDays: 30 }],
    ['the system languages changing', 'maxAgeDays', '7', { maxSizeMb: 2048, maxAgeDays: 7 }],
  ] as const)('a limit typed just before %s is the one applied', async (between, name, text, stored) => {
    let answerStats = (_: unknown) => {};
    installFakeBridge((cmd) => {
      if (cmd === 'get_cache_stats') return new Promise((resolve) => (answerStats = resolve));
      if (cmd === 'get_cache_location') return { currentDirectory: '/c/cur', defaultDirectory: '/c/def', pendingDirectory: null };
      return null;
    });
    act(() => render(<SettingsWindow />, root));
    await settle();
    const field = root.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;
    const renderBetween = {
      'the cache figures arriving': () => answerStats({ sizeBytes: 1024, fileCount: 1 }),
      'the language changing': languageSwitch,
      'the system languages changing': systemLanguages,
    }[between];
    await typeWithRenderBetween(field, text, renderBetween);
    expect(field.value).toBe(text);
    act(() => root.querySelector<HTMLButtonElement>('[data-role="apply-cache"]')!.click());
    await settle();
    expect(JSON.parse(localStorage.getItem('tarvilo:cache-config')!)).toEqual(stored);
    expect(field.value).toBe(text);
  });

  it.each([
    ['the download moving on', 'download'],
    ['the language changing', 'language'],
  ] as const)('a threshold typed just before %s is the one applied', async (_, between) => {
    act(() => render(<SettingsWindow />, root));
    await tab('similarity');
    act(() => buttonByText('今すぐダウンロード').click());
    await settle();
    const channel = JSON.parse(bridge.calls.find((c) => c.cmd === 'download_ai_model')!.wire).onProgress;
    const field = root.querySelector<HTMLInputElement>('[data-mode="standard"] input[name="threshold"]')!;
    await typeWithRenderBetween(field, '20', between === 'download' ? () => bridge.send(channel.__channel__, 42) : languageSwitch);
    expect(field.value).toBe('20');
    act(() => root.querySelector<HTMLButtonElement>('.p-settings__buttons .c-button--primary')!.click());
    expect(JSON.parse(localStorage.getItem('tarvilo:similarity-settings')!).standard.threshold).toBe(20);
  });

  it('a field shows the number it will apply: a typed text out of range, and a mode reset to the presets', async () => {
    act(() => render(<SettingsWindow />, root));
    await settle();
    const size = root.querySelector<HTMLInputElement>('input[name="maxSizeMb"]')!;
    for (const typed of ['-40', '-7']) {
      act(() => {
        size.value = typed;
        size.dispatchEvent(new Event('input', { bubbles: true }));
      });
      expect(size.value).toBe('0');
    }
    await tab('similarity');
    const threshold = root.querySelector<HTMLInputElement>('[data-mode="standard"] input[name="threshold"]')!;
    act(() => {
      threshold.value = '30';
      threshold.dispatchEvent(new Event('input', { bubbles: true }));
    });
    act(() => buttonByText('初期値に戻す').click());
    expect(threshold.value).toBe('14');
  });

  it('edits a mode, applies it, and resets to the presets', async () => {
    act(() => render(<SettingsWindow />, root));
    await tab('similarity');
    expect(root.textContent).toContain('未ダウンロード（約84MB。');
    const fast = root.querySelector('[data-mode="standard"]')!;
    const size = fast.querySelector<HTMLSelectElement>('select[name="hashSize"]')!;
    act(() => {
      size.value = '16';
      size.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(fast.querySelector<HTMLInputElement>('input[name="threshold"]')!.value).toBe('56');
    expect(fast.textContent).toContain('/ 256');
    act(() => buttonByText('適用').click());
    expect(JSON.parse(localStorage.getItem('tarvilo:similarity-settings')!).standard).toEqual({ algorithm: 'dHash', hashSize: 16, threshold: 56 });
    act(() => buttonByText('初期値に戻す').click());
    const stored = JSON.parse(localStorage.getItem('tarvilo:similarity-settings')!);
    expect([stored.version, stored.standard.hashSize, stored.standard.threshold]).toEqual([3, 8, 14]);
  });

  it('a running download survives leaving the tab and is not offered twice', async () => {
    act(() => render(<SettingsWindow />, root));
    await tab('similarity');
    act(() => buttonByText('今すぐダウンロード').click());
    await settle();
    const channel = JSON.parse(bridge.calls.find((c) => c.cmd === 'download_ai_model')!.wire).onProgress;
    act(() => bridge.send(channel.__channel__, 42));
    await tab('cache');
    await tab('similarity');
    expect(root.textContent).toContain('ダウンロード中… 42%');
    expect(root.textContent).not.toContain('今すぐダウンロード');
    await act(async () => {
      finishDownload!();
      await flushPromises(10);
    });
    expect(root.textContent).toContain('今すぐダウンロード');
    expect(bridge.calls.filter((c) => c.cmd === 'download_ai_model')).toHaveLength(1);
  });
});
