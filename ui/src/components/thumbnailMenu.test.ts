import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { mainStore } from '../stores/mainStore';
import { defaultPhotoMeta } from '../stores/photoMeta';
import { openThumbnailContextMenu, patchOfMenuId, thumbnailMenuEntries } from './thumbnailMenu';

const paths = ['/p/a.jpg', '/p/b.jpg', '/p/c.jpg', '/p/d.jpg'];

describe('thumbnail menu', () => {
  beforeEach(() => {
    mainStore.reset();
    mainStore.setLanguageMode('ja');
    mainStore.setBrowse({ dir: '/p', parent: '/', subdirs: [], paths, fingerprint: 'f' });
    mainStore.hydrateMetaBatch(Object.fromEntries(paths.map((p) => [p, { ...defaultPhotoMeta(), rating: p === '/p/d.jpg' ? 1 : 3 }])));
  });
  afterEach(() => {
    delete window.__TARVILO__;
  });

  it('starts with the disabled target line for three checked photos and marks only shared values', () => {
    for (const p of paths.slice(0, 3)) mainStore.toggleChecked(p);
    const { entries, targets } = thumbnailMenuEntries('/p/b.jpg');
    expect(targets).toEqual(paths.slice(0, 3));
    expect(entries[0]).toEqual({ id: 'target', label: '3枚に適用', enabled: false });
    expect(entries[1]).toEqual({ separator: true });
    const rating = entries.find((e) => e.label === 'レート')!;
    expect(rating.items!.map((i) => i.label)).toEqual(['なし', '★', '★★', '✓ ★★★', '★★★★', '★★★★★']);
    expect(entries.at(-1)).toEqual({ id: 'reveal', label: 'エクスプローラーで表示' });
  });

  it('a photo outside the checked set is its own only target', () => {
    for (const p of paths.slice(0, 3)) mainStore.toggleChecked(p);
    const { entries, targets } = thumbnailMenuEntries('/p/d.jpg');
    expect(targets).toEqual(['/p/d.jpg']);
    expect(entries[0].id).toBe('status:picked');
  });

  it.each([
    ['status:picked', { selectionStatus: 'picked' }],
    ['status:none', { selectionStatus: 'none' }],
    ['rating:0', { rating: 0 }],
    ['rating:5', { rating: 5 }],
    ['label:none', { label: null }],
    ['label:purple', { label: 'purple' }],
    ['label:pink', null],
    ['rating:9', null],
    ['reveal', null],
  ])('%s -> %j', (id, patch) => expect(patchOfMenuId(id)).toEqual(patch));

  it('applies the chosen item to every target as one undo step', async () => {
    installFakeBridge((cmd) => (cmd === 'plugin:menu|popup' ? 'status:picked' : null));
    for (const p of paths.slice(0, 3)) mainStore.toggleChecked(p);
    await openThumbnailContextMenu('/p/a.jpg');
    const s = mainStore.peek();
    expect(paths.map((p) => s.metaByPath[p].selectionStatus)).toEqual(['picked', 'picked', 'picked', 'none']);
    expect(s.undoStack).toHaveLength(1);
  });
});
