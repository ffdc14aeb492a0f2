// The main window's key handler: the fixed keys first (undo, redo, leaving
// crop mode, clearing the checked set, up and down), then the bound actions,
// in the order that decides which action wins a shared binding. A held key
// repeats only what is meant to be held: stepping and the exposure and
// straightening nudges. A mark, rating, label, undo or switch acts once per
// press, so a key held a moment too long never marks the photos after it.
import { detectHorizon, errorText, withUpdateJob } from '../api';
import { applyLabel, applyRating, applySelectionStatus, withLoadedRecords } from '../services/culling';
import { currentPathOf, mainStore } from '../stores/mainStore';
import { isNikonRaw, nikonDefaults, type Label, type SelectionStatus } from '../stores/photoMeta';
import { readAutoAdvance } from '../settings/storage';
import { isMacPlatform, keyBindingStore, matchesBinding, type KeyAction } from './keyMap';
import { keyboardHeld } from './modalHold';

export interface MainKeyHandlerOptions {
  // The view store's grid switch (the main window's views provide it).
  toggleGridView?: () => void;
  // Crop editing with the chosen aspect; by default only the mode flips.
  toggleCropEditing?: (path: string) => void;
  platform?: string;
}

const TEXT_INPUT_TYPES = new Set(['text', 'search', 'email', 'url', 'tel', 'password', 'number', '']);

function isTyping(target: EventTarget | null): boolean {
  if (target instanceof HTMLTextAreaElement) return true;
  return target instanceof HTMLInputElement && TEXT_INPUT_TYPES.has(target.type.toLowerCase());
}

// Halves go up, towards positive infinity.
// (+ 0 turns a rounded -0 into 0.)
export const roundTo = (x: number, decimals: number) => Math.round(x * 10 ** decimals) / 10 ** decimals + 0;
const clamp = (x: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, x));

const EXPOSURE: [KeyAction, number][] = [
  ['exposure.decrease.large', -0.1], ['exposure.decrease.small', -0.01],
  ['exposure.increase.small', 0.01], ['exposure.increase.large', 0.1],
];
const ROTATION: [KeyAction, number][] = [
  ['rotation.decrease.large', -1], ['rotation.decrease.small', -0.1],
  ['rotation.increase.small', 0.1], ['rotation.increase.large', 1],
];
const SELECTION: [KeyAction, SelectionStatus][] = [
  ['selection.picked', 'picked'], ['selection.rejected', 'rejected'], ['selection.reset', 'none'],
];
const LABEL_KEYS: [KeyAction, Label][] = [
  ['label.clear', null], ['label.red', 'red'], ['label.yellow', 'yellow'], ['label.green', 'green'],
  ['label.blue', 'blue'], ['label.purple', 'purple'],
];

function nudgeExposure(path: string, delta: number): void {
  const s = mainStore.peek();
  const nikon = isNikonRaw(path);
  // The checked photos of the same kind follow the change: read them first.
  const targets = [path, ...[...s.checkedPaths].filter((p) => p !== path && isNikonRaw(p) === nikon)];
  void withLoadedRecords(targets, () => {
    const develop = mainStore.peek().metaByPath[path]?.develop;
    if (nikon) {
      const base = develop?.nikon ?? nikonDefaults();
      const exposure = clamp(roundTo(base.exposure + delta, 2), -5, 5);
      mainStore.setDevelop(path, { nikon: { ...base, exposure } });
    } else {
      const exposure = clamp(roundTo((develop?.exposure ?? 0) + delta, 2), -5, 5);
      mainStore.setDevelop(path, { exposure });
    }
  });
}

function nudgeRotation(path: string, delta: number): void {
  void withLoadedRecords([path], () => {
    const rotation = mainStore.peek().metaByPath[path]?.transform.rotation ?? 0;
    mainStore.setTransform(path, { rotation: clamp(roundTo(rotation + delta, 1), -45, 45) });
  });
}

export function createMainKeyHandler(options: MainKeyHandlerOptions = {}): (e: KeyboardEvent) => void {
  let detecting = false;
  const mac = isMacPlatform(options.platform);

  return (e: KeyboardEvent) => {
    // A modal box open over the window answers every key itself.
    if (keyboardHeld()) return;
    const s = mainStore.peek();
    const handled = () => e.preventDefault();
    const typing = isTyping(e.target);
    const mod = mac ? e.metaKey : e.ctrlKey;
    // Handles the key; a repeat of a held key does nothing more.
    const once = (act: () => void) => {
      handled();
      if (!e.repeat) act();
    };

    if (!typing) {
      if (mod && e.code === 'KeyZ' && !e.shiftKey) return once(() => mainStore.undo());
      if ((mod && e.shiftKey && e.code === 'KeyZ') || (e.ctrlKey && e.code === 'KeyY')) return once(() => mainStore.redo());
      if (e.key === 'Enter' && s.cropMode) return handled(), mainStore.setCropMode(false);
    }
    if (typing) return;
    if (e.key === 'Escape' && !s.cropMode) return handled(), mainStore.clearChecked();

    const b = keyBindingStore.bindings.peek();
    const is = (action: KeyAction) => matchesBinding(e, b[action]);
    if (is('view.grid')) return once(() => options.toggleGridView?.());
    if (is('navigate.prev')) return handled(), mainStore.step(-1);
    if (is('navigate.next')) return handled(), mainStore.step(1);
    const plain = !e.ctrlKey && !e.shiftKey && !e.altKey && !e.metaKey;
    if (plain && (e.code === 'ArrowUp' || e.code === 'ArrowDown') && !(e.target instanceof HTMLSelectElement)) {
      return handled(), mainStore.step(e.code === 'ArrowUp' ? -1 : 1);
    }

    const path = currentPathOf(s);
    if (path === null) return;

    for (const [action, status] of SELECTION) {
      if (!is(action)) continue;
      return once(() => {
        void applySelectionStatus(path, status).then((count) => {
          if (count === 1 && readAutoAdvance() && currentPathOf(mainStore.peek()) === path) mainStore.step(1);
        });
      });
    }
    for (const [action, delta] of EXPOSURE) if (is(action)) return handled(), nudgeExposure(path, delta);
    for (const [action, delta] of ROTATION) if (is(action)) return handled(), nudgeRotation(path, delta);
    if (is('crop.toggle')) {
      return once(() => {
        if (options.toggleCropEditing) options.toggleCropEditing(path);
        else mainStore.setCropMode(!s.cropMode);
      });
    }
    if (is('rotation.autoHorizon')) {
      handled();
      if (detecting || e.repeat) return;
      detecting = true;
      withUpdateJob(() => detectHorizon(path))
        .then((angle) => {
          if (typeof angle === 'number') {
            void withLoadedRecords([path], () => mainStore.setTransform(path, { rotation: roundTo(angle, 1) }));
          }
        })
        .catch((err) => console.error('detect_horizon failed', errorText(err)))
        .finally(() => (detecting = false));
      return;
    }
    for (let r = 0; r <= 5; r++) {
      if (is(`rating.${r}` as KeyAction)) return once(() => void applyRating(path, r));
    }
    for (const [action, label] of LABEL_KEYS) if (is(action)) return once(() => void applyLabel(path, label));
  };
}

// Installs the handler on the whole window (normal phase); answers its removal.
export function installMainKeyHandler(options: MainKeyHandlerOptions = {}, target: Window = window): () => void {
  const handler = createMainKeyHandler(options);
  target.addEventListener('keydown', handler);
  return () => target.removeEventListener('keydown', handler);
}
