// The main window's update controller, made once per main view: an
// automatic check at start, a manual one on the menu's "check-updates", and
// a new look at the offer when another window changes the update settings.
import { signal } from '@preact/signals';
import { listen } from '../api/events';
import { KEYS } from '../settings/storage';
import { makePrepareForUpdate } from './prepareForUpdate';
import { createUpdateController, type UpdateController, type UpdatePhaseState } from './updateController';
import { shellUpdater, type Updater } from './updater';

// The state for the banner and the badge.
export const updateState = signal<UpdatePhaseState>({ phase: 'idle' });
export let activeUpdateController: UpdateController | null = null;

export function startUpdates(updater: Updater = shellUpdater): () => void {
  const controller = createUpdateController({ updater, prepareForUpdate: makePrepareForUpdate() });
  activeUpdateController = controller;
  const unsubscribe = controller.subscribe((s) => (updateState.value = s));
  updateState.value = controller.getState();
  let unlisten: (() => void) | null = null;
  let gone = false;
  listen('check-updates', () => void controller.checkForUpdates('manual'))
    .then((u) => (gone ? u() : (unlisten = u)))
    .catch((e) => console.error('update: listening for manual checks failed:', e));
  const onStorage = (e: StorageEvent) => {
    if (e.key === KEYS.updateSettings) controller.syncSettings();
  };
  window.addEventListener('storage', onStorage);
  void controller.checkForUpdates('auto');
  return () => {
    gone = true;
    unlisten?.();
    window.removeEventListener('storage', onStorage);
    unsubscribe();
    if (activeUpdateController === controller) activeUpdateController = null;
  };
}
