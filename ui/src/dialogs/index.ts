// What the top bar and its menus call to open the main window's dialogs.
export { openBackupDialog } from './BackupDialog';
export { openMoveSelectedDialog, moveTargets } from './MoveSelectedDialog';
export { openBatchExportDialog, openSingleExportDialog } from './ExportDialogs';
export { interchangeTargets, openNkscExportDialog, openXmpExportDialog, showsNkscItem } from './InterchangeDialogs';
export { pathParts } from './exportOptions';
