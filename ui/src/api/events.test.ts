import { beforeEach, describe, expect, it } from 'vitest';
import { emit, listen, resetEventsForTests } from './events';
import { installFakeBridge } from '../test/fakeBridge';

describe('events', () => {
  let fake: ReturnType<typeof installFakeBridge>;
  beforeEach(() => {
    resetEventsForTests();
    fake = installFakeBridge();
  });

  it('subscribes once per event name and unsubscribes after the last listener', async () => {
    const got: unknown[] = [];
    const a = await listen('language-mode-changed', (p) => got.push(['a', p]));
    const b = await listen('language-mode-changed', (p) => got.push(['b', p]));
    expect(fake.calls.filter((c) => c.cmd === 'plugin:event|listen')).toHaveLength(1);
    fake.fire('language-mode-changed', 'en');
    expect(got).toEqual([['a', 'en'], ['b', 'en']]);
    a();
    a();
    expect(fake.calls.some((c) => c.cmd === 'plugin:event|unlisten')).toBe(false);
    b();
    expect(fake.calls.filter((c) => c.cmd === 'plugin:event|unlisten')).toHaveLength(1);
    fake.fire('language-mode-changed', 'ja');
    expect(got).toHaveLength(2);
  });

  it('a refused subscription leaves nothing behind, so the next listen asks again', async () => {
    let refuse = true;
    fake = installFakeBridge((cmd) => {
      if (cmd === 'plugin:event|listen' && refuse) throw 'plugin:event|listen not allowed';
      return null;
    });
    await expect(listen('open-settings', () => {})).rejects.toBe('plugin:event|listen not allowed');
    refuse = false;
    await listen('open-settings', () => {});
    expect(fake.calls.filter((c) => c.cmd === 'plugin:event|listen')).toHaveLength(2);
  });

  it('emits to every window with a null payload by default', async () => {
    await emit('open-settings');
    expect(fake.calls[0]).toMatchObject({ cmd: 'plugin:event|emit', args: { event: 'open-settings', payload: null } });
  });
});

describe('file drops', () => {
  it('hands the dropped paths to the handler', async () => {
    resetEventsForTests();
    const fake = installFakeBridge();
    const { onFileDrop } = await import('./events');
    const got: string[][] = [];
    await onFileDrop((paths) => got.push(paths));
    expect(fake.calls[0]).toMatchObject({ cmd: 'plugin:event|listen', args: { event: 'tarvilo://drag-drop' } });
    fake.fire('tarvilo://drag-drop', { paths: ['/photos/a b', '/写真'] });
    expect(got).toEqual([['/photos/a b', '/写真']]);
  });
});
