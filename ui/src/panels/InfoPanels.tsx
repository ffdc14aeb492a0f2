// The transform, metadata and EXIF sections of the right pane, all on the
// current photo (metadata also on the checked set it belongs to).
import { useEffect, useState } from 'preact/hooks';
import { detectHorizon, readExif, withUpdateJob } from '../api/commands';
import type { ExifRow } from '../api/types';
import { choosePreset, toggleCropEditing } from '../components/cropEditing';
import { CROP_PRESETS } from '../geometry/crop';
import { applyLabel, applyRating, cullingTargets, withLoadedRecords } from '../services/culling';
import { currentPath, currentPathOf, mainStore } from '../stores/mainStore';
import { defaultPhotoMeta, type Label } from '../stores/photoMeta';
import { errorText } from '../topbar/topBarLogic';
import { useTexts } from '../i18n/translate';
import { exifValueText } from '../services/exifText';
import { commonValue, cropText, fileName, horizonRotation, transformIsDefault } from './infoLogic';
import { presetText, usePanelTexts } from './panelTexts';

const LABEL_COLOURS: readonly [Exclude<Label, null>, string][] = [
  ['red', '#e53935'], ['yellow', '#fbc02d'], ['green', '#43a047'], ['blue', '#1e88e5'], ['purple', '#8e24aa'],
];

export function TransformPanel() {
  const { t, language, p } = usePanelTexts();
  const s = mainStore.state.value;
  const path = currentPathOf(s);
  const [detecting, setDetecting] = useState(false);
  const [noHorizon, setNoHorizon] = useState<string | null>(null);
  if (path === null) return <div class="c-hint">{t('common.unselected')}</div>;
  const tr = (s.metaByPath[path] ?? defaultPhotoMeta()).transform;

  const level = () => {
    setDetecting(true);
    setNoHorizon(null);
    withUpdateJob(() => detectHorizon(path))
      .then((angle) => {
        if (angle === null) setNoHorizon(path);
        else if (typeof angle === 'number') void withLoadedRecords([path], () => mainStore.setTransform(path, { rotation: horizonRotation(angle) }));
      })
      .catch((e) => console.error('detect_horizon failed', errorText(e)))
      .finally(() => setDetecting(false));
  };

  return (
    <div class="p-develop p-transform">
      <div class="p-develop__title">{p('rotation')}</div>
      <label class="p-develop__row">
        <span class="p-develop__label">{p('angle')}</span>
        <input
          type="range"
          class="p-develop__slider"
          data-key="rotation"
          min={-45}
          max={45}
          step={0.1}
          value={tr.rotation}
          onPointerDown={() => mainStore.startTransformEdit(path)}
          onInput={(e) => mainStore.setTransformNoHistory(path, { rotation: Number((e.target as HTMLInputElement).value) })}
          onDblClick={() => mainStore.setTransform(path, { rotation: 0 })}
        />
        <span class="p-develop__value">{`${(Math.round(tr.rotation * 10) / 10 || 0).toFixed(1)}°`}</span>
      </label>
      <div class="p-develop__actions">
        <button type="button" class="c-button" disabled={detecting} onClick={level}>{detecting ? p('analysing') : p('autoHorizon')}</button>
        <label class="p-transform__check">
          <input type="checkbox" checked={tr.fillRotation} onChange={(e) => mainStore.setTransform(path, { fillRotation: (e.target as HTMLInputElement).checked })} />
          {p('fillRotation')}
        </label>
      </div>
      {noHorizon === path && <div class="c-hint">{p('noHorizon')}</div>}
      <div class="p-develop__title">{p('crop')}</div>
      <label class="p-develop__row">
        <span class="p-develop__label">{p('aspect')}</span>
        <select class="p-top-bar__select p-develop__choice" value={s.cropAspectKey} onChange={(e) => choosePreset((e.target as HTMLSelectElement).value, path)}>
          {CROP_PRESETS.map((c) => <option key={c.key} value={c.key}>{presetText(language, c.key, c.label)}</option>)}
        </select>
      </label>
      <div class="p-develop__actions">
        <button type="button" class={s.cropMode ? 'c-button c-button--primary' : 'c-button'} aria-pressed={s.cropMode} onClick={() => toggleCropEditing(path)}>
          {s.cropMode ? p('cropDone') : p('cropEdit')}
        </button>
        {tr.crop && (
          <button type="button" class="c-button" onClick={() => { mainStore.setCrop(path, null); mainStore.setCropMode(false); }}>{p('cropClear')}</button>
        )}
      </div>
      {tr.crop && <div class="c-hint p-transform__crop">{cropText(tr.crop)}</div>}
      <div class="p-develop__actions">
        <button type="button" class="c-button" disabled={transformIsDefault(tr)} onClick={() => { mainStore.resetTransform(path); mainStore.setCropMode(false); }}>{p('resetTransform')}</button>
      </div>
    </div>
  );
}

