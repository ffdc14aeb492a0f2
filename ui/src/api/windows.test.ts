import { beforeEach, describe, expect, it } from 'vitest';
import { AppWindow, createWindow, getWindow } from './windows';
import { installFakeBridge } from '../test/fakeBridge';

describe('window wrappers', () => {
  let fake: ReturnType<typeof installFakeBridge>;
  beforeEach(() => {
    fake = installFakeBridge((cmd, args) => (cmd === 'plugin:window|exists' ? args.label === 'settings' : null));
  });

  // Only what a page may ask of a window: reads, show, focus, title, full screen.
  it.each<[string, (w: AppWindow) => Promise<unknown>, string, Record<string, unknown>]>([
    ['show', (w) => w.show(), 'plugin:window|show', {}],
    ['setFocus', (w) => w.setFocus(), 'plugin:window|set_focus', {}],
    ['setTitle', (w) => w.setTitle('t'), 'plugin:window|set_title', { title: 't' }],
    ['setFullscreen', (w) => w.setFullscreen(true), 'plugin:window|set_fullscreen', { fullscreen: true }],
    ['isFullscreen', (w) => w.isFullscreen(), 'plugin:window|is_fullscreen', {}],
    ['isMinimized', (w) => w.isMinimized(), 'plugin:window|is_minimized', {}],
    ['isVisible', (w) => w.isVisible(), 'plugin:window|is_visible', {}],
    ['title', (w) => w.title(), 'plugin:window|title', {}],
    ['innerSize', (w) => w.innerSize(), 'plugin:window|inner_size', {}],
  ])('%s addresses the window by its label', async (_name, run, cmd, args) => {
    await run(new AppWindow('compare'));
    expect(fake.calls).toEqual([expect.objectContaining({ cmd, args: { label: 'compare', ...args } })]);
  });

  it('offers no operation that no window is granted', () => {
    const w = new AppWindow('main') as unknown as Record<string, unknown>;
    for (const name of ['hide', 'close', 'minimize', 'unminimize', 'setAlwaysOnTop', 'requestAttention'])
      expect(w[name]).toBeUndefined();
  });

  it('finds a window by its label, or null', async () => {
    expect(await getWindow('settings')).toBeInstanceOf(AppWindow);
    expect(await getWindow('compare')).toBeNull();
  });

  it('creates a window with its label and options', async () => {
    const w = await createWindow('compare', { url: '/?view=compare', title: 'c', width: 1400, height: 900 });
    expect(w.label).toBe('compare');
    expect(fake.calls[0]).toMatchObject({
      cmd: 'plugin:window|create',
      args: { label: 'compare', url: '/?view=compare', title: 'c', width: 1400, height: 900 },
    });
  });
});
