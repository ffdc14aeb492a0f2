import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mainStore } from '../stores/mainStore';
import { loadAll, meta, openListing, photos, resetPage } from '../test/factories';
import { installFakeBridge } from '../test/fakeBridge';
import { buttonByText, click, mountRoot, settle } from '../test/dom';
import { BackupDialog, backupSizeText, type BackupInfo } from './BackupDialog';
import { MoveSelectedDialog } from './MoveSelectedDialog';

let root: HTMLElement;
let unmount: () => void;
beforeEach(() => {
  resetPage();
  ({ root, unmount } = mountRoot());
});
afterEach(() => {
  unmount();
});


describe('backup sizes', () => {
  it.each<[number, string]>([
    [0, '0 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [2048, '2.0 KB'],
    [3 * 1024 * 1024, '3.00 MB'],
  ])('%d bytes show as %s', (bytes, text) => {
    expect(backupSizeText(bytes)).toBe(text);
  });
});

const backup = (over: Partial<BackupInfo> = {}): BackupInfo => ({
  path: '/f/tarvilo/backups/b1', name: 'b1', timestamp: '2026-01-02 03:04:05', fileCount: 3, sizeBytes: 2048,
  folderCount: 1, includeSubfolders: false, error: null, ...over,
});

describe('BackupDialog', () => {
  function mount(answers: Record<string, unknown> = {}, flushLog: string[] = []) {
    const fake = installFakeBridge((cmd, args) => {
      const a = answers[cmd];
      if (typeof a === 'function') return (a as (x: unknown) => unknown)(args);
      return a ?? null;
    });
    let closed = 0;
    const before = async () => {
      flushLog.push('flush');
    };
    act(() => render(<BackupDialog folder="/f" beforeBackup={before} onClose={() => closed++} />, root));
    return { fake, closed: () => closed };
  }

  it('a folder without records shows 0 and cannot be backed up', async () => {
    mount({ preview_backup: { folderCount: 1, fileCount: 0 }, list_backups: [] });
    await settle();
    expect(root.textContent).toContain('対象: 1 フォルダ・編集データ 0 件');
    expect(root.textContent).toContain('バックアップなし');
    expect(buttonByText(root, '新規バックアップ作成')!.disabled).toBe(true);
  });

  it('turning subfolders on asks again for the counts with subfolders', async () => {
    const { fake } = mount({
      preview_backup: (a: { includeSubfolders: boolean }) => ({ folderCount: a.includeSubfolders ? 4 : 1, fileCount: 9 }),
      list_backups: [],
    });
    await settle();
    const box = root.querySelector('input[type=checkbox]') as HTMLInputElement;
    await act(async () => box.click());
    await settle();
    expect(root.textContent).toContain('対象: 4 フォルダ・編集データ 9 件');
    expect(fake.calls.filter((c) => c.cmd === 'preview_backup').map((c) => c.args.includeSubfolders)).toEqual([false, true]);
  });

  it('creates a backup after writing the pending edits, then lists it', async () => {
    const log: string[] = [];
    let listed: BackupInfo[] = [];
    const { fake } = mount(
      {
        preview_backup: { folderCount: 1, fileCount: 3 },
        list_backups: () => listed,
        create_backup: () => {
          log.push('create');
          listed = [backup()];
          return null;
        },
      },
      log,
    );
    await settle();
    await click(buttonByText(root, '新規バックアップ作成'));
    expect(log).toEqual(['flush', 'flush', 'create']);
    expect(fake.calls.find((c) => c.cmd === 'create_backup')!.args).toEqual({ folder: '/f', includeSubfolders: false });
    expect(root.textContent).toContain('1 フォルダ · 3 件 · 2.0 KB · 直下のみ');
  });

  it('a restore replaces the records, empties the held records and undo, and fetches the counts again', async () => {
    openListing(photos(2), loadAll(photos(2)));
    mainStore.applyBatchMeta({ [photos(2)[0]]: meta({ rating: 5 }) });
    const { fake } = mount({ preview_backup: { folderCount: 1, fileCount: 3 }, list_backups: [backup({ includeSubfolders: true })] });
    await settle();
    await click(buttonByText(root, '復元'));
    expect(root.textContent).toContain('2026-01-02 03:04:05 の状態に戻します。');
    expect(root.textContent).toContain('対象: サブフォルダを含む全体（保存時 1 フォルダ・3 件）。');
    await click(buttonByText(root, '復元する'));
    expect(fake.calls.find((c) => c.cmd === 'restore_backup')!.args).toEqual({ folder: '/f', backupPath: '/f/tarvilo/backups/b1' });
    expect(mainStore.peek().metaByPath).toEqual({});
    expect(mainStore.peek().undoStack).toEqual([]);
    expect(fake.calls.filter((c) => c.cmd === 'preview_backup')).toHaveLength(2);
    expect(buttonByText(root, '復元する')).toBeUndefined();
  });

  it('a refused restore shows the error and keeps the confirmation open', async () => {
    mount({
      preview_backup: { folderCount: 1, fileCount: 3 },
      list_backups: [backup()],
      restore_backup: () => {
        throw '更新準備中のため操作できません';
      },
    });
    await settle();
    await click(buttonByText(root, '復元'));
    await click(buttonByText(root, '復元する'));
    expect(root.querySelector('[role=alert]')!.textContent).toBe('更新準備中のため操作できません');
    expect(buttonByText(root, '復元する')).toBeDefined();
  });

  it('an unreadable backup cannot be restored but can be deleted, without a flush', async () => {
    const log: string[] = [];
    const { fake } = mount({ preview_backup: { folderCount: 1, fileCount: 3 }, list_backups: [backup({ error: 'broken manifest' })] }, log);
    await settle();
    expect(root.textContent).toContain('読み取り不可: broken manifest');
    expect(buttonByText(root, '復元')!.disabled).toBe(true);
    log.length = 0;
    await click(root.querySelector('button[aria-label="削除"]') as HTMLElement);
    expect(root.textContent).toContain('この操作は取り消せません。');
    await click(buttonByText(root, '削除'));
    expect(fake.calls.find((c) => c.cmd === 'delete_backup')!.args).toEqual({ backupPath: '/f/tarvilo/backups/b1' });
    expect(log).toEqual([]);
  });

  it('a failed flush stops the create', async () => {
    const fake = installFakeBridge((cmd) => (cmd === 'preview_backup' ? { folderCount: 1, fileCount: 2 } : cmd === 'list_backups' ? [] : null));
    let fail = false;
    const before = async () => {
      if (fail) throw 'disk full';
    };
    act(() => render(<BackupDialog folder="/f" beforeBackup={before} onClose={() => {}} />, root));
    await settle();
    fail = true;
    await click(buttonByText(root, '新規バックアップ作成'));
    expect(root.querySelector('[role=alert]')!.textContent).toBe('disk full');
    expect(fake.calls.some((c) => c.cmd === 'create_backup')).toBe(false);
  });
});

describe('MoveSelectedDialog', () => {
  const P = photos(3);
  function mount(answers: Record<string, unknown>, beforeTransfer = async () => {}) {
    const fake = installFakeBridge((cmd) => {
      const a = answers[cmd];
      if (typeof a === 'function') return (a as () => unknown)();
      return a ?? null;
    });
    let closed = 0;
    act(() => render(<MoveSelectedDialog onClose={() => closed++} beforeTransfer={beforeTransfer} />, root));
    return { fake, closed: () => closed };
  }

  it('moves only the checked photos still listed, once, after the flush', async () => {
    openListing(P, loadAll(P));
    mainStore.replaceCheckedRange([P[0], P[2], '/gone/x.jpg']);
    const log: string[] = [];
    let release: () => void = () => {};
    const { fake, closed } = mount(
      { pick_directory: '/dest', transfer_images: () => new Promise<null>((r) => (release = () => r(null))) },
      async () => void log.push('flush'),
    );
    expect(root.textContent).toContain('チェックで選択した 2 枚の画像を移動します。');
    expect(buttonByText(root, '確認へ')!.disabled).toBe(true);
    await click(buttonByText(root, '選択'));
    expect(root.textContent).toContain('/dest');
    await click(buttonByText(root, '確認へ'));
    expect(root.textContent).toContain('この操作はUndoで元に戻せません。');
    const go = buttonByText(root, '2 枚を移動')!;
    await act(async () => {
      go.click();
      go.click();
    });
    await settle();
    expect(buttonByText(root, '移動中…')).toBeDefined();
    release();
    await settle();
    const transfers = fake.calls.filter((c) => c.cmd === 'transfer_images');
    expect(transfers).toHaveLength(1);
    expect(transfers[0].args).toEqual({ paths: [P[0], P[2]], destination: '/dest', mode: 'move' });
    expect(log).toEqual(['flush']);
    expect(closed()).toBe(1);
  });

  it('a refused move shows the error and stays in the confirming step', async () => {
    openListing(P, loadAll(P));
    mainStore.replaceCheckedRange([P[1]]);
    const { closed } = mount({
      pick_directory: '/dest',
      transfer_images: () => {
        throw '更新準備中のため操作できません';
      },
    });
    await click(buttonByText(root, '選択'));
    await click(buttonByText(root, '確認へ'));
    await click(buttonByText(root, '1 枚を移動'));
    expect(root.querySelector('[role=alert]')!.textContent).toBe('更新準備中のため操作できません');
    expect(buttonByText(root, '戻る')).toBeDefined();
    expect(closed()).toBe(0);
  });

  it('a cancelled picker changes nothing, and Escape does not close', async () => {
    openListing(P, loadAll(P));
    mainStore.replaceCheckedRange([P[1]]);
    const { closed } = mount({ pick_directory: null });
    await click(buttonByText(root, '選択'));
    expect(root.textContent).toContain('未選択');
    const dialog = root.querySelector('[role=dialog]') as HTMLElement;
    await act(async () => void dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(closed()).toBe(0);
  });
});
