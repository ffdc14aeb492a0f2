// A toggle button with a floating panel below it; the panel closes on a press
// outside, Escape, a resize and when the window loses focus.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

interface Props {
  icon: ComponentChildren;
  label: string;
  disabled?: boolean;
  children: (close: () => void) => ComponentChildren;
}

export function PopoverButton({ icon, label, disabled, children }: Props) {
  const button = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ top: number; right: number } | null>(null);
  const close = () => setPlace(null);

  useEffect(() => {
    if (!place) return;
    const onPress = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!panel.current?.contains(t) && !button.current?.contains(t)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close();
    };
    document.addEventListener('mousedown', onPress, true);
    document.addEventListener('keydown', onKey, true);
    window.addEventListener('resize', close);
    window.addEventListener('blur', close);
    return () => {
      document.removeEventListener('mousedown', onPress, true);
      document.removeEventListener('keydown', onKey, true);
      window.removeEventListener('resize', close);
      window.removeEventListener('blur', close);
    };
  }, [place !== null]);

  const toggle = () => {
    if (place) return close();
    const r = button.current?.getBoundingClientRect();
    if (!r) return;
    setPlace({ top: r.bottom + 4, right: Math.max(8, window.innerWidth - r.right) });
  };

  return (
    <>
      <button
        ref={button}
        type="button"
        class={place ? 'c-icon-button p-top-bar__button is-pressed' : 'c-icon-button p-top-bar__button'}
        aria-label={label}
        title={label}
        aria-pressed={place !== null}
        aria-expanded={place !== null}
        disabled={disabled}
        onClick={toggle}
      >
        {icon}
      </button>
      {place && (
        <div ref={panel} class="c-popover" role="dialog" aria-label={label} style={{ top: `${place.top}px`, right: `${place.right}px` }}>
          {children(close)}
        </div>
      )}
    </>
  );
}
