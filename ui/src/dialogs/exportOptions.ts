// The rules of the export dialogs' choices, apart from their views.
import type { ExportSupport } from '../api/types';

export const exportFormats = [
  { value: 'jpeg', label: 'JPEG' },
  { value: 'tiff8', label: 'TIFF（8bit）' },
  { value: 'tiff16', label: 'TIFF（16bit）' },
  { value: 'webp', label: 'WebP' },
] as const;
export type ExportFormat = (typeof exportFormats)[number]['value'];

export function exportExtension(format: string): string {
  if (format === 'jpeg') return 'jpg';
  if (format === 'tiff8' || format === 'tiff16') return 'tif';
  return format;
}

// Path helpers: both "/" and "\" separate components.
const parts = (path: string) => path.split(/[/\\]/);
export const pathParts = {
  dirname(path: string): string {
    const p = parts(path);
    p.pop();
    const joined = p.join('/');
    return joined === '' ? '/' : joined;
  },
  basename: (path: string): string => parts(path).pop() ?? '',
  stem(path: string): string {
    const base = pathParts.basename(path);
    const dot = base.lastIndexOf('.');
    return dot <= 0 ? base : base.slice(0, dot);
  },
};

export interface Availability {
  disabled: boolean;
  reason: string | null;
}

// A photo that cannot be written in a format, and why (the native answer).
export interface UnavailablePhoto {
  path: string;
  reason: string;
}

export function unavailablePhotos(answer: readonly ExportSupport[], format: string): UnavailablePhoto[] {
  return answer.flatMap((e) => {
    const reason = e.unavailable?.[format];
    return typeof reason === 'string' ? [{ path: e.imagePath, reason }] : [];
  });
}

export function formatAvailability(answer: readonly ExportSupport[], format: string, batch: boolean): Availability {
  const reasons = unavailablePhotos(answer, format).map((u) => u.reason);
  if (reasons.length === 0) return { disabled: false, reason: null };
  return { disabled: true, reason: batch ? `選択中の${reasons.length}件がこの形式に未対応です。` : reasons[0] };
}

export function profileRemovalAvailability(format: string, anyRaw: boolean): Availability {
  if (format === 'webp') return { disabled: true, reason: 'WebPではカラープロファイルを出力しないため、この設定は使えません。' };
  if ((format === 'tiff8' || format === 'tiff16') && !anyRaw) {
    return { disabled: true, reason: 'RAW以外のTIFFではカラープロファイルを出力しないため、この設定は使えません。' };
  }
  return { disabled: false, reason: null };
}

export function profileHint(format: string, anyRaw: boolean): string {
  const a = profileRemovalAvailability(format, anyRaw);
  if (a.reason) return a.reason;
  return format === 'jpeg'
    ? 'sRGBへの色変換は行い、出力ファイルからICCだけを除去します。色を正しく伝えるため、印刷用途ではICCを保持してください。'
    : 'ICC カラープロファイルを書き出し画像から除去します。印刷ソフト等で色が変わる場合があります。';
}

export type ResizeMode = 'original' | 'longEdge' | 'percent';
export interface Resize {
  mode: 'longEdge' | 'percent';
  value: number;
  noUpscale: boolean;
}

export function resizeArgument(mode: ResizeMode, value: number, noUpscale: boolean): Resize | null {
  return mode === 'original' ? null : { mode, value, noUpscale };
}

// Number fields: what a typed text means.
export function qualityFromText(text: string): number {
  const t = text.trim();
  const n = /^\d+$/.test(t) ? Number(t) : Number.NaN;
  return Number.isInteger(n) && n >= 1 && n <= 100 ? n : 100;
}

const clampNumber = (text: string, fallback: number, lo: number, hi: number) => {
  const n = Number.parseFloat(text);
  if (!Number.isFinite(n)) return fallback;
  return Math.min(hi, Math.max(lo, Math.round(n)));
};
export const longEdgeFromText = (text: string): number => clampNumber(text, 1920, 16, 20000);
export const percentFromText = (text: string): number => clampNumber(text, 50, 1, 100);

export const isJpegName = (path: string): boolean => /\.jpe?g$/i.test(path);

export interface MetadataOptions {
  stripExif: boolean;
  stripXmpIptc: boolean;
  colorProfile: 'remove' | null;
}

export const metadataArgument = (stripExif: boolean, stripXmpIptc: boolean, removeProfile: boolean, available: boolean): MetadataOptions => ({
  stripExif, stripXmpIptc, colorProfile: removeProfile && available ? 'remove' : null,
});

// A batch run's closing line.
export function batchSummary(results: readonly { ok: boolean }[]): string {
  const ok = results.filter((r) => r.ok).length;
  const failed = results.length - ok;
  return `完了: ${ok} 件成功${failed > 0 ? `、${failed} 件失敗` : ''}`;
}
