// Only the main window writes records: the contact sheet's bar and dialogs
// hand flushes, the settling of an overwrite and the backup dialog over to it,
// and sorting there lists the folder once, in the main window.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setUpdateLock } from '../services/updateLock';
import { flushRecords } from '../services/recordWriteBack';
import { mainStore } from '../stores/mainStore';
import { developDefaults, toSidecar, transformDefaults } from '../stores/photoMeta';
import { flushPromises, loadAll, meta, openListing, photos, resetPage } from '../test/factories';
import { installFakeBridge } from '../test/fakeBridge';
import { TopBar } from '../topbar/TopBar';
import { ContactSheetWindow } from '../windows/ContactSheetWindow';
import { FLUSH_LIMIT_MS } from './messages';
import { TestChannel } from './testChannel';
import { openBackupDialog } from '../dialogs';
import { windowSync } from './windowSync';

const P = photos(4);
const CROP = { x: 0.1, y: 0.2, width: 0.5, height: 0.4 };
let stops: (() => void)[] = [];
const start = (kind: 'main' | 'contact-sheet') => {
  const ch = new TestChannel();
  stops.push(windowSync(kind, ch, { openBackupDialog }));
  return ch;
};
const browseMessage = {
  type: 'SET_BROWSE', dir: '/f', parentDir: '/', subdirs: [], paths: P, sortKey: 'fileName', sortDirection: 'asc',
  includeSubfolders: false, fingerprint: 'fp1', currentIndex: 1, checkedPaths: [P[1], P[3]], groups: [],
};
// A contact sheet that follows a main window showing P, with every record held.
const sheet = () => {
  const ch = start('contact-sheet');
  ch.deliver(browseMessage);
  mainStore.hydrateMetaBatch(loadAll(P));
  ch.take();
  return ch;
};
const requestOf = (ch: TestChannel) => ch.posted.find((m) => m.type === 'REQUEST_FLUSH') as { id: string; paths: string[] | null };
const commands = (fake: ReturnType<typeof installFakeBridge>) => fake.calls.map((c) => c.cmd);

beforeEach(() => {
  resetPage();
});
afterEach(() => {
  for (const s of stops) s();
  stops = [];
  vi.useRealTimers();
  for (const b of document.querySelectorAll<HTMLElement>('[role="dialog"] button[aria-label="閉じる"]')) act(() => b.click());
});

describe('a flush in the contact sheet', () => {
  it('is asked of the main window after the changes it sent, and writes nothing here', async () => {
    const fake = installFakeBridge();
    const ch = sheet();
    mainStore.applyBatchMeta({ [P[0]]: meta({ rating: 4 }) });
    const done = flushRecords([P[0]]);
    expect(ch.types()).toEqual(['SET_META_PATCH', 'REQUEST_FLUSH']);
    expect(requestOf(ch).paths).toEqual([P[0]]);
    // Another window's answer is not this one's.
    ch.deliver({ type: 'FLUSH_DONE', id: 'elsewhere', error: null });
    let settled = false;
    void done.then(() => (settled = true));
    await flushPromises();
    expect(settled).toBe(false);
    ch.deliver({ type: 'FLUSH_DONE', id: requestOf(ch).id, error: null });
    await done;
    expect(commands(fake)).not.toContain('save_sidecar');
  });

  it.each<[string, (ch: TestChannel, id: string) => Promise<void>, string]>([
    ['the main window could not write', async (ch, id) => ch.deliver({ type: 'FLUSH_DONE', id, error: 'ディスクがいっぱいです' }), 'ディスクがいっぱいです'],
    ['the main window does not answer', async () => void (await vi.advanceTimersByTimeAsync(FLUSH_LIMIT_MS)), 'メインウインドウで編集内容を保存できませんでした'],
    ['the window closes meanwhile', async () => { for (const s of stops) s(); stops = []; }, 'メインウインドウで編集内容を保存できませんでした'],
    ['the main window does not answer, in English', async () => {
      mainStore.setLanguageMode('en');
      await vi.advanceTimersByTimeAsync(FLUSH_LIMIT_MS);
    }, 'The main window could not save the edits'],
  ])('fails when %s', async (_, meanwhile, error) => {
    mainStore.setLanguageMode('ja');
    vi.useFakeTimers();
    installFakeBridge();
    const ch = sheet();
    const result = flushRecords().then(() => 'ok', (e) => e);
    await meanwhile(ch, requestOf(ch).id);
    expect(await result).toBe(error);
  });
});

