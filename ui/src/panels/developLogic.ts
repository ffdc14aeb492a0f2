// The pure rules of the development panels: value texts, the histogram's
// log-scaled shapes, the Nikon choice names and the copy targets.
import type { NikonDevelop } from '../api/types';
import { isNikonRaw } from '../stores/photoMeta';
import type { MainState } from '../stores/mainStore';

export type SliderKey = 'exposure' | 'contrast' | 'highlights' | 'shadows' | 'saturation' | 'highlightProtection';

// Their labels are in panelTexts.ts, in both languages.
export const SLIDERS: readonly { key: SliderKey; min: number; max: number; step: number }[] = [
  { key: 'exposure', min: -5, max: 5, step: 0.01 },
  { key: 'contrast', min: -100, max: 100, step: 1 },
  { key: 'highlights', min: -100, max: 100, step: 1 },
  { key: 'shadows', min: -100, max: 100, step: 1 },
  { key: 'saturation', min: -100, max: 100, step: 1 },
  { key: 'highlightProtection', min: 0, max: 100, step: 1 },
];

// "-0.00" would read as a change: zero is written without a sign.
export function formatSlider(key: SliderKey, value: number): string {
  if (key !== 'exposure') return String(Math.round(value) || 0);
  const text = (Math.round(value * 100) / 100 || 0).toFixed(2);
  return `${value > 0 && text !== '0.00' ? '+' : ''}${text} EV`;
}

export const formatNikonExposure = (value: number): string => `${(Math.round(value * 100) / 100 || 0).toFixed(2)} EV`;

export interface HistogramCounts {
  r: readonly number[];
  g: readonly number[];
  b: readonly number[];
}

// The clipped end bins would flatten everything else: the scale is taken
// from bins 1 to 254 only, and never below ln 2.
export function histogramScale(h: HistogramCounts): number {
  let m = 1;
  for (const ch of [h.r, h.g, h.b]) for (let i = 1; i <= 254 && i < ch.length; i++) m = Math.max(m, ch[i]);
  return Math.log(m + 1);
}

export function histogramPoints(counts: readonly number[], scale: number): string {
  if (scale === 0) return '0,64 255,64';
  const points = ['0,64'];
  for (let i = 0; i < 256; i++) {
    const y = 64 - (Math.log((counts[i] ?? 0) + 1) / scale) * 64;
    points.push(`${i},${Math.round(y * 10) / 10}`);
  }
  points.push('255,64');
  return points.join(' ');
}

export type NikonKey = 'whiteBalance' | 'pictureControl' | 'noiseReduction' | 'activeDLighting';

const NAMES: Record<NikonKey, Record<number, string>> = {
  whiteBalance: { 1: '撮影時設定', 4096: '自動', 256: '電球', 512: '晴天', 514: '曇天', 513: '晴天日陰', 1280: 'フラッシュ' },
  pictureControl: {
    1: '撮影時設定', 2: 'スタンダード', 3: 'ニュートラル', 4: 'ビビッド', 5: 'モノクローム', 6: 'フラット', 7: 'オート',
    1158: 'ポートレート', 1223: '風景', 1171: 'リッチトーンポートレート', 1620: 'フラットモノクローム',
    1621: 'ディープトーンモノクローム', 32: 'フレキシブルカラー', 8: 'ドリーム', 9: 'モーニング', 10: 'ポップ', 11: 'サンデー',
    12: 'ソンバー', 13: 'ドラマ', 14: 'サイレンス', 15: 'ブリーチ', 16: 'メランコリック', 17: 'ピュア', 18: 'デニム', 19: 'トイ',
    20: 'セピア', 21: 'ブルー', 22: 'レッド', 23: 'ピンク', 24: 'チャコール', 25: 'グラファイト', 26: 'バイナリー', 27: 'カーボン',
    28: 'D2X MODE I', 29: 'D2X MODE II', 30: 'D2X MODE III',
  },
  noiseReduction: { 1: '撮影時設定', 0: 'なし', 4: '弱', 2: '標準', 3: '強' },
  activeDLighting: { 1: '撮影時設定', 2: 'なし', 3: '弱', 4: '標準', 5: '強', 6: 'より強め1', 7: 'より強め2' },
};

export const nikonChoiceName = (key: NikonKey, code: number): string => NAMES[key][code] ?? `Picture Control ${code}`;

export interface NikonInfo {
  exposure: boolean;
  whiteBalances: number[];
  pictureControls: number[];
  noiseReductions: number[];
  activeDLightings: number[];
}

export const NIKON_ROWS: readonly { key: NikonKey; label: string; list: keyof Omit<NikonInfo, 'exposure'> }[] = [
  { key: 'whiteBalance', label: 'ホワイトバランス', list: 'whiteBalances' },
  { key: 'pictureControl', label: 'Picture Control', list: 'pictureControls' },
  { key: 'noiseReduction', label: 'ノイズ低減', list: 'noiseReductions' },
  { key: 'activeDLighting', label: 'アクティブD-ライティング', list: 'activeDLightings' },
];

// An unreadable answer counts as an answer that supports nothing.
export function parseNikonInfo(v: unknown): NikonInfo {
  const o = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  const codes = (x: unknown) => (Array.isArray(x) ? x.filter((n): n is number => Number.isInteger(n)) : []);
  return {
    exposure: o.exposure === true,
    whiteBalances: codes(o.whiteBalances), pictureControls: codes(o.pictureControls),
    noiseReductions: codes(o.noiseReductions), activeDLightings: codes(o.activeDLightings),
  };
}

export interface NikonChoice {
  code: number;
  unsupported: boolean;
}

// The offered codes; a saved code this file does not offer comes first, marked.
export function nikonChoices(info: NikonInfo | null, key: NikonKey, list: keyof Omit<NikonInfo, 'exposure'>, settings: NikonDevelop): NikonChoice[] {
  const current = settings[key];
  if (!info) return [{ code: current, unsupported: false }];
  const offered = info[list].map((code) => ({ code, unsupported: false }));
  return info[list].includes(current) ? offered : [{ code: current, unsupported: true }, ...offered];
}

// Checked photos other than the current one, and of its kind.
export function copyTargets(s: MainState, path: string): string[] {
  const nikon = isNikonRaw(path);
  return [...s.checkedPaths].filter((p) => p !== path && isNikonRaw(p) === nikon);
}
