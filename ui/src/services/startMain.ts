// Starts the main window's data layer; the main view calls it once and
// calls the answer when it goes away.
import { errorText, setCacheConfig } from '../api';
import { startLanguageSync } from '../i18n/translate';
import { listenForBindingChanges } from '../keymap/keyMap';
import { installMainKeyHandler, type MainKeyHandlerOptions } from '../keymap/mainKeyHandler';
import { readStoredCacheConfig } from '../settings/storage';
import { mainStore, type MainState } from '../stores/mainStore';
import { progressStore, type ProgressState } from '../stores/progressStore';
import { restoreBrowseSession, startBrowseSessionSaver } from './browseSession';
import { startExifIndexer } from './exifIndexer';
import { startFocusEvaluation } from './focusEvaluation';
import { startFolderDrop } from './folderDrop';
import { startRecordLoader } from './recordLoader';
import { startRecordWriteBack } from './recordWriteBack';
import { installCloseGuard } from '../entry/closeGuard';
import { startRecordRefresh } from './recordRefresh';
import { startRefreshPoll } from './refreshPoll';
import { installDialogEntries } from '../dialogs';
import { windowSync } from '../sync/windowSync';
import { startUpdates } from '../update/startUpdates';

declare global {
  interface Window {
    // Read-only access for the end-to-end journeys, which check the state
    // the page holds (records loaded, current photo) against the disk.
    __tarviloState?: () => { main: MainState; progress: ProgressState };
  }
}

export function startMain(keys: MainKeyHandlerOptions = {}): () => void {
  // First: the session must be read before the saver writes the empty state.
  restoreBrowseSession().catch((e) => console.error('failed to restore the browse session:', errorText(e)));
  const stops = [
    startLanguageSync(),
    startRecordLoader(),
    startRecordWriteBack(),
    startBrowseSessionSaver(),
    startRefreshPoll(),
    startRecordRefresh(),
    startFolderDrop(),
    startFocusEvaluation(),
    startExifIndexer(),
    listenForBindingChanges(),
    installMainKeyHandler(keys),
    windowSync('main'),
    startUpdates(),
    installDialogEntries(),
    installCloseGuard(),
  ];
  window.__tarviloState = () => ({ main: mainStore.peek(), progress: progressStore.peek() });
  const cache = readStoredCacheConfig();
  if (cache) setCacheConfig(cache.maxSizeMb, cache.maxAgeDays).catch(() => {});
  return () => {
    delete window.__tarviloState;
    for (const stop of stops) stop();
  };
}
