import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { flushPromises, loadAll, meta, openListing } from '../test/factories';
import { mainStore } from '../stores/mainStore';
import { developDefaults, nikonDefaults } from '../stores/photoMeta';
import { KEYS } from '../settings/storage';
import {
  bindingConflicts, defaultBindings, formatBinding, keyBindingStore, listenForBindingChanges, matchesBinding,
  sameBinding, type KeyBinding,
} from './keyMap';
import { createMainKeyHandler } from './mainKeyHandler';
import { holdKeyboard } from './modalHold';

const key = (code: string, mods: Partial<Record<'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey', boolean>> = {}, k = '') =>
  ({ code, key: k, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });

describe('bindings', () => {
  it.each<[string, ReturnType<typeof key>, KeyBinding, boolean]>([
    ['the same code', key('Digit1'), { code: 'Digit1' }, true],
    ['Shift held on a binding without Shift', key('Digit1', { shiftKey: true }), { code: 'Digit1' }, false],
    ['another code', key('Digit2'), { code: 'Digit1' }, false],
    ['an empty code never fires', key(''), { code: '' }, false],
    ['modifiers equal', key('KeyT', { ctrlKey: true }), { code: 'KeyT', ctrl: true }, true],
    ['a modifier missing', key('KeyT'), { code: 'KeyT', ctrl: true }, false],
  ])('matchesBinding: %s', (_, e, b, expected) => expect(matchesBinding(e, b)).toBe(expected));

  it.each<[KeyBinding | undefined, KeyBinding | undefined, boolean]>([
    [{ code: '' }, undefined, true],
    [{ code: 'KeyA' }, { code: 'KeyA', shift: false }, true],
    [{ code: 'KeyA', alt: true }, { code: 'KeyA' }, false],
    [{ code: 'KeyA' }, { code: 'KeyB' }, false],
  ])('sameBinding %j %j -> %s', (a, b, expected) => expect(sameBinding(a, b)).toBe(expected));

  it('bindingConflicts groups actions sharing a key and its modifiers', () => {
    const map = { ...defaultBindings(), 'rating.1': { code: 'KeyZ' }, 'rating.2': { code: 'KeyZ', shift: true } };
    expect(bindingConflicts(map)).toEqual([['rating.1', 'selection.picked']]);
  });

  it.each<[KeyBinding | undefined, string, string]>([
    [undefined, 'Linux x86_64', '—'],
    [{ code: '' }, 'Linux x86_64', '—'],
    [{ code: 'ArrowLeft' }, 'Linux x86_64', '←'],
    [{ code: 'Numpad3' }, 'Linux x86_64', 'Num3'],
    [{ code: 'KeyZ', ctrl: true, shift: true }, 'Linux x86_64', 'Ctrl+Shift+Z'],
    [{ code: 'Backslash', ctrl: true, alt: true, meta: true }, 'Linux x86_64', 'Ctrl+Alt+Super+\\'],
    [{ code: 'F12' }, 'Linux x86_64', 'F12'],
    [{ code: 'IntlRo' }, 'Linux x86_64', 'IntlRo'],
    [{ code: 'KeyZ', ctrl: true, shift: true, alt: true, meta: true }, 'MacIntel', '⌃⌥⇧⌘Z'],
  ])('formatBinding %j on %s -> %s', (b, platform, expected) => expect(formatBinding(b, platform)).toBe(expected));

  it('tolerates a stored map that is not JSON, and carries unknown names along', () => {
    localStorage.setItem(KEYS.keyBindings, '{oops');
    keyBindingStore.reloadBindings();
    expect(keyBindingStore.bindings.value['rating.1']).toEqual({ code: 'Digit1' });
    localStorage.setItem(KEYS.keyBindings, JSON.stringify({ 'rating.1': { code: 'KeyT' }, 'old.action': { code: 'KeyK' } }));
    keyBindingStore.reloadBindings();
    expect(keyBindingStore.bindings.value['rating.1']).toEqual({ code: 'KeyT' });
    expect(keyBindingStore.bindings.value['old.action']).toEqual({ code: 'KeyK' });
  });
});

