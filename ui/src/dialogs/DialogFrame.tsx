// The frame every dialog of the main window shares: a dimmed backdrop, a
// header with its title and close button, and the keys of every modal box
// (components/modalKeys.ts): the focus kept inside, and no key reaching the
// window's shortcuts whatever has the focus.
import type { ComponentChildren } from 'preact';
import { render } from 'preact';
import { useRef } from 'preact/hooks';
import { keepFocusOnBackdrop, useModalKeys } from '../components/modalKeys';
import './dialogs.css';

interface FrameProps {
  title: string;
  closeLabel: string;
  onClose: () => void;
  // While false, "✕", Escape and the backdrop do nothing.
  closable: boolean;
  escapeCloses?: boolean;
  outsideCloses?: boolean;
  // Escape may close without the outside/close button's side effects.
  onEscape?: () => void;
  hideClose?: boolean;
  wide?: boolean;
  header?: ComponentChildren;
  footer: ComponentChildren;
  children: ComponentChildren;
}

export function DialogFrame(p: FrameProps) {
  const box = useRef<HTMLDivElement>(null);
  const downOnBackdrop = useRef(false);
  useModalKeys(box, {
    busy: !(p.closable && p.escapeCloses !== false),
    onClose: p.onClose,
    onEscape: p.onEscape,
  });

  return (
    <div
      class="c-dialog-backdrop"
      onMouseDown={(e) => {
        downOnBackdrop.current = e.target === e.currentTarget;
        keepFocusOnBackdrop(e);
      }}
      onClick={(e) => {
        const fromBackdrop = downOnBackdrop.current && e.target === e.currentTarget;
        downOnBackdrop.current = false;
        if (fromBackdrop && p.closable && p.outsideCloses !== false) p.onClose();
      }}
    >
      <div
        class={`c-dialog${p.wide ? ' c-dialog--wide' : ''}`}
        role="dialog"
        aria-modal="true"
        aria-label={p.title}
        tabIndex={-1}
        ref={box}
      >
        <div class="c-dialog__header">
          <h2 class="c-dialog__title">{p.title}</h2>
          {p.header}
          {!p.hideClose && (
            <button
              type="button"
              class="c-dialog__close"
              aria-label={p.closeLabel}
              title={p.closeLabel}
              disabled={!p.closable}
              onClick={p.onClose}
            >
              ✕
            </button>
          )}
        </div>
        <div class="c-dialog__body">{p.children}</div>
        <div class="c-dialog__footer">{p.footer}</div>
      </div>
    </div>
  );
}

let host: HTMLElement | null = null;

// Shows one dialog at a time above the page; the dialog gets its own close.
// Answers the close, for callers that must take it down themselves.
export function showDialog(make: (close: () => void) => preact.VNode): () => void {
  if (!host) {
    host = document.createElement('div');
    host.className = 'l-dialog-host';
    document.body.appendChild(host);
  }
  const target = host;
  let open = true;
  const close = () => {
    if (!open) return;
    open = false;
    render(null, target);
  };
  render(make(close), target);
  return close;
}
