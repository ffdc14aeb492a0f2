import { useEffect, useState } from 'preact/hooks';
import { errorText, getAiModelStatus, type AiModelStatus } from '../../api';
import { NumberField } from '../../components/NumberField';
import { useTexts } from '../../i18n/translate';
import type { TextKey } from '../../i18n/texts';
import {
  convertThreshold, hashBitCount, isCosineAlgorithm, normaliseHashSize, readSimilaritySettings, similarityModes,
  similarityPresets, thresholdRange, writeSimilaritySettings, type SimilarityMode, type SimilarityModeSettings,
  type SimilaritySettings,
} from '../../settings/similarity';
import { cancelModelDownload, modelDownload, modelSizeMb, parseThreshold, startModelDownload } from '../settingsLogic';
import { modelCredits } from './credits';

// Algorithm names are the same in every language.
const ALGORITHMS: readonly [string, string][] = [
  ['dHash', 'dHash（勾配）'],
  ['aHash', 'aHash（平均）'],
  ['doubleGradient', 'Double Gradient（縦横勾配）'],
  ['vertGradient', 'Vert Gradient（縦勾配）'],
  ['aiCosine', 'AI Cosine（MobileNetV3）'],
  ['dinoV2SmallCosine', 'AI Cosine（DINOv2-small）'],
  ['exifDateTime', 'EXIF 日時'],
  ['exifGps', 'EXIF 位置'],
  ['exact', 'Exact'],
];
const HASH_SIZES = [8, 16, 24, 32];

export function SimilarityTab() {
  const { t } = useTexts();
  const [settings, setSettings] = useState<SimilaritySettings>(readSimilaritySettings);
  const [changed, setChanged] = useState(false);
  const [status, setStatus] = useState<AiModelStatus | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const download = modelDownload.value;

  const fetchStatus = () => getAiModelStatus('dinov2Small').then(setStatus);
  useEffect(() => {
    fetchStatus().catch((e) => setMessage(errorText(e)));
  }, []);

  const edit = (mode: SimilarityMode, next: SimilarityModeSettings) => {
    setSettings((s) => ({ ...s, [mode]: next }));
    setChanged(true);
  };

  const save = (next: SimilaritySettings) => {
    if (writeSimilaritySettings(next)) setChanged(false);
    else setMessage(t('settings.updates.saveError'));
  };

  const runDownload = async () => {
    setMessage(null);
    const failure = await startModelDownload();
    if (failure) setMessage(failure);
    fetchStatus().catch(() => {});
  };

  return (
    <div class="p-settings__tab" data-tab="similarity">
      {similarityModes.map((mode) => (
        <ModeRow key={mode} mode={mode} value={settings[mode]} onChange={(v) => edit(mode, v)} />
      ))}
      <p class="p-settings__hint">{t('settings.similarity.hint')}</p>

      <div class="p-settings__model">
        <span class="p-settings__label">{t('settings.similarity.model.label')}</span>
        {download ? (
          <>
            <span data-role="model-status">{t('settings.similarity.model.downloading', { percent: download.percent })}</span>
            <button type="button" class="c-button" onClick={cancelModelDownload}>{t('common.cancel')}</button>
          </>
        ) : status?.downloaded ? (
          <span data-role="model-status">{t('settings.similarity.model.downloaded')}</span>
        ) : status ? (
          <>
            <span data-role="model-status">
              {t('settings.similarity.model.notDownloaded', { size: modelSizeMb(status.sizeBytes) })}
            </span>
            <button type="button" class="c-button" onClick={runDownload}>{t('settings.similarity.model.download')}</button>
          </>
        ) : null}
      </div>
      {message && <p class="p-settings__error" role="alert">{message}</p>}

      <div class="p-settings__buttons">
        <button type="button" class="c-button c-button--primary" disabled={!changed} onClick={() => save(settings)}>
          {t('settings.cache.apply')}
        </button>
        <button
          type="button"
          class="c-button"
          onClick={() => {
            const presets = similarityPresets();
            setSettings(presets);
            save(presets);
          }}
        >
          {t('settings.similarity.reset')}
        </button>
      </div>

      <div class="p-settings__note">
        <p>{t('settings.similarity.desc.algorithm')}</p>
        <p>{t('settings.similarity.desc.hashSize')}</p>
        <p>{t('settings.similarity.desc.threshold')}</p>
      </div>

      <div class="p-settings__note">
        <p>{t('settings.similarity.models')}</p>
        {modelCredits.map((c) => (
          <details key={c.name} class="p-settings__credit">
            <summary>{c.name} — {c.licence}</summary>
            <p class="p-settings__hint">{c.attribution} / {c.sources.join(' / ')}</p>
            <pre class="p-settings__licence">{c.licenceText}</pre>
          </details>
        ))}
      </div>
    </div>
  );
}

function ModeRow({ mode, value, onChange }: { mode: SimilarityMode; value: SimilarityModeSettings; onChange: (v: SimilarityModeSettings) => void }) {
  const { t } = useTexts();
  const fixed = mode === 'exact';
  const { algorithm, hashSize, threshold } = value;
  const { min, max } = thresholdRange(algorithm, hashSize);
  const noHashSize = fixed || isCosineAlgorithm(algorithm) || algorithm === 'exifDateTime' || algorithm === 'exifGps';
  const unit = fixed
    ? ''
    : isCosineAlgorithm(algorithm)
      ? '/ 99'
      : algorithm === 'exifDateTime'
        ? t('settings.similarity.unit.minutes')
        : algorithm === 'exifGps'
          ? t('settings.similarity.unit.meters')
          : `/ ${hashBitCount(algorithm, hashSize)}`;
  return (
    <div class="p-settings__mode" data-mode={mode}>
      <div class="p-settings__label">{t(`similar.mode.${mode}` as TextKey)}</div>
      <div class="p-settings__row">
        <select
          name="algorithm"
          disabled={fixed}
          value={algorithm}
          onChange={(e) => {
            const next = (e.target as HTMLSelectElement).value;
            onChange({ algorithm: next, hashSize, threshold: convertThreshold(threshold, { algorithm, hashSize }, { algorithm: next, hashSize }) });
          }}
        >
          {ALGORITHMS.map(([id, label]) => <option key={id} value={id}>{label}</option>)}
        </select>
        <select
          name="hashSize"
          disabled={noHashSize}
          value={String(hashSize)}
          onChange={(e) => {
            const size = normaliseHashSize(Number((e.target as HTMLSelectElement).value));
            onChange({ algorithm, hashSize: size, threshold: convertThreshold(threshold, { algorithm, hashSize }, { algorithm, hashSize: size }) });
          }}
        >
          {HASH_SIZES.map((s) => <option key={s} value={String(s)}>{s}</option>)}
        </select>
        <NumberField
          name="threshold"
          min={min}
          max={max}
          step={1}
          disabled={fixed}
          value={threshold}
          onText={(text) => onChange({ ...value, threshold: parseThreshold(text, min, max) })}
        />
        <span class="p-settings__unit">{unit}</span>
      </div>
    </div>
  );
}
