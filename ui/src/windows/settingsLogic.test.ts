import { describe, expect, it } from 'vitest';
import { cacheFolderIn, cacheSizeText, modelSizeMb, parseLimit, parseThreshold } from './settingsLogic';

describe('settings rules', () => {
  it.each([
    [0, '0 MB'],
    [1, '0.0 MB'],
    [1536 * 1024, '1.5 MB'],
    [1023.9 * 1024 * 1024, '1023.9 MB'],
    [1024 * 1024 * 1024, '1.00 GB'],
    [2.5 * 1024 ** 3, '2.50 GB'],
  ])('%i bytes read %s', (bytes, text) => expect(cacheSizeText(bytes)).toBe(text));

  it.each([
    ['-5', 0], ['200000', 200000], ['abc', 0], ['', 0], ['12.7', 12], ['0', 0],
  ])('limit %j is %i', (text, v) => expect(parseLimit(text)).toBe(v));

  it.each([
    ['', 50, 99, 50], ['0', 50, 99, 50], ['x', 0, 64, 0], ['120', 50, 99, 99], ['70', 50, 99, 70], ['-3', 0, 64, 0],
  ])('threshold %j within %i..%i is %i', (text, min, max, v) => expect(parseThreshold(text, min, max)).toBe(v));

  it('rounds the model size to whole MiB', () => expect(modelSizeMb(88_532_934)).toBe(84));

  it.each([
    ['/mnt/photos', '/mnt/photos/lenscradle-cache'],
    ['/mnt/photos/', '/mnt/photos/lenscradle-cache'],
  ])('the cache folder in %s', (folder, path) => expect(cacheFolderIn(folder)).toBe(path));
});