export function MetadataPanel() {
  const { t, p } = usePanelTexts();
  const s = mainStore.state.value;
  const path = currentPathOf(s);
  if (path === null) return <div class="c-hint">{t('common.unselected')}</div>;
  const targets = cullingTargets(s, path);
  const records = targets.map((p) => s.metaByPath[p] ?? defaultPhotoMeta());
  const rating = commonValue(records.map((m) => m.rating));
  const label = commonValue(records.map((m) => m.label));
  return (
    <div class="p-develop p-metadata">
      <div class="p-metadata__name" title={path}>{fileName(path)}</div>
      <div class="p-metadata__path" title={path}>{path}</div>
      <div class="c-hint p-metadata__status">{`${t('thumbMenu.target', { count: targets.length })} · ${t('metadata.undoHint')}`}</div>
      <div class="p-develop__title">{p('rating')}</div>
      <div class="p-metadata__buttons">
        <button type="button" class={rating === 0 ? 'p-filter__chip is-pressed' : 'p-filter__chip'} aria-pressed={rating === 0} onClick={() => void applyRating(path, 0)}>{p('none')}</button>
        {[1, 2, 3, 4, 5].map((n) => (
          <button key={n} type="button" class={rating !== undefined && rating >= n ? 'p-filter__star is-lit' : 'p-filter__star'} aria-label={`★${n}`} aria-pressed={rating === n} onClick={() => void applyRating(path, n)}>★</button>
        ))}
        <span class="p-metadata__hint">{p('ratingKeys')}</span>
      </div>
      <div class="p-develop__title">{p('colorLabel')}</div>
      <div class="p-metadata__buttons">
        <button type="button" class={label === null ? 'p-filter__chip is-pressed' : 'p-filter__chip'} aria-pressed={label === null} onClick={() => void applyLabel(path, null)}>{p('none')}</button>
        {LABEL_COLOURS.map(([key, colour]) => (
          <button
            key={key}
            type="button"
            class={label === key ? 'p-filter__label-button is-pressed' : 'p-filter__label-button'}
            style={{ background: colour }}
            aria-label={key}
            title={key}
            aria-pressed={label === key}
            onClick={() => void applyLabel(path, key)}
          />
        ))}
        <span class="p-metadata__hint">{p('labelKeys')}</span>
      </div>
    </div>
  );
}

export function ExifPanel() {
  const { t } = useTexts();
  // Only the photo matters here: the panel stays mounted while hidden and
  // must not re-render on every mark or slider step.
  const path = currentPath.value;
  const [rows, setRows] = useState<ExifRow[]>([]);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    setRows([]);
    setFailed(false);
    if (path === null) return;
    let live = true;
    readExif(path).then(
      (r) => live && setRows(Array.isArray(r) ? r.map((row) => ({ ...row, value: exifValueText(row.value) })) : []),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [path]);
  if (path === null) return <div class="c-hint">{t('common.unselected')}</div>;
  if (failed) return <div class="c-hint">{t('exif.empty')}</div>;
  if (rows.length === 0) return <div class="c-hint">{t('common.loading')}</div>;
  return (
    <table class="p-exif" data-testid="exif-table">
      <tbody>
        {rows.map((r, i) => (
          <tr key={i}>
            <th scope="row">{r.label}</th>
            <td title={r.value}>{r.value}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
