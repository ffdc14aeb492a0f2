import { useEffect, useState } from 'preact/hooks';
import {
  clearCache, errorText, getCacheLocation, getCacheStats, pickDirectory, setCacheConfig, setCacheLocation,
  type CacheLocationStatus, type CacheStats,
} from '../../api';
import { NumberField } from '../../components/NumberField';
import { useTexts } from '../../i18n/translate';
import {
  readCacheConfig, readRawEditedThumbnails, writeCacheConfig, writeRawEditedThumbnails, type CacheConfig,
} from '../../settings/storage';
import { cacheFolderIn, cacheSizeText, parseLimit } from '../settingsLogic';

interface Selection {
  directory: string | null;
  path: string;
}

export function CacheTab() {
  const { t } = useTexts();
  const [limits, setLimits] = useState<CacheConfig>(readCacheConfig);
  const [changed, setChanged] = useState(false);
  const [stats, setStats] = useState<CacheStats | null>(null);
  const [location, setLocation] = useState<CacheLocationStatus | null>(null);
  const [selected, setSelected] = useState<Selection | null>(null);
  const [busy, setBusy] = useState<'applying' | 'clearing' | 'choosing' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [rawThumbs, setRawThumbs] = useState(readRawEditedThumbnails);

  const fetchStats = () => getCacheStats().then(setStats).catch(() => {});
  useEffect(() => {
    void fetchStats();
    getCacheLocation().then(setLocation).catch((e) => setError(errorText(e)));
  }, []);

  const setLimit = (field: keyof CacheConfig, text: string) => {
    setLimits((l) => ({ ...l, [field]: parseLimit(text) }));
    setChanged(true);
  };

  const choose = async () => {
    setBusy('choosing');
    try {
      const folder = await pickDirectory();
      if (folder) setSelected({ directory: folder, path: cacheFolderIn(folder) });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  const apply = async () => {
    setBusy('applying');
    setError(null);
    try {
      if (selected) {
        setLocation(await setCacheLocation(selected.directory));
        setSelected(null);
      }
      await setCacheConfig(limits.maxSizeMb, limits.maxAgeDays);
      if (!writeCacheConfig(limits)) throw t('settings.updates.saveError');
      setChanged(false);
      void fetchStats();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  const clear = async () => {
    setBusy('clearing');
    setError(null);
    try {
      await clearCache();
      await fetchStats();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  const locationButtonsOff = !location || busy !== null;
  const status = selected
    ? `${t('settings.cache.selectedDirectory')}: ${selected.path}`
    : location?.pendingDirectory
      ? `${t('settings.cache.pendingDirectory')}: ${location.pendingDirectory}`
      : null;

  return (
    <div class="p-settings__tab" data-tab="cache">
      <label class="p-settings__check">
        <input
          type="checkbox"
          checked={rawThumbs}
          onChange={(e) => {
            const on = (e.target as HTMLInputElement).checked;
            if (writeRawEditedThumbnails(on)) setRawThumbs(on);
            else setError(t('settings.updates.saveError'));
          }}
        />
        {t('settings.cache.rawThumbnails')}
      </label>
      <p class="p-settings__hint">{t('settings.cache.rawThumbnailsHint')}</p>

      <div class="p-settings__field">
        <div class="p-settings__label">{t('settings.cache.location')}</div>
        <input class="p-settings__path" type="text" readOnly value={location?.currentDirectory ?? ''} />
        <div class="p-settings__buttons">
          <button type="button" class="c-button" disabled={locationButtonsOff} onClick={choose}>
            {t('settings.cache.chooseDirectory')}
          </button>
          <button
            type="button"
            class="c-button"
            disabled={locationButtonsOff}
            onClick={() => location && setSelected({ directory: null, path: location.defaultDirectory })}
          >
            {t('settings.cache.defaultDirectory')}
          </button>
        </div>
        <p class="p-settings__hint">{t('settings.cache.locationHint')}</p>
        {status && <p class="p-settings__status" data-role="location-status">{status}</p>}
      </div>

      <div class="p-settings__limits">
        <LimitField
          label={t('settings.cache.maxSize')} unit={t('settings.cache.maxSizeUnit')} hint={t('settings.cache.maxSizeHint')}
          name="maxSizeMb" value={limits.maxSizeMb} max={102400} step={128} disabled={busy === 'applying'}
          onInput={(v) => setLimit('maxSizeMb', v)}
        />
        <LimitField
          label={t('settings.cache.maxAge')} unit={t('settings.cache.maxAgeUnit')} hint={t('settings.cache.maxAgeHint')}
          name="maxAgeDays" value={limits.maxAgeDays} max={3650} step={1} disabled={busy === 'applying'}
          onInput={(v) => setLimit('maxAgeDays', v)}
        />
      </div>

      <button
        type="button"
        class="c-button c-button--primary"
        data-role="apply-cache"
        disabled={!(changed || selected) || busy !== null}
        onClick={apply}
      >
        {busy === 'applying' ? t('settings.cache.applying') : t('settings.cache.apply')}
      </button>

      {error && <p class="p-settings__error" role="alert">{error}</p>}

      {stats && (
        <div class="p-settings__stats">
          <span data-role="cache-stats">
            {t('settings.cache.current')}: <strong>{cacheSizeText(stats.sizeBytes)}</strong> / {stats.fileCount}{' '}
            {t('settings.cache.files')}
          </span>
          <button
            type="button"
            class="c-button c-button--danger"
            disabled={busy === 'clearing' || busy === 'applying' || stats.fileCount === 0}
            onClick={clear}
          >
            {busy === 'clearing' ? t('settings.cache.clearing') : t('settings.cache.clear')}
          </button>
        </div>
      )}
    </div>
  );
}

interface LimitFieldProps {
  label: string;
  unit: string;
  hint: string;
  name: string;
  value: number;
  max: number;
  step: number;
  disabled: boolean;
  onInput: (text: string) => void;
}

function LimitField(p: LimitFieldProps) {
  return (
    <div class="p-settings__field">
      <label class="p-settings__label">
        {p.label}
        <span class="p-settings__number">
          <NumberField name={p.name} min={0} max={p.max} step={p.step} value={p.value} disabled={p.disabled} onText={p.onInput} />
          <span class="p-settings__unit">{p.unit}</span>
        </span>
      </label>
      <p class="p-settings__hint">{p.hint}</p>
    </div>
  );
}
