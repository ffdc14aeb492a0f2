import { beforeEach, describe, expect, it } from 'vitest';
import { paneLayout } from './paneLayout';
import { KEYS } from '../settings/storage';

const PANE_LAYOUT_KEY = KEYS.paneLayout;

describe('pane layout', () => {
  beforeEach(() => {
    localStorage.clear();
    paneLayout.reload();
  });

  it('appends missing sections and keeps the stored ones', () => {
    localStorage.setItem(PANE_LAYOUT_KEY, '{"rightOrder": ["exif", "develop"]}');
    paneLayout.reload();
    paneLayout.ensureItems('right', ['histogram', 'develop', 'transform', 'metadata', 'exif']);
    expect(paneLayout.value.rightOrder).toEqual(['exif', 'develop', 'histogram', 'transform', 'metadata']);
    expect(JSON.parse(localStorage.getItem(PANE_LAYOUT_KEY)!).rightOrder).toEqual(paneLayout.value.rightOrder);
  });

  it.each([
    ['left', 60, 'leftPaneSize', 120],
    ['left', 2000, 'leftPaneSize', 1200],
    ['right', 333, 'rightPaneSize', 333],
    ['bottom', 10, 'bottomPaneSize', 170],
    ['bottom', 5000, 'bottomPaneSize', 800],
  ] as const)('setPaneSize(%s, %s)', (which, size, field, want) => {
    paneLayout.setPaneSize(which, size);
    expect(paneLayout.value[field]).toBe(want);
  });

  it('a larger filmstrip raises the bottom pane and bounds its height', () => {
    paneLayout.setFilmstripThumbSize(180);
    expect(paneLayout.value.bottomPaneSize).toBe(230);
    paneLayout.setFilmstripThumbSize(200);
    paneLayout.setPaneSize('bottom', 100);
    expect(paneLayout.value.bottomPaneSize).toBe(250);
  });

  it.each([
    ['favorites', 'recents', 'after', ['folders', 'recents', 'favorites']],
    ['recents', 'favorites', 'before', ['recents', 'favorites', 'folders']],
    ['folders', 'folders', 'after', ['favorites', 'folders', 'recents']],
    ['nope', 'folders', 'after', ['favorites', 'folders', 'recents']],
  ] as const)('reorder %s %s %s', (dragged, target, pos, want) => {
    paneLayout.reorder('left', dragged, target, pos);
    expect(paneLayout.value.leftOrder).toEqual(want);
  });
});
