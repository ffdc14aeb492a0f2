// The culling actions, their key bindings (physical keys, by position), how
// bindings are stored, compared and shown.
import { signal } from '@preact/signals';
import { KEYS, readStoredBindings, writeJson } from '../settings/storage';

export interface KeyBinding {
  code: string;
  ctrl?: boolean;
  shift?: boolean;
  alt?: boolean;
  meta?: boolean;
}

export type KeyCategory = 'navigate' | 'rating' | 'label' | 'selection' | 'exposure' | 'rotation' | 'view';

export const keyActions = [
  { action: 'navigate.prev', category: 'navigate', code: 'ArrowLeft' },
  { action: 'navigate.next', category: 'navigate', code: 'ArrowRight' },
  { action: 'rating.0', category: 'rating', code: 'Digit0' },
  { action: 'rating.1', category: 'rating', code: 'Digit1' },
  { action: 'rating.2', category: 'rating', code: 'Digit2' },
  { action: 'rating.3', category: 'rating', code: 'Digit3' },
  { action: 'rating.4', category: 'rating', code: 'Digit4' },
  { action: 'rating.5', category: 'rating', code: 'Digit5' },
  { action: 'label.clear', category: 'label', code: 'Numpad0' },
  { action: 'label.red', category: 'label', code: 'Numpad1' },
  { action: 'label.yellow', category: 'label', code: 'Numpad2' },
  { action: 'label.green', category: 'label', code: 'Numpad3' },
  { action: 'label.blue', category: 'label', code: 'Numpad4' },
  { action: 'label.purple', category: 'label', code: 'Numpad5' },
  { action: 'selection.picked', category: 'selection', code: 'KeyZ' },
  { action: 'selection.rejected', category: 'selection', code: 'KeyC' },
  { action: 'selection.reset', category: 'selection', code: 'KeyX' },
  { action: 'exposure.decrease.large', category: 'exposure', code: 'KeyQ' },
  { action: 'exposure.decrease.small', category: 'exposure', code: 'KeyW' },
  { action: 'exposure.increase.small', category: 'exposure', code: 'KeyE' },
  { action: 'exposure.increase.large', category: 'exposure', code: 'KeyR' },
  { action: 'rotation.decrease.large', category: 'rotation', code: 'KeyA' },
  { action: 'rotation.decrease.small', category: 'rotation', code: 'KeyS' },
  { action: 'rotation.increase.small', category: 'rotation', code: 'KeyD' },
  { action: 'rotation.increase.large', category: 'rotation', code: 'KeyF' },
  { action: 'rotation.autoHorizon', category: 'rotation', code: 'KeyG' },
  { action: 'crop.toggle', category: 'rotation', code: 'KeyV' },
  { action: 'view.grid', category: 'view', code: '' },
] as const satisfies readonly { action: string; category: KeyCategory; code: string }[];

export type KeyAction = (typeof keyActions)[number]['action'];
export type BindingMap = Readonly<Record<string, KeyBinding>>;

export const defaultBindings = (): Record<KeyAction, KeyBinding> =>
  Object.fromEntries(keyActions.map((a) => [a.action, { code: a.code }])) as Record<KeyAction, KeyBinding>;

// Stored entries replace their action's default; unknown names ride along.
export function effectiveBindings(): BindingMap {
  const stored = readStoredBindings();
  const map: Record<string, KeyBinding> = defaultBindings();
  for (const [action, b] of Object.entries(stored)) {
    if (b && typeof b === 'object' && typeof (b as KeyBinding).code === 'string') map[action] = compact(b as KeyBinding);
  }
  return map;
}

// Modifiers are stored only when on.
export function compact(b: KeyBinding): KeyBinding {
  const out: KeyBinding = { code: b.code };
  if (b.ctrl) out.ctrl = true;
  if (b.shift) out.shift = true;
  if (b.alt) out.alt = true;
  if (b.meta) out.meta = true;
  return out;
}

const bindings = signal<BindingMap>(effectiveBindings());

function store(map: BindingMap): void {
  writeJson(KEYS.keyBindings, map);
  bindings.value = map;
}

