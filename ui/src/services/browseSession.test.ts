import { beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { mainStore } from '../stores/mainStore';
import { progressStore } from '../stores/progressStore';
import { KEYS, readBrowseSession } from '../settings/storage';
import { restoreBrowseSession, startBrowseSessionSaver } from './browseSession';

const listing = (dir: string, images: string[]) => ({ dir, parent: '/', subdirs: [], images, fingerprint: 'f' });

beforeEach(() => {
  localStorage.clear();
  mainStore.reset();
  progressStore.reset();
});

describe('browse session', () => {
  it.each<[string, string | null, number]>([
    ['the stored photo becomes current', '/A/2.jpg', 1],
    ['a photo that has gone leaves the first one current', '/A/9.jpg', 0],
  ])('%s', async (_, currentPath, index) => {
    localStorage.setItem(KEYS.browseSession, JSON.stringify({ currentDir: '/A', currentPath, sortKey: 'fileName', sortDirection: 'desc' }));
    mainStore.reset();
    const fake = installFakeBridge((cmd) =>
      cmd === 'browse_directory' ? listing('/A', ['/A/1.jpg', '/A/2.jpg']) : cmd === 'load_similar_groups' ? [] : null,
    );
    // The saver starts right after the restore, as the main view does: it must
    // not write the empty state over the session before it has been read.
    const restoring = restoreBrowseSession();
    const stop = startBrowseSessionSaver();
    await restoring;
    expect(fake.calls[0].args).toMatchObject({ path: '/A', sortKey: 'fileName', sortDirection: 'desc' });
    expect(mainStore.peek().currentIndex).toBe(index);
    expect(readBrowseSession()).toMatchObject({ currentDir: '/A', currentPath: `/A/${index + 1}.jpg`, sortKey: 'fileName' });
    mainStore.setCurrentIndex(0);
    expect(readBrowseSession().currentPath).toBe('/A/1.jpg');
    stop();
  });

  it('a stored folder that cannot be opened at start stays stored, also after other changes of the store', async () => {
    const stored = { currentDir: '/card/DCIM', currentPath: '/card/DCIM/2.jpg', includeSubfolders: true, sortKey: 'modifiedAt', sortDirection: 'desc' };
    localStorage.setItem(KEYS.browseSession, JSON.stringify(stored));
    mainStore.reset();
    installFakeBridge((cmd) => {
      if (cmd === 'browse_directory') throw 'not a directory: /card/DCIM';
      return null;
    });
    const restoring = restoreBrowseSession();
    const stop = startBrowseSessionSaver();
    await restoring;
    expect(mainStore.peek().currentDir).toBeNull();
    mainStore.setLanguageMode('en');
    mainStore.togglePane('left');
    expect(readBrowseSession()).toEqual(stored);
    // A sort chosen meanwhile is kept with the folder.
    mainStore.setSort('fileName', 'asc');
    expect(readBrowseSession()).toEqual({ ...stored, sortKey: 'fileName', sortDirection: 'asc' });
    stop();
  });

  it("is written when the store's fields change, and only then", async () => {
    const stop = startBrowseSessionSaver();
    expect(localStorage.getItem(KEYS.browseSession)).toBeNull();
    mainStore.setLanguageMode('en');
    mainStore.togglePane('right');
    expect(localStorage.getItem(KEYS.browseSession)).toBeNull();
    mainStore.setSort('fileName', 'desc');
    expect(readBrowseSession()).toMatchObject({ currentDir: null, sortKey: 'fileName', sortDirection: 'desc' });
    stop();
  });
});
