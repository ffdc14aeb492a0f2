// The edit-data backup dialog: lists the backups of the open folder, makes a
// new one, restores and deletes one. Every action that reads or replaces
// records first writes the main window's pending edits.
import { useEffect, useRef, useState } from 'preact/hooks';
import { createBackup, deleteBackup, errorText, listBackups, previewBackup, restoreBackup } from '../api';
import type { BackupPreview } from '../api/types';
import { flushRecords } from '../services/recordWriteBack';
import { mainStore } from '../stores/mainStore';
import { DialogFrame, showDialog } from './DialogFrame';

export interface BackupInfo {
  path: string;
  name: string;
  timestamp: string;
  fileCount: number;
  sizeBytes: number;
  folderCount: number;
  includeSubfolders: boolean;
  error: string | null;
}

export function backupSizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(2)} MB`;
}

interface Props {
  folder: string;
  beforeBackup: () => Promise<void>;
  onClose: () => void;
}

export function BackupDialog({ folder, beforeBackup, onClose }: Props) {
  const [scope, setScope] = useState(mainStore.peek().includeSubfolders);
  const [preview, setPreview] = useState<BackupPreview | null>(null);
  const [previewError, setPreviewError] = useState<string | null>(null);
  const [backups, setBackups] = useState<BackupInfo[]>([]);
  const [loading, setLoading] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [toRestore, setToRestore] = useState<BackupInfo | null>(null);
  const [toDelete, setToDelete] = useState<BackupInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [reload, setReload] = useState(0);
  const alive = useRef(true);
  const request = useRef(0);

  useEffect(() => () => void (alive.current = false), []);

  useEffect(() => {
    const id = ++request.current;
    const current = () => alive.current && request.current === id;
    setPreview(null);
    setPreviewError(null);
    void (async () => {
      try {
        await beforeBackup();
        const answer = await previewBackup(folder, scope);
        if (current()) setPreview(answer);
      } catch (e) {
        if (current()) setPreviewError(errorText(e));
      }
    })();
  }, [folder, scope, reload]);

  const loadList = async () => {
    setLoading(true);
    try {
      const list = (await listBackups(folder)) as BackupInfo[];
      if (alive.current) setBackups(list);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setLoading(false);
    }
  };
  useEffect(() => void loadList(), [folder]);

  const run = async (marker: string, action: () => Promise<void>) => {
    setError(null);
    setBusy(marker);
    try {
      await action();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(null);
    }
  };

  const create = () =>
    run('create', async () => {
      await beforeBackup();
      await createBackup(folder, scope);
      await loadList();
    });

  const restore = (b: BackupInfo) =>
    run(b.path, async () => {
      await beforeBackup();
      await restoreBackup(folder, b.path);
      mainStore.clearMetaCache();
      setReload((n) => n + 1);
      await loadList();
      setToRestore(null);
    });

  const remove = (b: BackupInfo) =>
    run(b.path, async () => {
      await deleteBackup(b.path);
      await loadList();
      setToDelete(null);
    });

  const isBusy = busy !== null;
  const summary = previewError ??
    (preview ? `対象: ${preview.folderCount} フォルダ・編集データ ${preview.fileCount} 件` : '対象を確認中…');

  return (
    <DialogFrame
      title="編集データのバックアップ"
      closeLabel="閉じる"
      onClose={onClose}
      closable={!isBusy}
      wide
      footer={<button type="button" class="c-button" disabled={isBusy} onClick={onClose}>閉じる</button>}
    >
      <p>評価・ラベル・採用状態・現像・回転・クロップなどの編集内容を、対象フォルダ内に保存します。写真本体はコピーしません。</p>
      <p>「サブフォルダも対象にする」をオンにすると、配下のフォルダの編集内容も、対象フォルダ内のバックアップにまとめて保存します。</p>
      <p>復元すると、対象範囲の編集内容が保存時点に戻ります。復元前の編集内容は自動でバックアップします。</p>
      <p class="c-dialog__path">対象: {folder}</p>
      <label class="c-dialog__row">
        <input
          type="checkbox"
          checked={scope}
          disabled={isBusy}
          onChange={(e) => {
            setPreview(null);
            setScope((e.currentTarget as HTMLInputElement).checked);
          }}
        />
        サブフォルダも対象にする
      </label>
      <p class="p-backup__summary">{summary}</p>
      <div>
        <button
          type="button"
          class="c-button c-button--primary"
          disabled={isBusy || !preview || preview.fileCount <= 0}
          onClick={() => void create()}
        >
          {busy === 'create' ? '作成中…' : '新規バックアップ作成'}
        </button>
      </div>
      {error && <p class="c-dialog__error" role="alert">{error}</p>}
      {loading ? (
        <p>読み込み中…</p>
      ) : backups.length === 0 ? (
        <p>バックアップなし</p>
      ) : (
        <ul class="c-dialog__list">
          {backups.map((b) => (
            <li class="p-backup__item" key={b.path}>
              <div class="p-backup__item-main">
                <div>{b.timestamp}</div>
                <div class="p-backup__item-detail">
                  {b.error
                    ? `読み取り不可: ${b.error}`
                    : `${b.folderCount} フォルダ · ${b.fileCount} 件 · ${backupSizeText(b.sizeBytes)} · ${
                      b.includeSubfolders ? 'サブフォルダを含む' : '直下のみ'
                    }`}
                </div>
              </div>
              <button type="button" class="c-button c-button--small" disabled={isBusy || !!b.error} onClick={() => setToRestore(b)}>
                復元
              </button>
              <button
                type="button"
                class="c-button c-button--small c-button--danger"
                aria-label="削除"
                title="削除"
                disabled={isBusy}
                onClick={() => setToDelete(b)}
              >
                ✕
              </button>
            </li>
          ))}
        </ul>
      )}
      {toRestore && (
        <div class="c-dialog__confirm" role="alertdialog">
          <p>
            <strong>{toRestore.timestamp}</strong> の状態に戻します。
            <br />
            対象: {toRestore.includeSubfolders ? 'サブフォルダを含む全体' : 'このフォルダ直下のみ'}（保存時 {toRestore.folderCount}{' '}
            フォルダ・{toRestore.fileCount} 件）。
            <br />
            対象範囲の現在の編集内容を退避してから置き換えます。バックアップ作成後に追加した編集データは削除されます。続けますか？
          </p>
          <div class="c-dialog__row">
            <button type="button" class="c-button" disabled={isBusy} onClick={() => setToRestore(null)}>キャンセル</button>
            <button type="button" class="c-button c-button--primary" disabled={isBusy} onClick={() => void restore(toRestore)}>
              {busy === toRestore.path ? '復元中…' : '復元する'}
            </button>
          </div>
        </div>
      )}
      {toDelete && (
        <div class="c-dialog__confirm c-dialog__confirm--danger" role="alertdialog">
          <p>
            <strong>{toDelete.timestamp}</strong> のバックアップを削除します。
            <br />
            この操作は取り消せません。
          </p>
          <div class="c-dialog__row">
            <button type="button" class="c-button" disabled={isBusy} onClick={() => setToDelete(null)}>キャンセル</button>
            <button type="button" class="c-button c-button--danger" disabled={isBusy} onClick={() => void remove(toDelete)}>
              {busy === toDelete.path ? '削除中…' : '削除'}
            </button>
          </div>
        </div>
      )}
    </DialogFrame>
  );
}

// Opens the dialog for the folder open in the main window.
export function openBackupDialog(folder = mainStore.peek().currentDir): (() => void) | null {
  if (!folder) return null;
  return showDialog((close) => <BackupDialog folder={folder} beforeBackup={() => flushRecords()} onClose={close} />);
}
