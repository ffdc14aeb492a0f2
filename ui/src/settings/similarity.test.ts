import { describe, expect, it } from 'vitest';
import {
  convertThreshold, defaultThreshold, hashBitCount, normaliseHashSize, parseSimilaritySettings, similarityPresets,
  thresholdRange,
} from './similarity';

describe('similarity modes', () => {
  it.each([
    ['dHash', 8, 64, 14],
    ['doubleGradient', 8, 40, 9],
    ['doubleGradient', 16, 144, 32],
    ['aHash', 32, 1024, 224],
  ])('%s at %i has %i bits and default %i', (alg, size, bits, def) => {
    expect(hashBitCount(alg, size)).toBe(bits);
    expect(defaultThreshold(alg, size)).toBe(def);
    expect(thresholdRange(alg, size)).toEqual({ min: 0, max: bits });
  });

  it.each([
    [NaN, 8], [12, 16], [4, 8], [100, 32], [20, 24], ['x', 8],
  ])('hash size %s normalises to %i', (v, out) => expect(normaliseHashSize(v)).toBe(out));

  it.each([
    [14, 'dHash', 8, 'dHash', 16, 56],
    [14, 'dHash', 8, 'exifGps', 8, 100],
    [250, 'exifGps', 8, 'exifDateTime', 8, 5],
    [250, 'exifGps', 8, 'exifGps', 8, 250],
    [120, 'aiCosine', 8, 'aiCosine', 8, 99],
    [14, 'dHash', 8, 'aiCosine', 8, 96],
    [64, 'dHash', 8, 'doubleGradient', 8, 40],
  ])('threshold %i from %s/%i to %s/%i is %i', (t, a1, s1, a2, s2, out) =>
    expect(convertThreshold(t, { algorithm: a1, hashSize: s1 }, { algorithm: a2, hashSize: s2 })).toBe(out));

  it('reads legacy ids, rounds the size and clamps the threshold', () => {
    const s = parseSimilaritySettings(JSON.stringify({ standard: { algorithm: 'pHash', hashSize: 12, threshold: 500 } }));
    expect(s.standard).toEqual({ algorithm: 'doubleGradient', hashSize: 16, threshold: 144 });
    expect(s.precise).toEqual(similarityPresets().precise);
  });

  it.each([
    [2, 90, 96], [1, 95, 96], [3, 90, 90], [2, 91, 91],
  ])('version %i with precise cosine %i reads %i', (version, t, out) => {
    const s = parseSimilaritySettings(JSON.stringify({ version, precise: { algorithm: 'aiCosine', hashSize: 8, threshold: t } }));
    expect(s.precise.threshold).toBe(out);
  });

  it.each([null, '{not json', '[]', '"text"'])('%s reads as the presets', (text) =>
    expect(parseSimilaritySettings(text)).toEqual(similarityPresets()));

  it('ignores a stored exact mode and keeps unknown algorithms as hashes', () => {
    const s = parseSimilaritySettings(JSON.stringify({ version: 3, exact: { algorithm: 'dHash', threshold: 5 }, high: { algorithm: 'future', hashSize: 8, threshold: 70 } }));
    expect(s.exact).toEqual(similarityPresets().exact);
    expect(s.high).toEqual({ algorithm: 'future', hashSize: 8, threshold: 64 });
  });
});