describe('the main window', () => {
  it('answers a flush once a change received for a record it had not read is laid on that record and written', async () => {
    let readRecord: (v: unknown) => void = () => {};
    const disk = { ...toSidecar(meta({ rating: 1 })), transform: { ...transformDefaults(), crop: CROP } };
    const fake = installFakeBridge((cmd) => (cmd === 'load_sidecar' ? new Promise((r) => (readRecord = r)) : null));
    const ch = start('main');
    openListing(P);
    ch.take();
    ch.deliver({ type: 'SET_META_PATCH', path: P[2], rating: 5, label: 'red', selectionStatus: 'picked' });
    ch.deliver({ type: 'REQUEST_FLUSH', id: 'r1', paths: null });
    await flushPromises();
    expect(ch.types()).not.toContain('FLUSH_DONE');
    readRecord(disk);
    await flushPromises(20);
    const saved = fake.calls.filter((c) => c.cmd === 'save_sidecar');
    expect(saved.map((c) => c.args.imagePath)).toEqual([P[2]]);
    expect(saved[0].args.data).toMatchObject({ rating: 5, label: 'red', transform: { crop: CROP } });
    expect(ch.posted.filter((m) => m.type === 'FLUSH_DONE')).toEqual([{ type: 'FLUSH_DONE', id: 'r1', error: null }]);
  });

  it('passes its write failure back', async () => {
    installFakeBridge((cmd) => {
      if (cmd === 'save_sidecar') throw '書き込めません';
      return null;
    });
    const ch = start('main');
    openListing(P, loadAll(P));
    mainStore.applyBatchMeta({ [P[0]]: meta({ rating: 2 }) });
    ch.deliver({ type: 'REQUEST_FLUSH', id: 'r2', paths: [P[0]] });
    await flushPromises(20);
    expect(ch.posted.filter((m) => m.type === 'FLUSH_DONE')).toEqual([{ type: 'FLUSH_DONE', id: 'r2', error: '書き込めません' }]);
  });

  it.each([
    ['settles it as its own overwrite: no edits, no undo step back to them, written', true],
    ['without the settling, an undo there would bring the development back', false],
  ])('a photo overwritten in the contact sheet: %s', async (_, settle) => {
    const fake = installFakeBridge();
    const bright = { ...developDefaults(), exposure: 1 };
    const ch = start('main');
    openListing(P, { ...loadAll(P), [P[0]]: meta({ rating: 3, develop: bright }) });
    // What the sheet posts after its overwrite: its reset edits, then the request.
    ch.deliver({ type: 'SET_EDIT_PATCH', path: P[0], develop: developDefaults(), transform: transformDefaults() });
    if (settle) ch.deliver({ type: 'SETTLE_OVERWRITTEN', path: P[0] });
    await flushPromises(20);
    expect(mainStore.peek().metaByPath[P[0]]).toEqual(meta({ rating: 3 }));
    const steps = mainStore.peek().undoStack.filter((step) => step.some((e) => e.path === P[0]));
    expect(steps.length).toBe(settle ? 0 : 1);
    await flushRecords();
    expect(fake.calls.filter((c) => c.cmd === 'save_sidecar').map((c) => c.args.data)).toEqual([toSidecar(meta({ rating: 3 }))]);
  });

  it.each([['main', 1], ['contact-sheet', 0]] as const)('the backup dialog asked for in the %s window: %i dialog opens', async (kind, n) => {
    installFakeBridge((cmd) => (cmd === 'list_backups' ? [] : null));
    const ch = start(kind);
    openListing(P, loadAll(P));
    act(() => ch.deliver({ type: 'OPEN_BACKUP_DIALOG' }));
    await act(async () => flushPromises());
    expect(document.querySelectorAll('[role="dialog"]').length).toBe(n);
  });

  it('opens no backup dialog while an update is being prepared', async () => {
    installFakeBridge((cmd) => (cmd === 'list_backups' ? [] : null));
    const ch = start('main');
    openListing(P, loadAll(P));
    setUpdateLock(true);
    act(() => ch.deliver({ type: 'OPEN_BACKUP_DIALOG' }));
    await act(async () => flushPromises());
    setUpdateLock(false);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });
});

