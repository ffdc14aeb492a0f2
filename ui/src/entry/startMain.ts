// Composes the main window's data layer from the layers below (services,
// key map, window sync, updates, the dialogs' entries and the close's
// question); the page's entry starts it with the main view and calls the
// answer when the view goes away.
import { errorText, setCacheConfig } from '../api';
import { startLanguageSync } from '../i18n/translate';
import { listenForBindingChanges } from '../keymap/keyMap';
import { installMainKeyHandler, type MainKeyHandlerOptions } from '../keymap/mainKeyHandler';
import { readStoredCacheConfig } from '../settings/storage';
import { mainStore, type MainState } from '../stores/mainStore';
import { progressStore, type ProgressState } from '../stores/progressStore';
import { restoreBrowseSession, startBrowseSessionSaver } from '../services/browseSession';
import { startExifIndexer } from '../services/exifIndexer';
import { startFocusEvaluation } from '../services/focusEvaluation';
import { startFolderDrop } from '../services/folderDrop';
import { startRecordLoader } from '../services/recordLoader';
import { startRecordWriteBack } from '../services/recordWriteBack';
import { startRecordRefresh } from '../services/recordRefresh';
import { startRefreshPoll } from '../services/refreshPoll';
import { installDialogEntries, openBackupDialog } from '../dialogs';
import { openSyncChannel, windowSync } from '../sync/windowSync';
import { startUpdates } from '../update/startUpdates';
import { installCloseGuard } from './closeGuard';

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
    windowSync('main', openSyncChannel(), { openBackupDialog }),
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
