import { describe, expect, it } from 'vitest';
import { folderName, isInside, parentOf, rebase, updatedFolderList } from './folderPaths';

describe('folder path rules', () => {
  it.each([
    ['/a/b', '/a', true], ['/a', '/a', true], ['/ab', '/a', false], ['/a/b', '/a/', true], ['/x\\y/z', '/x\\y', true],
    ['/a\\b', '/a', false], ['C:\\Photos\\x', 'c:\\photos', true],
  ])('isInside(%s, %s) = %s', (p, b, want) => expect(isInside(p, b)).toBe(want));

  it.each([
    ['/', null], ['/a', '/'], ['/a/b', '/a'], ['a', null], ['C:\\', null], ['C:\\x', 'C:\\'], ['/a/b\\c', '/a'],
  ])('parentOf(%s) = %s', (p, want) => expect(parentOf(p)).toBe(want));

  it.each([
    ['/a/b/c', '/a/b', '/a/z', '/a/z/c'], ['/a/bc', '/a/b', '/a/z', '/a/bc'], ['/a/b', '/a/b', '/q', '/q'],
  ])('rebase(%s, %s, %s) = %s', (p, o, n, want) => expect(rebase(p, o, n)).toBe(want));

  it.each([['/a/b', 'b'], ['/', '/'], ['name', 'name'], ['/a/b\\c', 'b\\c']])('folderName(%s) = %s', (p, want) =>
    expect(folderName(p)).toBe(want),
  );

  it('renaming a parent rewrites entries; the Trash drops them', () => {
    expect(updatedFolderList(['/p/a/x', '/p/b', '/p/a'], '/p/a', '/p/c')).toEqual(['/p/c/x', '/p/b', '/p/c']);
    expect(updatedFolderList(['/p/a/x', '/p/b', '/p/a'], '/p/a', null)).toEqual(['/p/b']);
    expect(updatedFolderList(['/p/a', '/p/b'], '/p/a', '/p/b')).toEqual(['/p/b']);
  });
});
