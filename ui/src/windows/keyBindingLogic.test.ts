import { describe, expect, it } from 'vitest';
import { defaultBindings } from '../keymap/keyMap';
import { translate } from '../i18n/translate';
import type { TextKey } from '../i18n/texts';
import { captureBinding, conflictSet, filterActions } from './keyBindingLogic';

const press = (code: string, key: string, mods: Partial<Record<'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey', boolean>> = {}) => ({
  code, key, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods,
});

describe('captureBinding', () => {
  it.each([
    ['Escape cancels', press('Escape', 'Escape'), null],
    ['Shift alone waits', press('ShiftLeft', 'Shift', { shiftKey: true }), null],
    ['Control alone waits', press('ControlRight', 'Control', { ctrlKey: true }), null],
    ['Alt alone waits', press('AltLeft', 'Alt', { altKey: true }), null],
    ['Meta alone waits', press('MetaLeft', 'Meta', { metaKey: true }), null],
    ['a plain letter', press('KeyT', 't'), { code: 'KeyT' }],
    ['Shift+A', press('KeyA', 'A', { shiftKey: true }), { code: 'KeyA', shift: true }],
    ['all modifiers', press('F5', 'F5', { ctrlKey: true, shiftKey: true, altKey: true, metaKey: true }),
      { code: 'F5', ctrl: true, shift: true, alt: true, meta: true }],
    ['a keypad digit', press('Numpad7', '7'), { code: 'Numpad7' }],
  ])('%s', (_, e, out) => expect(captureBinding(e)).toEqual(out));
});

describe('conflictSet', () => {
  it.each([
    ['defaults have none', {}, []],
    ['KeyZ on rating.1 clashes with the unlisted pick', { 'rating.1': { code: 'KeyZ' } }, ['rating.1', 'selection.picked']],
    ['a modifier tells keys apart', { 'rating.1': { code: 'KeyZ', shift: true } }, []],
    ['no key never clashes', { 'rating.1': { code: '' } }, []],
    ['three on one key', { 'rating.1': { code: 'KeyQ' }, 'rating.2': { code: 'KeyQ' } },
      ['exposure.decrease.large', 'rating.1', 'rating.2']],
  ])('%s', (_, change, out) =>
    expect([...conflictSet({ ...defaultBindings(), ...change })].sort()).toEqual([...out].sort()));
});

describe('filterActions', () => {
  const texts = (language: 'ja' | 'en') => ({
    actionLabel: (a: string) => translate(language, `kb.action.${a}` as TextKey),
    categoryTitle: (c: string) => translate(language, `kb.category.${c}` as TextKey),
    platform: 'Linux x86_64',
  });
  const names = (search: string, language: 'ja' | 'en' = 'en', map = defaultBindings()) =>
    filterActions(search, map, texts(language)).map((g) => `${g.category}:${g.actions.length}`);

  it.each([
    ['', ['navigate:2', 'rating:6', 'label:6', 'exposure:4', 'rotation:6', 'view:1']],
    ['  NUM ', ['label:6']],
    ['zzzz', []],
    ['露出', ['exposure:4'], 'ja'],
    ['crop', ['rotation:1']],
  ])('%j lists %j', (search, out, language = 'en') => expect(names(search, language as 'ja' | 'en')).toEqual(out));

  it('never lists the pick actions, even by their key', () => {
    expect(names('z')).not.toContain('selection:3');
    expect(names('→')).toEqual(['navigate:1']);
  });

  it('finds an action by its new key', () => {
    expect(names('ctrl+t', 'en', { ...defaultBindings(), 'rating.1': { code: 'KeyT', ctrl: true } })).toEqual(['rating:1']);
  });
});
