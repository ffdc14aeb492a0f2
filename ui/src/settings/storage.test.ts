import { beforeEach, describe, expect, it } from 'vitest';
import {
  KEYS, readBrowseSession, readCacheConfig, readLanguageMode, readPaneLayout, readStoredCacheConfig, readUpdateSettings,
  readAutoAdvance, readFavorites, readUpdateMemory,
} from './storage';

beforeEach(() => localStorage.clear());
const put = (key: string, v: string) => localStorage.setItem(key, v);

describe('tolerant reads', () => {
  it.each<[string, string | null, Partial<ReturnType<typeof readBrowseSession>>]>([
    ['nothing stored', null, { currentDir: null, sortKey: 'takenAt', sortDirection: 'asc', includeSubfolders: false }],
    ['sortKey "size"', '{"sortKey":"size"}', { sortKey: 'takenAt' }],
    ['includeSubfolders as a text', '{"includeSubfolders":"true"}', { includeSubfolders: false }],
    ['an empty folder text', '{"currentDir":"","currentPath":5}', { currentDir: null, currentPath: null }],
    ['not an object', '[1,2]', { sortKey: 'takenAt' }],
    ['not JSON', '{oops', { sortKey: 'takenAt' }],
    ['a whole session', '{"currentDir":"/p","currentPath":"/p/a.jpg","includeSubfolders":true,"sortKey":"fileName","sortDirection":"desc"}',
      { currentDir: '/p', currentPath: '/p/a.jpg', includeSubfolders: true, sortKey: 'fileName', sortDirection: 'desc' }],
  ])('browse session: %s', (_, stored, expected) => {
    if (stored !== null) put(KEYS.browseSession, stored);
    expect(readBrowseSession()).toMatchObject(expected);
  });

  it.each([['EN', 'system'], ['fr', 'system'], ['en', 'en'], ['ja', 'ja'], ['system', 'system']])(
    'language mode %s reads as %s', (stored, expected) => {
      put(KEYS.languageMode, stored);
      expect(readLanguageMode()).toBe(expected);
    });

  it.each<[string, { notifications: boolean; autoUpdate: boolean }]>([
    ['{"notifications":null}', { notifications: true, autoUpdate: false }],
    ['{"notifications":false,"autoUpdate":"yes"}', { notifications: false, autoUpdate: false }],
    ['{"autoUpdate":true}', { notifications: true, autoUpdate: true }],
    ['garbage', { notifications: true, autoUpdate: false }],
  ])('update settings %s', (stored, expected) => {
    put(KEYS.updateSettings, stored);
    expect(readUpdateSettings()).toEqual(expected);
  });

  it('a pane layout without bottomPaneSize reads with 184 and merges the sizes', () => {
    put(KEYS.paneLayout, '{"leftPaneSize":300,"rightSizes":{"exif":90}}');
    expect(readPaneLayout()).toMatchObject({ bottomPaneSize: 184, leftPaneSize: 300, rightSizes: { exif: 90 } });
  });

  it('cache limits: none stored, unreadable, stored', () => {
    expect(readStoredCacheConfig()).toBeNull();
    put(KEYS.cacheConfig, '{"maxSizeMb":-1}');
    expect(readCacheConfig()).toEqual({ maxSizeMb: 2048, maxAgeDays: 30 });
    put(KEYS.cacheConfig, '{"maxSizeMb":0,"maxAgeDays":7}');
    expect(readStoredCacheConfig()).toEqual({ maxSizeMb: 0, maxAgeDays: 7 });
  });

  it('switches, lists and the update memory', () => {
    put(KEYS.autoAdvance, 'TRUE');
    expect(readAutoAdvance()).toBe(false);
    put(KEYS.favorites, '["/a", 3, "/b"]');
    expect(readFavorites()).toEqual(['/a', '/b']);
    put(KEYS.updates, '"x"');
    expect(readUpdateMemory()).toEqual({});
  });
});
