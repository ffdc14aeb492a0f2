// The key-binding editor's logic, apart from its view: which actions it
// lists, how a search narrows them, which bindings clash, and how a key
// press becomes a binding.
import { bindingConflicts, compact, formatBinding, keyActions, type BindingMap, type KeyBinding } from '../keymap/keyMap';

export const dialogCategories = ['navigate', 'rating', 'label', 'exposure', 'rotation', 'view'] as const;
export type DialogCategory = (typeof dialogCategories)[number];

export interface ActionGroup {
  category: DialogCategory;
  actions: string[];
}

interface KeyPress {
  code: string;
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta']);

// null for Escape (which cancels) and for a modifier pressed alone (listening
// goes on). Modifiers are present only when held.
export function captureBinding(e: KeyPress): KeyBinding | null {
  if (e.key === 'Escape' || e.code === 'Escape') return null;
  if (MODIFIER_KEYS.has(e.key)) return null;
  if (!e.code) return null;
  return compact({ code: e.code, ctrl: e.ctrlKey, shift: e.shiftKey, alt: e.altKey, meta: e.metaKey });
}

// Every action sharing its exact key with another, listed or not.
export function conflictSet(map: BindingMap): Set<string> {
  return new Set(bindingConflicts(map).flat());
}

export interface FilterTexts {
  actionLabel: (action: string) => string;
  categoryTitle: (category: DialogCategory) => string;
  platform?: string;
}

export function filterActions(search: string, map: BindingMap, texts: FilterTexts): ActionGroup[] {
  const needle = search.trim().toLowerCase();
  const groups: ActionGroup[] = [];
  for (const category of dialogCategories) {
    const title = texts.categoryTitle(category).toLowerCase();
    const actions = keyActions
      .filter((a) => a.category === category)
      .map((a) => a.action as string)
      .filter(
        (action) =>
          needle === '' ||
          texts.actionLabel(action).toLowerCase().includes(needle) ||
          title.includes(needle) ||
          formatBinding(map[action], texts.platform).toLowerCase().includes(needle),
      );
    if (actions.length > 0) groups.push({ category, actions });
  }
  return groups;
}
