// The develop section: the generic development of ordinary photos, or the
// maker's own choices for a NEF/NRW. One slider drag is one undo step.
import { useEffect, useState } from 'preact/hooks';
import { getNikonInfo, withUpdateJob } from '../api/commands';
import { confirm } from '../api/dialogs';
import type { Develop, NikonDevelop } from '../api/types';
import { withLoadedRecords } from '../services/culling';
import { currentPathOf, mainStore } from '../stores/mainStore';
import { defaultPhotoMeta, isNikonRaw, nikonDefaults, TONE_PROFILES } from '../stores/photoMeta';
import { useT } from '../i18n/translate';
import { errorText } from '../topbar/topBarLogic';
import {
  copyTargets, formatNikonExposure, formatSlider, NIKON_ROWS, nikonChoiceName, nikonChoices, parseNikonInfo, SLIDERS,
  type NikonInfo,
} from './developLogic';
import { sliderText, toneText, usePanelTexts } from './panelTexts';

const SLIDER_KEYS = new Set(['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown']);
const num = (e: Event) => Number((e.target as HTMLInputElement).value);

// The store changes only loaded records, so an edit whose photos (the current
// one and the checked ones of its kind) are not all read yet waits for them;
// later edits queue behind it so a drag's steps keep their order.
let waiting = 0;
let queue: Promise<unknown> = Promise.resolve();

const developTargets = (path: string) => [path, ...copyTargets(mainStore.peek(), path)];

function onLoaded(path: string, action: () => void): void {
  const targets = developTargets(path);
  const s = mainStore.peek();
  if (waiting === 0 && targets.every((p) => s.metaByPath[p] !== undefined)) return action();
  waiting++;
  queue = queue.then(() => withLoadedRecords(targets, action)).catch(() => {}).finally(() => waiting--);
}

const edits = {
  start: (path: string) => onLoaded(path, () => mainStore.startDevelopEdit(path)),
  set: (path: string, change: Partial<Develop>) => onLoaded(path, () => mainStore.setDevelop(path, change)),
  slide: (path: string, change: Partial<Develop>) => onLoaded(path, () => mainStore.setDevelopNoHistory(path, change)),
  reset: (path: string) => onLoaded(path, () => mainStore.resetDevelop(path)),
};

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
        <select class="p-top-bar__select" value={develop.toneProfile} onChange={(e) => edits.set(path, { toneProfile: (e.target as HTMLSelectElement).value })}>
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
            onPointerDown={() => edits.start(path)}
            onInput={(e) => edits.slide(path, { [key]: num(e) })}
            onDblClick={() => edits.set(path, { [key]: 0 })}
          />
          <span class="p-develop__value">{formatSlider(key, develop[key])}</span>
        </label>
      ))}
      <div class="p-develop__actions">
        <button type="button" class="c-button" onClick={() => edits.reset(path)}>{p('resetDevelop')}</button>
        {copy}
      </div>
    </div>
  );
}

function CopyButton({ path }: { path: string }) {
  const t = useT();
  const targets = copyTargets(mainStore.state.value, path);
  // The targets are read before the question, so the count asked about is
  // the count changed (the store skips photos whose record is not read).
  const run = () =>
    withUpdateJob(async () => {
      let count = 0;
      if (!(await withLoadedRecords(developTargets(path), () => (count = copyTargets(mainStore.peek(), path).length)))) return;
      if (count === 0 || !(await confirm(t('develop.copyAllConfirm', { count }), { kind: 'warning' }))) return;
      await withLoadedRecords(developTargets(path), () => mainStore.copyDevelopToChecked(path));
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
          onPointerDown={() => edits.start(path)}
          onKeyDown={(e) => {
            if (SLIDER_KEYS.has(e.key) && !e.repeat && !keyDown) {
              setKeyDown(true);
              edits.start(path);
            }
          }}
          onKeyUp={() => setKeyDown(false)}
          onInput={(e) => edits.slide(path, withNikon({ exposure: num(e) }))}
          onDblClick={() => edits.set(path, withNikon({ exposure: 0 }))}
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
              onChange={(e) => edits.set(path, withNikon({ [key]: num(e) }))}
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
        <button type="button" class="c-button" onClick={() => edits.reset(path)}>撮影時設定に戻す</button>
        {extra}
      </div>
    </div>
  );
}
