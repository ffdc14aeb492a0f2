import { describe, expect, it } from 'vitest';
import { assetUrl } from './asset';

describe('assetUrl', () => {
  it.each([
    ['/photos/a.jpg', 'asset://localhost/photos/a.jpg'],
    ['/photos/with space.jpg', 'asset://localhost/photos/with%20space.jpg'],
    ['/photos/hash#1.jpg', 'asset://localhost/photos/hash%231.jpg'],
    ['/photos/what?.jpg', 'asset://localhost/photos/what%3F.jpg'],
    ['/photos/100%.jpg', 'asset://localhost/photos/100%25.jpg'],
    ['/写真/ü.jpg', 'asset://localhost/%E5%86%99%E7%9C%9F/%C3%BC.jpg'],
  ])('%s', (path, url) => {
    expect(assetUrl(path)).toBe(url);
  });

  it('decodes back to the same path', () => {
    const path = '/Volumes/card #2/DCIM/東京?.NEF';
    const url = assetUrl(path);
    expect(decodeURIComponent(url.slice('asset://localhost'.length))).toBe(path);
  });
});
