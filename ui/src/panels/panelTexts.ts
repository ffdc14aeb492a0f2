// The labels of the develop, transform and metadata sections in both
// interface languages. They live beside the panels rather than in the
// interface table, which holds exactly the shared keys; the maker's own
// development names stay Japanese in both languages (developLogic.ts).
import { useTexts, type Language, type Texts } from '../i18n/translate';
import type { SliderKey } from './developLogic';

const TEXTS = {
  profile: ['プロファイル', 'Profile'],
  resetDevelop: ['現像をリセット', 'Reset Develop'],
  'slider.exposure': ['露出', 'Exposure'],
  'slider.contrast': ['コントラスト', 'Contrast'],
  'slider.highlights': ['ハイライト', 'Highlights'],
  'slider.shadows': ['シャドウ', 'Shadows'],
  'slider.saturation': ['彩度', 'Saturation'],
  'slider.highlightProtection': ['白飛び保護', 'Highlight Protection'],
  'tone.standard': ['標準', 'Standard'],
  'tone.natural': ['自然', 'Natural'],
  'tone.vivid': ['鮮やか', 'Vivid'],
  'tone.portrait': ['ポートレート', 'Portrait'],
  rotation: ['回転', 'Rotation'],
  angle: ['角度', 'Angle'],
  autoHorizon: ['自動水平', 'Auto Level'],
  analysing: ['解析中...', 'Analyzing...'],
  fillRotation: ['余白を埋める', 'Fill Corners'],
  noHorizon: ['傾きを検出できませんでした', 'No tilt could be detected'],
  crop: ['トリミング', 'Crop'],
  aspect: ['比率', 'Aspect'],
  cropEdit: ['クロップ編集', 'Edit Crop'],
  cropDone: ['完了', 'Done'],
  cropClear: ['クリア', 'Clear'],
  resetTransform: ['補正をリセット', 'Reset Adjustments'],
  rating: ['レーティング', 'Rating'],
  none: ['なし', 'None'],
  colorLabel: ['カラーラベル', 'Color Label'],
  ratingKeys: ['キー: 0–5', 'Keys: 0–5'],
  labelKeys: ['キー: Numpad 0–5', 'Keys: Numpad 0–5'],
  'preset.free': ['自由', 'Free'],
  'preset.original': ['元の比率', 'Original'],
} as const satisfies Record<string, readonly [string, string]>;

export type PanelTextKey = keyof typeof TEXTS;

export const panelText = (language: Language, key: PanelTextKey): string => TEXTS[key][language === 'en' ? 1 : 0];

export const sliderText = (language: Language, key: SliderKey): string => panelText(language, `slider.${key}`);

// A tone profile that is not in the list reads as the standard one.
export function toneText(language: Language, value: string): string {
  const key = `tone.${value}`;
  return key in TEXTS ? panelText(language, key as PanelTextKey) : panelText(language, 'tone.standard');
}

// Ratios read the same in both languages; the portrait mark and the two
// named presets do not.
export function presetText(language: Language, key: string, label: string): string {
  if (key === 'free' || key === 'original') return panelText(language, `preset.${key}`);
  return language === 'en' ? label.replace('(縦)', '(portrait)') : label;
}

// The window's texts plus `p`, this table's lookup in the same language.
export function usePanelTexts(): Texts & { p: (key: PanelTextKey) => string } {
  const texts = useTexts();
  return { ...texts, p: (key) => panelText(texts.language, key) };
}
