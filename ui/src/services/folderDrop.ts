// A folder dropped onto the main window opens.
import { errorText, findDroppedDirectory, onFileDrop } from '../api';
import { progressStore } from '../stores/progressStore';
import { browseTo } from './folderBrowser';

export function startFolderDrop(): () => void {
  let alive = true;
  let drops = 0;
  const subscription = onFileDrop(async (paths) => {
    const mine = ++drops;
    const sequence = progressStore.peek().sequence;
    try {
      const folder = await findDroppedDirectory(paths);
      if (!alive || mine !== drops || progressStore.peek().sequence !== sequence) return;
      if (folder) await browseTo(folder);
    } catch (e) {
      console.error('フォルダのドロップ処理に失敗しました:', errorText(e));
    }
  });
  subscription.catch((e) => console.error('フォルダのドロップ受付に失敗しました:', errorText(e)));
  return () => {
    alive = false;
    subscription.then((u) => u()).catch(() => {});
  };
}