describe("the contact sheet's top bar", () => {
  let root: HTMLElement;
  beforeEach(() => {
    localStorage.setItem('lens-cradle:language-mode', 'ja');
    root = document.createElement('div');
    document.body.appendChild(root);
  });
  afterEach(() => {
    act(() => render(null, root));
    root.remove();
  });
  const answers = (cmd: string) => {
    if (cmd === 'read_exif_index' || cmd === 'load_sidecars') return {};
    if (cmd === 'pick_directory') return '/dest';
    if (cmd === 'browse_directory') return { dir: '/f', parent: '/', subdirs: [], paths: P, fingerprint: 'fp1' };
    return null;
  };
  const button = (text: string) =>
    [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === text || b.title === text)!;
  const click = async (text: string) => {
    await act(async () => {
      button(text).click();
      await flushPromises();
    });
  };

  it.each([['the main window', false, 1], ['the contact sheet', true, 0]] as const)(
    'a sort chosen in %s (its bar in the sheet: %s) lists the folder there %i times',
    async (_, inSheet, listings) => {
      const fake = installFakeBridge(answers);
      const ch = inSheet ? sheet() : start('main');
      if (!inSheet) openListing(P, loadAll(P));
      act(() => render(<TopBar inContactSheet={inSheet} />, root));
      const select = root.querySelector<HTMLSelectElement>('select[aria-label="並び替え"], .p-top-bar__sort select')!;
      await act(async () => {
        select.value = 'takenAt';
        select.dispatchEvent(new Event('change', { bubbles: true }));
        await flushPromises();
      });
      expect(mainStore.peek().sortKey).toBe('takenAt');
      expect(commands(fake).filter((c) => c === 'browse_directory').length).toBe(listings);
      if (inSheet) expect(ch.posted.filter((m) => m.type === 'SET_SORT')).toEqual([{ type: 'SET_SORT', sortKey: 'takenAt', sortDirection: 'asc' }]);
    },
  );

  it('moves the checked photos only after the main window has written their records', async () => {
    const fake = installFakeBridge(answers);
    const ch = sheet();
    act(() => render(<ContactSheetWindow />, root));
    act(() => mainStore.applyBatchMeta({ [P[1]]: meta({ rating: 5 }) }));
    await click('選択画像を移動…');
    await click('選択');
    await click('確認へ');
    await click('2 枚を移動');
    expect(ch.types()).toContain('REQUEST_FLUSH');
    expect(commands(fake)).not.toContain('transfer_images');
    await act(async () => {
      ch.deliver({ type: 'FLUSH_DONE', id: requestOf(ch).id, error: null });
      await flushPromises();
    });
    expect(fake.calls.find((c) => c.cmd === 'transfer_images')?.args).toEqual({ paths: [P[1], P[3]], destination: '/dest', mode: 'move' });
    expect(commands(fake)).not.toContain('save_sidecar');
  });

  it('asks the main window for the backup dialog instead of opening its own', async () => {
    const fake = installFakeBridge(answers);
    const ch = sheet();
    act(() => render(<ContactSheetWindow />, root));
    await click('その他の操作');
    await click('バックアップ / 復元…');
    expect(ch.posted.filter((m) => m.type === 'OPEN_BACKUP_DIALOG')).toEqual([{ type: 'OPEN_BACKUP_DIALOG' }]);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(commands(fake)).not.toContain('list_backups');
  });

  it('after an overwrite in place, hands the settling of the photo to the main window', async () => {
    installFakeBridge(answers);
    const ch = sheet();
    act(() => mainStore.replaceLoadedMeta({ [P[1]]: meta({ develop: { ...developDefaults(), exposure: 1 } }) }));
    act(() => render(<ContactSheetWindow />, root));
    ch.take();
    await click('その他の操作');
    await click('上書き保存…元画像を変更');
    await click('上書き保存');
    await act(async () => flushPromises(10));
    expect(ch.types().slice(-2)).toEqual(['SET_EDIT_PATCH', 'SETTLE_OVERWRITTEN']);
    expect(ch.posted.at(-1)).toEqual({ type: 'SETTLE_OVERWRITTEN', path: P[1] });
  });
});
