// What the top bar and its menus call to open the main window's dialogs.
import { openBackupDialog } from './BackupDialog';
import { openBatchExportDialog, openSingleExportDialog } from './ExportDialogs';
import { openNkscExportDialog, openXmpExportDialog } from './InterchangeDialogs';
import { openMoveSelectedDialog } from './MoveSelectedDialog';

export { openBackupDialog, openBatchExportDialog, openMoveSelectedDialog, openNkscExportDialog, openSingleExportDialog, openXmpExportDialog };
export { moveTargets } from './MoveSelectedDialog';
export { interchangeTargets, showsNkscItem } from './InterchangeDialogs';
export { pathParts } from './exportOptions';

declare global {
  interface Window {
    // The dialogs by name, for the end-to-end journeys: the same entries the
    // top bar calls, nothing a user could not open.
    __tarviloDialogs?: Record<string, () => unknown>;
  }
}

export function installDialogEntries(): () => void {
  window.__tarviloDialogs = {
    backup: () => openBackupDialog(),
    move: () => openMoveSelectedDialog(),
    export: () => openSingleExportDialog(),
    batchExport: () => openBatchExportDialog(),
    xmp: () => openXmpExportDialog(),
    nksc: () => openNkscExportDialog(),
  };
  return () => {
    delete window.__tarviloDialogs;
  };
}
