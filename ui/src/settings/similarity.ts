// The four similarity modes: their factory values, each algorithm's valid
// threshold range, how a threshold follows a change of algorithm or hash
// size, and the stored form with its older versions.
import { KEYS, readText, writeText } from './storage';

export type SimilarityAlgorithm =
  | 'dHash' | 'aHash' | 'doubleGradient' | 'vertGradient' | 'aiCosine' | 'dinoV2SmallCosine'
  | 'exifDateTime' | 'exifGps' | 'exact';

export interface SimilarityModeSettings {
  // Kept as text: an unknown stored id rides along and is treated as a hash.
  algorithm: string;
  hashSize: number;
  threshold: number;
}

export type SimilarityMode = 'standard' | 'precise' | 'high' | 'exact';
export const similarityModes: readonly SimilarityMode[] = ['standard', 'precise', 'high', 'exact'];
export type SimilaritySettings = Record<SimilarityMode, SimilarityModeSettings>;

export const similarityPresets = (): SimilaritySettings => ({
  standard: { algorithm: 'dHash', hashSize: 8, threshold: 14 },
  precise: { algorithm: 'aiCosine', hashSize: 8, threshold: 96 },
  high: { algorithm: 'dinoV2SmallCosine', hashSize: 8, threshold: 96 },
  exact: { algorithm: 'exact', hashSize: 8, threshold: 0 },
});

export const isCosineAlgorithm = (a: string): boolean => a === 'aiCosine' || a === 'dinoV2SmallCosine';
export const isHashAlgorithm = (a: string): boolean =>
  a === 'dHash' || a === 'aHash' || a === 'doubleGradient' || a === 'vertGradient';
export const modelForAlgorithm = (a: string): 'dinov2Small' | null => (a === 'dinoV2SmallCosine' ? 'dinov2Small' : null);

// Halves go up, also below zero.
const roundHalfUp = (v: number): number => Math.floor(v + 0.5);

export function clamp(value: unknown, min: number, max: number): number {
  const v = typeof value === 'number' && Number.isFinite(value) ? value : min;
  return Math.min(max, Math.max(min, v));
}

export function normaliseHashSize(value: unknown): number {
  const v = typeof value === 'number' && Number.isFinite(value) ? value : 8;
  return clamp(roundHalfUp(v / 8) * 8, 8, 32);
}

// The largest possible Hamming distance of the hash.
export function hashBitCount(algorithm: string, hashSize: number): number {
  if (algorithm === 'doubleGradient') {
    const n = Math.floor(hashSize / 2);
    return 2 * n * (n + 1);
  }
  return hashSize * hashSize;
}

export function thresholdRange(algorithm: string, hashSize: number): { min: number; max: number } {
  if (isCosineAlgorithm(algorithm)) return { min: 50, max: 99 };
  if (algorithm === 'exifDateTime') return { min: 1, max: 1440 };
  if (algorithm === 'exifGps') return { min: 1, max: 50000 };
  if (algorithm === 'exact') return { min: 0, max: 0 };
  return { min: 0, max: hashBitCount(algorithm, hashSize) };
}

export function defaultThreshold(algorithm: string, hashSize: number): number {
  if (isCosineAlgorithm(algorithm)) return 96;
  if (algorithm === 'exifDateTime') return 5;
  if (algorithm === 'exifGps') return 100;
  if (algorithm === 'exact') return 0;
  return roundHalfUp((hashBitCount(algorithm, hashSize) * 14) / 64);
}

interface Choice {
  algorithm: string;
  hashSize: number;
}

export function convertThreshold(t: number, from: Choice, to: Choice): number {
  const { min, max } = thresholdRange(to.algorithm, to.hashSize);
  if (isHashAlgorithm(from.algorithm) && isHashAlgorithm(to.algorithm)) {
    const share = (t * hashBitCount(to.algorithm, to.hashSize)) / hashBitCount(from.algorithm, from.hashSize);
    return clamp(roundHalfUp(share), min, max);
  }
  if (from.algorithm === to.algorithm) return clamp(t, min, max);
  return defaultThreshold(to.algorithm, to.hashSize);
}

const LEGACY_IDS: Record<string, string> = { pHash: 'doubleGradient', wHash: 'vertGradient' };

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function normaliseMode(stored: unknown, preset: SimilarityModeSettings): SimilarityModeSettings {
  const s = isObject(stored) ? stored : {};
  const text = typeof s.algorithm === 'string' && s.algorithm !== '' ? s.algorithm : preset.algorithm;
  const algorithm = LEGACY_IDS[text] ?? text;
  const hashSize = normaliseHashSize(s.hashSize ?? preset.hashSize);
  const { min, max } = thresholdRange(algorithm, hashSize);
  return { algorithm, hashSize, threshold: clamp(s.threshold ?? preset.threshold, min, max) };
}

export function parseSimilaritySettings(text: string | null): SimilaritySettings {
  const presets = similarityPresets();
  if (text === null) return presets;
  try {
    const v: unknown = JSON.parse(text);
    if (!isObject(v)) return presets;
    const version = typeof v.version === 'number' ? v.version : 1;
    const out = { ...presets };
    for (const mode of ['standard', 'precise', 'high'] as const) {
      let stored = v[mode];
      // Older versions stored their own cosine defaults, now superseded.
      if (version < 3 && mode !== 'high' && isObject(stored) && stored.algorithm === 'aiCosine' &&
          (stored.threshold === 90 || stored.threshold === 95)) {
        stored = { ...stored, threshold: defaultThreshold('aiCosine', normaliseHashSize(stored.hashSize ?? 8)) };
      }
      out[mode] = normaliseMode(stored, presets[mode]);
    }
    return out;
  } catch {
    return presets;
  }
}

export const readSimilaritySettings = (): SimilaritySettings => parseSimilaritySettings(readText(KEYS.similarity));

// A refused write is the caller's to show (answered false).
export function writeSimilaritySettings(settings: SimilaritySettings): boolean {
  return writeText(KEYS.similarity, JSON.stringify({ ...settings, version: 3 }));
}
