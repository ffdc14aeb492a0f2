import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { UpdateUnlockListener } from './UpdateUnlockListener';
import { isUpdateLocked, setUpdateLock } from '../services/updateLock';
import { resetEventsForTests } from '../api/events';
import { installFakeBridge } from '../test/fakeBridge';

describe('UpdateUnlockListener', () => {
  let root: HTMLElement;
  let fake: ReturnType<typeof installFakeBridge>;
  beforeEach(() => {
    resetEventsForTests();
    fake = installFakeBridge();
    root = document.createElement('div');
    document.body.appendChild(root);
    setUpdateLock(false);
  });
  afterEach(() => {
    act(() => render(null, root));
    root.remove();
  });

  it('releases the lock on "update-unlock"', async () => {
    await act(async () => render(<UpdateUnlockListener settings={false} />, root));
    await Promise.resolve();
    expect(fake.calls.some((c) => c.cmd === 'plugin:event|listen' && c.args.event === 'update-unlock')).toBe(true);
    setUpdateLock(true);
    fake.fire('update-unlock', null);
    expect(isUpdateLocked()).toBe(false);
  });

  it('in the settings window answers an update preparation and locks itself', async () => {
    await act(async () => render(<UpdateUnlockListener settings={true} />, root));
    const peer = new BroadcastChannel('tarvilo-sync');
    const answer = new Promise<unknown>((resolve) => {
      peer.onmessage = (e) => resolve(e.data);
    });
    peer.postMessage({ type: 'UPDATE_PREPARE', id: 'p1' });
    expect(await answer).toEqual({ type: 'UPDATE_READY', id: 'p1', window: 'main' });
    expect(isUpdateLocked()).toBe(true);
    peer.close();
  });
});
