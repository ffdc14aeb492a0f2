// Starts the main window's data layer; the main view calls it once and
// calls the answer when it goes away.
import { errorText, setCacheConfig } from '../api';
import { startLanguageSync } from '../i18n/translate';
import { listenForBindingChanges } from '../keymap/keyMap';
import { installMainKeyHandler, type MainKeyHandlerOptions } from '../keymap/mainKeyHandler';
import { readStoredCacheConfig } from '../settings/storage';
import { restoreBrowseSession, startBrowseSessionSaver } from './browseSession';
import { startExifIndexer } from './exifIndexer';
import { startFocusEvaluation } from './focusEvaluation';
import { startFolderDrop } from './folderDrop';
import { startRecordLoader } from './recordLoader';
import { flushRecords, startRecordWriteBack } from './recordWriteBack';
import { startRefreshPoll } from './refreshPoll';

declare global {
  interface Window {
    // Called by the native side when the main window is asked to close: the
    // window closes once the answer settles (or after a few seconds).
    __tarviloBeforeClose?: () => Promise<unknown>;
  }
}

export function startMain(keys: MainKeyHandlerOptions = {}): () => void {
  const stops = [
    startLanguageSync(),
    startRecordLoader(),
    startRecordWriteBack(),
    startBrowseSessionSaver(),
    startRefreshPoll(),
    startFolderDrop(),
    startFocusEvaluation(),
    startExifIndexer(),
    listenForBindingChanges(),
    installMainKeyHandler(keys),
  ];
  window.__tarviloBeforeClose = () => flushRecords();
  const cache = readStoredCacheConfig();
  if (cache) setCacheConfig(cache.maxSizeMb, cache.maxAgeDays).catch(() => {});
  restoreBrowseSession().catch((e) => console.error('failed to restore the browse session:', errorText(e)));
  return () => {
    delete window.__tarviloBeforeClose;
    for (const stop of stops) stop();
  };
}
