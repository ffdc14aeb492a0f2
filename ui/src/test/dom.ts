import { render } from 'preact';
import { act } from 'preact/test-utils';
import { expect } from 'vitest';
import { flushPromises } from './factories';

// A fresh element in the document for one component test.
export function mountRoot(): { root: HTMLElement; unmount: () => void } {
  const root = document.createElement('div');
  document.body.appendChild(root);
  return {
    root,
    unmount: () => {
      act(() => render(null, root));
      root.remove();
    },
  };
}

// Lets the component's awaits and the renders they cause run out.
export const settle = async (): Promise<void> => {
  for (let i = 0; i < 4; i++) await act(async () => flushPromises(10));
};

export const buttonByText = (root: HTMLElement, text: string): HTMLButtonElement | undefined =>
  [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text);

export async function click(el: HTMLElement | undefined): Promise<void> {
  expect(el).toBeDefined();
  await act(async () => el!.click());
  await settle();
}

export async function pressEscape(el: HTMLElement): Promise<void> {
  await act(async () => void el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
}
