import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import { settle } from '../test/dom';
import { freshJapanesePage } from '../test/factories';
import { FolderActionDialog } from './FolderExplorer';

describe('FolderActionDialog keys', () => {
  const page = freshJapanesePage();

  const key = (target: EventTarget, k: string) =>
    act(async () => void target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true })));

  it('Enter in the name field submits; no key reaches the window; Escape closes', async () => {
    const submitted: string[] = [];
    let closed = 0;
    act(() =>
      render(<FolderActionDialog action={{ kind: 'rename', path: '/a/old' }} onSubmit={async (n) => void submitted.push(n)} onClose={() => closed++} />, page.root),
    );
    const field = page.root.querySelector('input')!;
    expect(document.activeElement).toBe(field);
    let reached = 0;
    const count = () => reached++;
    window.addEventListener('keydown', count);
    await key(field, 'x');
    await key(document.body, '5');
    await key(field, 'Enter');
    await settle();
    window.removeEventListener('keydown', count);
    expect(reached).toBe(0);
    expect(submitted).toEqual(['old']);
    await key(document.body, 'Escape');
    expect(closed).toBe(1);
  });
});
