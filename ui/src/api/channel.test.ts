import { beforeEach, describe, expect, it, vi } from 'vitest';
import { Channel } from './channel';
import { installFakeBridge } from '../test/fakeBridge';

describe('Channel', () => {
  let fake: ReturnType<typeof installFakeBridge>;
  beforeEach(() => {
    fake = installFakeBridge();
  });

  it('travels as {"__channel__": id}', () => {
    const c = new Channel<number>(() => {});
    expect(JSON.stringify({ onProgress: c })).toBe(`{"onProgress":{"__channel__":${c.id}}}`);
  });

  it('delivers in order and survives a failing handler', () => {
    const got: number[] = [];
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const c = new Channel<number>((m) => {
      if (m === 2) throw new Error('boom');
      got.push(m);
    });
    for (let i = 0; i < 5; i++) fake.send(c.id, i);
    expect(got).toEqual([0, 1, 3, 4]);
    expect(spy).toHaveBeenCalledOnce();
    spy.mockRestore();
  });

  it('without a handler ignores messages, and close forgets it', () => {
    const c = new Channel();
    expect(() => fake.send(c.id, 'x')).not.toThrow();
    c.close();
    expect(fake.channels.has(c.id)).toBe(false);
  });
});