export const keyBindingStore = {
  bindings,
  setBinding(action: string, binding: KeyBinding): void {
    store({ ...bindings.peek(), [action]: compact(binding) });
  },
  resetBinding(action: KeyAction): void {
    store({ ...bindings.peek(), [action]: defaultBindings()[action] });
  },
  resetAll(): void {
    store(defaultBindings());
  },
  reloadBindings(): void {
    bindings.value = effectiveBindings();
  },
};

// Another window changed the bindings (or every key was cleared).
export function listenForBindingChanges(target: Window = window): () => void {
  const onStorage = (e: StorageEvent) => {
    if (e.key === null || (e.key === KEYS.keyBindings && e.storageArea === target.localStorage)) {
      keyBindingStore.reloadBindings();
    }
  };
  target.addEventListener('storage', onStorage);
  return () => target.removeEventListener('storage', onStorage);
}

export interface KeyState {
  code: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

export function matchesBinding(e: KeyState, b: KeyBinding | undefined): boolean {
  if (!b || !b.code || b.code !== e.code) return false;
  return e.ctrlKey === !!b.ctrl && e.shiftKey === !!b.shift && e.altKey === !!b.alt && e.metaKey === !!b.meta;
}

export function sameBinding(a: KeyBinding | undefined, b: KeyBinding | undefined): boolean {
  const ca = a?.code ?? '';
  const cb = b?.code ?? '';
  if (!ca && !cb) return true;
  if (ca !== cb) return false;
  return !!a?.ctrl === !!b?.ctrl && !!a?.shift === !!b?.shift && !!a?.alt === !!b?.alt && !!a?.meta === !!b?.meta;
}

export function bindingConflicts(map: BindingMap): string[][] {
  const groups = new Map<string, string[]>();
  for (const [action, b] of Object.entries(map)) {
    if (!b?.code) continue;
    const mods = (['ctrl', 'shift', 'alt', 'meta'] as const).filter((m) => b[m]);
    const key = [b.code, ...mods].join('+');
    groups.set(key, [...(groups.get(key) ?? []), action]);
  }
  return [...groups.values()].filter((g) => g.length >= 2);
}

// macOS when the browser's platform text, upper-cased, says so.
export function isMacPlatform(platform: string = globalThis.navigator?.platform ?? ''): boolean {
  return platform.toUpperCase().includes('MAC');
}

const NAMED_KEYS: Record<string, string> = {
  ArrowLeft: '←', ArrowRight: '→', ArrowUp: '↑', ArrowDown: '↓', Space: 'Space', Enter: 'Enter', Backspace: '⌫',
  Delete: 'Del', Escape: 'Esc', Tab: 'Tab', NumpadAdd: 'Num+', NumpadSubtract: 'Num-', BracketLeft: '[',
  BracketRight: ']', Backslash: '\\', Semicolon: ';', Quote: "'", Comma: ',', Period: '.', Slash: '/', Minus: '-',
  Equal: '=', Backquote: '`',
};

export function keyLabel(code: string): string {
  if (code in NAMED_KEYS) return NAMED_KEYS[code];
  let m = /^Digit(\d)$/.exec(code);
  if (m) return m[1];
  m = /^Numpad(\d)$/.exec(code);
  if (m) return `Num${m[1]}`;
  m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  return code;
}

// Mac symbols on macOS; on Linux the words its keyboards and menus use
// (the fourth modifier is the Super key there).
export function formatBinding(b: KeyBinding | undefined, platform?: string): string {
  if (!b || !b.code) return '—';
  if (isMacPlatform(platform)) {
    return (b.ctrl ? '⌃' : '') + (b.alt ? '⌥' : '') + (b.shift ? '⇧' : '') + (b.meta ? '⌘' : '') + keyLabel(b.code);
  }
  const parts: string[] = [];
  if (b.ctrl) parts.push('Ctrl');
  if (b.alt) parts.push('Alt');
  if (b.shift) parts.push('Shift');
  if (b.meta) parts.push('Super');
  parts.push(keyLabel(b.code));
  return parts.join('+');
}
