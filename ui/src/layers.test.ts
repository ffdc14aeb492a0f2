// The front-end's folders form layers, and every import points down (or
// stays in its own folder): api < geometry, settings < stores < i18n <
// services < keymap, sync < update < components < dialogs < topbar <
// panels < views, windows < entry. Tests may reach anywhere.
import { describe, expect, it } from 'vitest';

// Every source file of the front-end, by its path from here ("./api/…").
const FILES = import.meta.glob(['./**/*.ts', './**/*.tsx', '!./**/*.test.ts', '!./**/*.test.tsx', '!./test/**'], {
  query: '?raw', import: 'default', eager: true,
}) as Record<string, string>;
const RANK: Record<string, number> = {
  api: 0, geometry: 1, settings: 1, stores: 2, i18n: 3, services: 4, keymap: 5, sync: 5, update: 6,
  components: 7, dialogs: 8, topbar: 9, panels: 10, views: 11, windows: 11, entry: 12,
};

// The folder an import of `specifier` from `file` lands in ("./a/b.ts", "../c/d").
function folderOf(file: string, specifier: string): string {
  const parts = file.split('/').slice(1, -1);
  for (const step of specifier.split('/')) {
    if (step === '..') parts.pop();
    else if (step !== '.') parts.push(step);
  }
  return parts[0] ?? '';
}

describe('layers', () => {
  it('every folder of sources is placed in the order', () => {
    expect(Object.keys(FILES)).toContain('./entry/mount.tsx');
    const folders = new Set(Object.keys(FILES).map((f) => f.split('/')).filter((p) => p.length > 2).map((p) => p[1]));
    expect([...folders].filter((f) => !(f in RANK))).toEqual([]);
  });

  it('no import runs up from one folder to another', () => {
    const upward: string[] = [];
    for (const [file, text] of Object.entries(FILES)) {
      const from = file.split('/')[1];
      if (!(from in RANK)) continue;
      for (const [, specifier] of text.matchAll(/(?:from|import)\s+['"](\.{1,2}\/[^'"]+)['"]/g)) {
        const to = folderOf(file, specifier);
        if (to !== from && to in RANK && RANK[to] >= RANK[from]) upward.push(`${file} -> ${specifier}`);
      }
    }
    expect(upward).toEqual([]);
  });

  it('the check sees an import that runs up', () => {
    expect(folderOf('./sync/windowSync.ts', '../entry/updateLock')).toBe('entry');
    expect(folderOf('./windows/settings/CacheTab.tsx', '../../api')).toBe('api');
  });
});
