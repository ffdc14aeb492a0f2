import type { JSX } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';

type InputAttributes = Omit<JSX.InputHTMLAttributes<HTMLInputElement>, 'value' | 'defaultValue' | 'onInput' | 'onChange' | 'ref' | 'type'>;

export interface NumberFieldProps extends InputAttributes {
  value: number;
  // The field's text, on each input, or only when it is committed (Enter,
  // leaving the field) with `commitOn: 'change'`.
  onText: (text: string) => void;
  commitOn?: 'input' | 'change';
}

// A number field that writes its text only when the number it shows changes.
//
// A field handed its value on every render is put back to that value by any
// render of its view: a reply arriving, a language switch, a download's
// progress. WebKit runs the renders already queued as it starts dispatching
// an input event, after the field's text has changed and before the handler
// reads it, so such a field can hand the old number to its handler and lose
// what was typed; a field committed on change loses the text typed so far.
// Text the handler has read counts as shown: when the view turns it into
// another number (out of range, not a number), that number replaces it.
export function NumberField({ value, onText, commitOn = 'input', ...attributes }: NumberFieldProps) {
  const field = useRef<HTMLInputElement>(null);
  const shown = useRef<string | null>(null);
  const text = String(value);

  useLayoutEffect(() => {
    if (!field.current || text === shown.current) return;
    shown.current = text;
    if (field.current.value !== text) field.current.value = text;
  });

  const read = (e: Event) => {
    const typed = (e.currentTarget as HTMLInputElement).value;
    shown.current = typed;
    onText(typed);
  };
  const handler = commitOn === 'change' ? { onChange: read } : { onInput: read };
  return <input {...attributes} {...handler} type="number" ref={field} defaultValue={text} />;
}
