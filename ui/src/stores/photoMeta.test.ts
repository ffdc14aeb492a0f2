import { describe, expect, it } from 'vitest';
import type { Sidecar } from '../api/types';
import {
  defaultPhotoMeta, developDefaults, developPreviewFilter, isDefaultMeta, isGenericRaw, isNikonRaw, isRawPath,
  normalizeSidecar, toSidecar,
} from './photoMeta';

describe('normalizeSidecar', () => {
  it.each<[string, unknown, Partial<ReturnType<typeof defaultPhotoMeta>>]>([
    ['null gives the defaults', null, defaultPhotoMeta()],
    ['rating 7 becomes 5', { version: 2, rating: 7, label: null }, { rating: 5 }],
    ['a negative rating becomes 0', { version: 2, rating: -2, label: null }, { rating: 0 }],
    ['an unknown status becomes none', { version: 2, rating: 0, label: 'red', selectionStatus: 'maybe' }, { selectionStatus: 'none', label: 'red' }],
    ['picked stays', { version: 2, rating: 0, label: null, selectionStatus: 'picked' }, { selectionStatus: 'picked' }],
  ])('%s', (_, input, expected) => {
    expect(normalizeSidecar(input as Sidecar)).toMatchObject(expected);
  });

  it('fills missing transform keys and keeps stored Nikon settings', () => {
    const nikon = { exposure: 1, whiteBalance: 2, pictureControl: 1, noiseReduction: 1, activeDLighting: 1 };
    const m = normalizeSidecar({ version: 2, rating: 1, label: null, develop: { ...developDefaults(), nikon }, transform: { rotation: 3 } as never });
    expect(m.transform).toEqual({ rotation: 3, orientationRotation: 0, crop: null, fillRotation: true });
    expect(m.develop.nikon).toEqual(nikon);
    expect(toSidecar(m).version).toBe(2);
    expect('version' in m).toBe(false);
  });
});

describe('isDefaultMeta', () => {
  const d = defaultPhotoMeta;
  it.each<[string, ReturnType<typeof d>, boolean]>([
    ['the defaults', d(), true],
    ['only fillRotation false', { ...d(), transform: { ...d().transform, fillRotation: false } }, true],
    ['Nikon settings at their defaults', { ...d(), develop: { ...d().develop, nikon: { exposure: 0, whiteBalance: 1, pictureControl: 1, noiseReduction: 1, activeDLighting: 1 } } }, true],
    ['a Nikon exposure', { ...d(), develop: { ...d().develop, nikon: { exposure: 0.3, whiteBalance: 1, pictureControl: 1, noiseReduction: 1, activeDLighting: 1 } } }, false],
    ['rating 1', { ...d(), rating: 1 }, false],
    ['a crop', { ...d(), transform: { ...d().transform, crop: { x: 0, y: 0, width: 1, height: 1 } } }, false],
    ['tone vivid', { ...d(), develop: { ...d().develop, toneProfile: 'vivid' } }, false],
  ])('%s -> %s', (_, m, expected) => expect(isDefaultMeta(m)).toBe(expected));
});

describe('photo kinds and the preview filter', () => {
  it.each([
    ['/a/b.NEF', true, true], ['/a/b.nrw', true, true], ['/a/b.cr3', true, false], ['/a/b.jpg', false, false],
    ['/a.b/noext', false, false], ['/a/b.3FR', true, false],
  ])('%s raw %s nikon %s', (p, raw, nikon) => {
    expect(isRawPath(p)).toBe(raw);
    expect(isNikonRaw(p)).toBe(nikon);
    expect(isGenericRaw(p)).toBe(raw && !nikon);
  });

  it.each([
    [developDefaults(), 'none'],
    [{ ...developDefaults(), exposure: 1, contrast: 10, saturation: -50 }, 'brightness(2.000) contrast(1.100) saturate(0.500)'],
    [{ ...developDefaults(), toneProfile: 'vivid' }, 'brightness(1.020) contrast(1.080) saturate(1.140)'],
    [{ ...developDefaults(), toneProfile: 'unknown' }, 'none'],
    [{ ...developDefaults(), exposure: 0.0001 }, 'none'],
    [{ ...developDefaults(), saturation: 1 }, 'brightness(1.000) contrast(1.000) saturate(1.010)'],
  ])('developPreviewFilter %#', (d, expected) => expect(developPreviewFilter(d)).toBe(expected));
});
