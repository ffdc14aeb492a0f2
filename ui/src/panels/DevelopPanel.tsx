// The develop section: the generic development of ordinary photos, or the
// maker's own choices for a NEF/NRW. One slider drag is one undo step.
import { useEffect, useState } from 'preact/hooks';
import { getNikonInfo, withUpdateJob } from '../api/commands';
import { confirm } from '../api/dialogs';
import type { NikonDevelop } from '../api/types';
import { currentPathOf, mainStore } from '../stores/mainStore';
import { defaultPhotoMeta, isNikonRaw, nikonDefaults, TONE_PROFILES } from '../stores/photoMeta';
import { useT } from '../views/texts';
import { errorText } from '../topbar/topBarLogic';
import {
  copyTargets, formatNikonExposure, formatSlider, NIKON_ROWS, nikonChoiceName, nikonChoices, parseNikonInfo, SLIDERS,
  type NikonInfo,
} from './developLogic';
import { sliderText, toneText, usePanelTexts } from './panelTexts';

const SLIDER_KEYS = new Set(['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown']);
const num = (e: Event) => Number((e.target as HTMLInputElement).value);

export function DevelopPanel() {
  const { t, language, p } = usePanelTexts();
  const s = mainStore.state.value;
  const path = currentPathOf(s);
  if (path === null) return <div class="c-hint">{t('common.unselected')}</div>;
  const develop = (s.metaByPath[path] ?? defaultPhotoMeta()).develop;
  const copy = <CopyButton path={path} />;
  if (isNikonRaw(path)) return <NikonDevelopPanel key={path} path={path} settings={develop.nikon ?? null} extra={copy} />;
  return (
    <div class="p-develop">
      <label class="p-develop__row">
        <span class="p-develop__label">{p('profile')}</span>
        <select class="p-top-bar__select" value={develop.toneProfile} onChange={(e) => mainStore.setDevelop(path, { toneProfile: (e.target as HTMLSelectElement).value })}>
          {TONE_PROFILES.map((v) => <option key={v} value={v}>{toneText(language, v)}</option>)}
        </select>
        <span class="p-develop__value">{toneText(language, develop.toneProfile)}</span>
      </label>
      {SLIDERS.map(({ key, min, max, step }) => (
        <label key={key} class="p-develop__row">
          <span class="p-develop__label">{sliderText(language, key)}</span>
          <input
            type="range"
            class="p-develop__slider"
            data-key={key}
            min={min}
            max={max}
            step={step}
            value={develop[key]}
            onPointerDown={() => mainStore.startDevelopEdit(path)}
            onInput={(e) => mainStore.setDevelopNoHistory(path, { [key]: num(e) })}
            onDblClick={() => mainStore.setDevelop(path, { [key]: 0 })}
          />
          <span class="p-develop__value">{formatSlider(key, develop[key])}</span>
        </label>
      ))}
      <div class="p-develop__actions">
        <button type="button" class="c-button" onClick={() => mainStore.resetDevelop(path)}>{p('resetDevelop')}</button>
        {copy}
      </div>
    </div>
  );
}

function CopyButton({ path }: { path: string }) {
  const t = useT();
  const targets = copyTargets(mainStore.state.value, path);
  const run = () =>
    withUpdateJob(async () => {
      if (await confirm(t('develop.copyAllConfirm', { count: targets.length }), { kind: 'warning' })) mainStore.copyDevelopToChecked(path);
    }).catch((e) => console.error('copy develop failed', e));
  return (
    <button type="button" class="c-button" title={t('develop.copyAllTitle')} disabled={targets.length === 0} onClick={() => void run()}>
      {t('develop.copyAll')}
    </button>
  );
}

interface NikonProps {
  path: string;
  settings: NikonDevelop | null;
  extra: preact.ComponentChildren;
}

export function NikonDevelopPanel({ path, settings, extra }: NikonProps) {
  const shown = settings ?? nikonDefaults();
  const [info, setInfo] = useState<NikonInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [keyDown, setKeyDown] = useState(false);

  useEffect(() => {
    let live = true;
    setInfo(null);
    setError(null);
    getNikonInfo(path).then(
      (v) => live && setInfo(parseNikonInfo(v)),
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [path]);

  const withNikon = (change: Partial<NikonDevelop>) => ({ nikon: { ...shown, ...change } });
  return (
    <div class="p-develop p-develop--nikon">
      <div class="p-develop__title">Nikon RAW現像</div>
      {error !== null && <div class="c-alert" role="alert">{error}</div>}
      {error === null && info === null && <div class="c-hint">対応する現像項目を確認中…</div>}
      <label class="p-develop__row">
        <span class="p-develop__label">露出補正</span>
        <input
          type="range"
          class="p-develop__slider"
          data-key="nikon-exposure"
          min={-5}
          max={5}
          step={0.01}
          value={shown.exposure}
          disabled={!info?.exposure}
          onPointerDown={() => mainStore.startDevelopEdit(path)}
          onKeyDown={(e) => {
            if (SLIDER_KEYS.has(e.key) && !e.repeat && !keyDown) {
              setKeyDown(true);
              mainStore.startDevelopEdit(path);
            }
          }}
          onKeyUp={() => setKeyDown(false)}
          onInput={(e) => mainStore.setDevelopNoHistory(path, withNikon({ exposure: num(e) }))}
          onDblClick={() => mainStore.setDevelop(path, withNikon({ exposure: 0 }))}
        />
        <span class="p-develop__value">{formatNikonExposure(shown.exposure)}</span>
      </label>
      {NIKON_ROWS.map(({ key, label, list }) => {
        const choices = nikonChoices(info, key, list, shown);
        return (
          <label key={key} class="p-develop__row">
            <span class="p-develop__label">{label}</span>
            <select
              id={`nikon-${key}`}
              class="p-top-bar__select p-develop__choice"
              value={shown[key]}
              disabled={choices.length < 2}
              onChange={(e) => mainStore.setDevelop(path, withNikon({ [key]: num(e) }))}
            >
              {choices.map((c) => (
                <option key={c.code} value={c.code} disabled={c.unsupported}>
                  {c.unsupported ? '保存した設定はこの画像に非対応' : nikonChoiceName(key, c.code)}
                </option>
              ))}
            </select>
          </label>
        );
      })}
      <div class="p-develop__actions">
        <button type="button" class="c-button" onClick={() => mainStore.resetDevelop(path)}>撮影時設定に戻す</button>
        {extra}
      </div>
    </div>
  );
}