describe('the main key handler', () => {
  const A = '/f/a.jpg', B = '/f/b.jpg', C = '/f/c.jpg', N = '/f/d.nef';
  let fake: ReturnType<typeof installFakeBridge>;
  let handler: (e: KeyboardEvent) => void;
  const press = async (e: ReturnType<typeof key>, target: EventTarget = document.body) => {
    const ev = { ...e, target, defaultPrevented: false, preventDefault() { ev.defaultPrevented = true; } };
    handler(ev as unknown as KeyboardEvent);
    await flushPromises(20);
    return ev.defaultPrevented;
  };
  const current = () => mainStore.peek().metaByPath[mainStore.peek().paths[mainStore.peek().currentIndex]];

  beforeEach(() => {
    localStorage.clear();
    keyBindingStore.reloadBindings();
    mainStore.reset();
    fake = installFakeBridge();
    handler = createMainKeyHandler({ platform: 'Linux x86_64' });
    openListing([A, B, C, N], loadAll([A, B, C, N]));
  });
  afterEach(() => vi.useRealTimers());

  it.each<[string, ReturnType<typeof key>, Partial<ReturnType<typeof meta>>]>([
    ['"1" rates 1', key('Digit1'), { rating: 1 }],
    ['Shift+1 does nothing', key('Digit1', { shiftKey: true }), { rating: 0 }],
    ['Numpad 1 sets the red label', key('Numpad1'), { label: 'red' }],
    ['"Z" picks', key('KeyZ'), { selectionStatus: 'picked' }],
    ['"C" rejects', key('KeyC'), { selectionStatus: 'rejected' }],
  ])('%s', async (_, e, expected) => {
    await press(e);
    expect(current()).toMatchObject(expected);
  });

  it.each<[string, number, string, number]>([
    ['exposure 4.95 and R gives 5', 4.95, 'KeyR', 5],
    ['exposure 5 and R stays 5', 5, 'KeyR', 5],
    ['exposure 0 and W gives -0.01', 0, 'KeyW', -0.01],
  ])('%s', async (_, start, code, expected) => {
    mainStore.hydrateMeta('/f/e.jpg', meta());
    mainStore.applyBatchMeta({ [A]: meta({ develop: { ...developDefaults(), exposure: start } }) });
    await press(key(code));
    expect(current().develop.exposure).toBe(expected);
  });

  it('a NEF gets its Nikon exposure nudged from the Nikon defaults', async () => {
    mainStore.setCurrentIndex(3);
    await press(key('KeyE'));
    expect(current().develop.nikon).toEqual({ ...nikonDefaults(), exposure: 0.01 });
    expect(current().develop.exposure).toBe(0);
  });

  it.each<[number, string, number]>([
    [44.5, 'KeyF', 45], [-44.95, 'KeyA', -45], [0, 'KeyD', 0.1], [0.05, 'KeyS', 0],
  ])('rotation %s and %s gives %s', async (start, code, expected) => {
    mainStore.applyBatchMeta({ [A]: meta({ transform: { rotation: start, orientationRotation: 0, crop: null, fillRotation: true } }) });
    await press(key(code));
    expect(current().transform.rotation).toBe(expected);
  });

  it('typing "z" in a text field neither picks nor undoes; Ctrl+Z is left to the field', async () => {
    mainStore.applyBatchMeta({ [A]: meta({ rating: 2 }) });
    const input = document.createElement('input');
    expect(await press(key('KeyZ'), input)).toBe(false);
    expect(await press(key('KeyZ', { ctrlKey: true }), input)).toBe(false);
    expect(current()).toMatchObject({ rating: 2, selectionStatus: 'none' });
  });

  it('Ctrl+Z undoes, Ctrl+Shift+Z and Ctrl+Y redo', async () => {
    await press(key('Digit3'));
    await press(key('KeyZ', { ctrlKey: true }));
    expect(current().rating).toBe(0);
    await press(key('KeyZ', { ctrlKey: true, shiftKey: true }));
    expect(current().rating).toBe(3);
    await press(key('KeyZ', { ctrlKey: true }));
    await press(key('KeyY', { ctrlKey: true }));
    expect(current().rating).toBe(3);
  });

  it.each<[string, string[], number, boolean]>([
    ['auto-advance on a single photo steps', [], 1, true],
    ['three checked photos are all picked and the current stays', [A, B, C], 0, true],
    ['auto-advance off stays', [], 0, false],
  ])('%s', async (_, checked, index, on) => {
    localStorage.setItem(KEYS.autoAdvance, String(on));
    mainStore.checkRange(checked);
    await press(key('KeyZ'));
    expect(mainStore.peek().currentIndex).toBe(index);
    const picked = [A, B, C].filter((p) => mainStore.peek().metaByPath[p].selectionStatus === 'picked');
    expect(picked).toEqual(checked.length ? checked : [A]);
  });

  it('a held "Z" with auto-advance on (one press, three repeats) picks one photo and steps once', async () => {
    localStorage.setItem(KEYS.autoAdvance, 'true');
    await press(key('KeyZ'));
    for (let i = 0; i < 3; i++) await press({ ...key('KeyZ'), repeat: true } as ReturnType<typeof key>);
    const picked = [A, B, C].filter((p) => mainStore.peek().metaByPath[p].selectionStatus === 'picked');
    expect(picked).toEqual([A]);
    expect(mainStore.peek().currentIndex).toBe(1);
  });

  it.each<[string, ReturnType<typeof key>, (m: ReturnType<typeof current>) => unknown, unknown]>([
    ['a rating', key('Digit2'), (m) => m.rating, 2],
    ['a label', key('Numpad3'), (m) => m.label, 'green'],
  ])('the repeats of a held key for %s are handled and change nothing more', async (_, e, read, value) => {
    await press(e);
    mainStore.undo();
    expect(await press({ ...e, repeat: true } as ReturnType<typeof key>)).toBe(true);
    expect(read(current())).not.toBe(value);
  });

  it('a held Ctrl+Z undoes one step; held arrows keep stepping', async () => {
    await press(key('Digit1'));
    await press(key('Digit2'));
    await press(key('KeyZ', { ctrlKey: true }));
    await press({ ...key('KeyZ', { ctrlKey: true }), repeat: true } as ReturnType<typeof key>);
    expect(current().rating).toBe(1);
    for (let i = 0; i < 2; i++) await press({ ...key('ArrowRight'), repeat: i > 0 } as ReturnType<typeof key>);
    expect(mainStore.peek().currentIndex).toBe(2);
  });

  it('a held exposure key keeps nudging', async () => {
    for (let i = 0; i < 3; i++) await press({ ...key('KeyE'), repeat: i > 0 } as ReturnType<typeof key>);
    expect(current().develop.exposure).toBe(0.03);
  });

  it('does nothing while a modal box holds the keyboard', async () => {
    const hold = holdKeyboard();
    expect(await press(key('Digit4'))).toBe(false);
    await press(key('ArrowRight'));
    await press(key('KeyZ', { ctrlKey: true }));
    hold.release();
    expect(current()).toMatchObject({ rating: 0 });
    expect(mainStore.peek().currentIndex).toBe(0);
    await press(key('Digit4'));
    expect(current().rating).toBe(4);
  });

  it('a binding changed in another window applies at once', async () => {
    const stop = listenForBindingChanges();
    localStorage.setItem(KEYS.keyBindings, JSON.stringify({ 'rating.1': { code: 'KeyT' } }));
    window.dispatchEvent(new StorageEvent('storage', { key: KEYS.keyBindings, storageArea: localStorage }));
    await press(key('Digit1'));
    expect(current().rating).toBe(0);
    await press(key('KeyT'));
    expect(current().rating).toBe(1);
    stop();
  });

  it('arrow up and down step even with the left and right bindings changed', async () => {
    keyBindingStore.setBinding('navigate.next', { code: 'KeyN' });
    await press(key('ArrowDown'));
    expect(mainStore.peek().currentIndex).toBe(1);
    await press(key('ArrowUp'));
    expect(mainStore.peek().currentIndex).toBe(0);
    await press(key('ArrowRight'));
    expect(mainStore.peek().currentIndex).toBe(0);
  });

  it('Escape in crop mode does not clear the checked set; Enter leaves crop mode', async () => {
    mainStore.checkRange([A, B]);
    mainStore.setCropMode(true);
    await press(key('Escape', {}, 'Escape'));
    expect(mainStore.peek().checkedPaths.size).toBe(2);
    await press(key('Enter', {}, 'Enter'));
    expect(mainStore.peek().cropMode).toBe(false);
    await press(key('Escape', {}, 'Escape'));
    expect(mainStore.peek().checkedPaths.size).toBe(0);
  });

  it('auto level runs inside an update job and rounds the angle', async () => {
    fake = installFakeBridge((cmd) => (cmd === 'detect_horizon' ? 2.345 : cmd === 'begin_update_job' ? 7 : null));
    await press(key('KeyG'));
    expect(fake.calls.map((c) => c.cmd)).toEqual(['begin_update_job', 'detect_horizon', 'end_update_job']);
    expect(current().transform.rotation).toBe(2.3);
  });
});
