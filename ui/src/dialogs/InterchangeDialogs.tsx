// Hands the culling records to other programs: XMP (embedded into JPEG
// originals, separate files for the rest) and NX Studio's edit files.
import { useEffect, useRef, useState } from 'preact/hooks';
import { checkFileExists, errorText, exportNksc, exportXmp, pickDirectory } from '../api';
import type { ExportItem, NkscExportResult } from '../api/types';
import { useTexts } from '../i18n/translate';
import { flushRecords } from '../services/recordWriteBack';
import { currentPathOf, mainStore } from '../stores/mainStore';
import { isDefaultMeta, isNikonRaw, isRawPath, toSidecar, type PhotoMeta } from '../stores/photoMeta';
import { DialogFrame, showDialog } from './DialogFrame';
import { isJpegName, pathParts } from './exportOptions';


// One export per opening: busy while it runs, then its answer or its error.
function useOneExport<T>() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [answer, setAnswer] = useState<T | null>(null);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const run = async (work: () => Promise<T>) => {
    setBusy(true);
    setError(null);
    try {
      const result = await work();
      if (alive.current) setAnswer(result);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  return { busy, error, setError, answer, run };
}

interface InterchangeFrameProps {
  title: string;
  exportLabel: string;
  busy: boolean;
  exportDisabled: boolean;
  onExport: () => void;
  onClose: () => void;
  error: string | null;
  children: preact.ComponentChildren;
}

function InterchangeFrame(p: InterchangeFrameProps) {
  const { t } = useTexts();
  return (
    <DialogFrame
      title={p.title}
      closeLabel={t('common.close')}
      onClose={p.onClose}
      closable={!p.busy}
      wide
      footer={
        <>
          <button type="button" class="c-button" disabled={p.busy} onClick={p.onClose}>{t('common.close')}</button>
          <button type="button" class="c-button c-button--primary" disabled={p.busy || p.exportDisabled} onClick={p.onExport}>
            {p.exportLabel}
          </button>
        </>
      }
    >
      {p.children}
      {p.error && <p class="c-dialog__error" role="alert">{p.error}</p>}
    </DialogFrame>
  );
}

// ---- XMP ----

// The texts of the per-photo placement, which the shared table lacks.
const PLACEMENT_TEXTS = {
  ja: {
    beside: '各写真と同じフォルダ',
    useBeside: '写真と同じフォルダに戻す',
    skipped: (n: number) => `${n} 件は出力しませんでした`,
    exists: 'XMPファイルが既にあります',
    collision: '同じ名前のXMPを別の写真が使います',
  },
  en: {
    beside: 'Next to each image',
    useBeside: "Back to each image's folder",
    skipped: (n: number) => `${n} files were not exported`,
    exists: 'an XMP file already exists',
    collision: 'another image uses the same XMP name',
  },
};

export interface XmpSkip {
  imagePath: string;
  reason: 'exists' | 'collision';
}
export interface XmpPlan {
  // One export_xmp call per output folder.
  groups: { outputDir: string; items: ExportItem[] }[];
  skipped: XmpSkip[];
}

// Where the separate XMP file of a photo goes: RAW files take the stem,
// other files keep their extension before ".xmp"; JPEG files embed it.
export function xmpTarget(path: string, outputDir: string): string | null {
  if (isJpegName(path)) return null;
  const name = isRawPath(path) ? `${pathParts.stem(path)}.xmp` : `${pathParts.basename(path)}.xmp`;
  return `${outputDir}/${name}`;
}

// Without a chosen folder each file goes beside its own photo, so that two
// folders' same-named photos cannot collide. A target that exists already or
// that another photo of this export takes is left out and listed.
export async function planXmpExport(
  paths: readonly string[], records: Readonly<Record<string, PhotoMeta>>, chosenDir: string | null,
  exists: (path: string) => Promise<boolean> = checkFileExists,
): Promise<XmpPlan> {
  const groups = new Map<string, ExportItem[]>();
  const skipped: XmpSkip[] = [];
  const taken = new Set<string>();
  for (const path of paths) {
    const outputDir = chosenDir ?? pathParts.dirname(path);
    const target = xmpTarget(path, outputDir);
    if (target !== null) {
      if (taken.has(target)) {
        skipped.push({ imagePath: path, reason: 'collision' });
        continue;
      }
      taken.add(target);
      if (await exists(target)) {
        skipped.push({ imagePath: path, reason: 'exists' });
        continue;
      }
    }
    const record = records[path];
    let list = groups.get(outputDir);
    if (!list) groups.set(outputDir, (list = []));
    list.push({ imagePath: path, data: record ? toSidecar(record) : null });
  }
  return { groups: [...groups].map(([outputDir, items]) => ({ outputDir, items })), skipped };
}

interface XmpProps {
  paths: readonly string[];
  folder: string | null;
  onClose: () => void;
}

export function XmpExportDialog({ paths: given, onClose }: XmpProps) {
  const { t, language } = useTexts();
  const own = PLACEMENT_TEXTS[language];
  const [paths] = useState(() => [...given]);
  // null: beside each photo.
  const [outputDir, setOutputDir] = useState<string | null>(null);
  const { busy, error, setError, answer, run } = useOneExport<{ written: number; skipped: XmpSkip[] }>();
  const anySeparate = paths.some((p) => !isJpegName(p));

  const choose = async () => {
    try {
      const dir = await pickDirectory();
      if (dir !== null) setOutputDir(dir);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const exportAll = () =>
    run(async () => {
      const plan = await planXmpExport(paths, mainStore.peek().metaByPath, outputDir);
      let written = 0;
      for (const g of plan.groups) written += await exportXmp(g.items, g.outputDir);
      return { written, skipped: plan.skipped };
    });

  return (
    <InterchangeFrame
      title={t('xmp.title')}
      exportLabel={busy ? t('xmp.exporting') : t('xmp.export')}
      busy={busy}
      exportDisabled={answer !== null}
      onExport={() => void exportAll()}
      onClose={onClose}
      error={error}
    >
      {anySeparate && (
        <div class="c-dialog__field">
          <span class="c-dialog__label">{t('xmp.outputFolder')}</span>
          <div class="c-dialog__row">
            <span class="c-dialog__path">{outputDir ?? own.beside}</span>
            <button type="button" class="c-button c-button--small" disabled={busy || answer !== null} onClick={() => void choose()}>
              {t('xmp.chooseFolder')}
            </button>
            {outputDir !== null && (
              <button type="button" class="c-button c-button--small" disabled={busy || answer !== null} onClick={() => setOutputDir(null)}>
                {own.useBeside}
              </button>
            )}
          </div>
        </div>
      )}
      <p>{t('xmp.count', { count: paths.length })}</p>
      <p class="c-dialog__note">{t('xmp.compatibility')}</p>
      <p class="c-dialog__note">{t('xmp.formatNote')}</p>
      <p class="c-dialog__note">{t('xmp.noOverwrite')}</p>
      {answer && (
        <div role="status">
          <p>{t('xmp.completed', { count: answer.written })}</p>
          {answer.skipped.length > 0 && (
            <>
              <p class="c-dialog__warning">{own.skipped(answer.skipped.length)}</p>
              <ul class="c-dialog__list">
                {answer.skipped.map((s) => (
                  <li key={s.imagePath} class="c-dialog__path">
                    {`${s.imagePath}: ${s.reason === 'exists' ? own.exists : own.collision}`}
                  </li>
                ))}
              </ul>
            </>
          )}
        </div>
      )}
    </InterchangeFrame>
  );
}

// ---- NX Studio ----

export interface NkscPlan {
  items: ExportItem[];
  skipped: string[];
  withoutRatingOrLabel: number;
}

export function nkscExportPlan(paths: readonly string[], records: Readonly<Record<string, PhotoMeta>>): NkscPlan {
  const items: ExportItem[] = [];
  const skipped: string[] = [];
  let withoutRatingOrLabel = 0;
  for (const path of paths) {
    if (!isNikonRaw(path)) {
      skipped.push(path);
      continue;
    }
    const m = records[path];
    const send = m && (!isDefaultMeta(m) || m.develop.nikon != null);
    items.push({ imagePath: path, data: send ? toSidecar(m) : null });
    if (m && m.rating === 0 && m.label === null) withoutRatingOrLabel++;
  }
  return { items, skipped, withoutRatingOrLabel };
}

interface NkscProps {
  paths: readonly string[];
  beforeExport: () => Promise<void>;
  onClose: () => void;
}

export function NkscExportDialog({ paths: given, beforeExport, onClose }: NkscProps) {
  const { t } = useTexts();
  const [paths] = useState(() => [...given]);
  const [opening] = useState(() => nkscExportPlan(paths, mainStore.peek().metaByPath));
  const { busy, error, answer, run } = useOneExport<NkscExportResult>();
  const none = opening.items.length === 0;

  const exportAll = () =>
    run(async () => {
      await beforeExport();
      return exportNksc(nkscExportPlan(paths, mainStore.peek().metaByPath).items);
    });

  return (
    <InterchangeFrame
      title={t('nksc.title')}
      exportLabel={busy ? t('nksc.exporting') : t('nksc.export')}
      busy={busy}
      exportDisabled={answer !== null || none}
      onExport={() => void exportAll()}
      onClose={onClose}
      error={error}
    >
      <p>{t('nksc.count', { count: opening.items.length })}</p>
      {opening.skipped.length > 0 && <p>{t('nksc.skipped', { count: opening.skipped.length })}</p>}
      {none ? (
        <p>{t('nksc.none')}</p>
      ) : (
        <>
          <p class="c-dialog__note">{t('nksc.description')}</p>
          <p class="c-dialog__note">{t('nksc.notConverted')}</p>
          <p><strong>{t('nksc.overwriteWarning')}</strong></p>
          {opening.withoutRatingOrLabel > 0 && (
            <p><strong>{t('nksc.clearWarning', { count: opening.withoutRatingOrLabel })}</strong></p>
          )}
          <p class="c-dialog__note">{t('nksc.reloadNote')}</p>
        </>
      )}
      {answer && (
        <div role="status">
          <p>{t('nksc.completed', { count: answer.succeeded })}</p>
          {answer.warnings.length > 0 && (
            <>
              <p><strong>{t('nksc.notExported', { count: answer.warnings.length })}</strong></p>
              <ul class="c-dialog__list">
                {answer.warnings.map((w) => (
                  <li key={w.imagePath}>{`${pathParts.basename(w.imagePath)}: ${w.items.join('、')}`}</li>
                ))}
              </ul>
            </>
          )}
          {answer.failures.length > 0 && (
            <>
              <p class="c-dialog__error">{t('nksc.failed', { count: answer.failures.length })}</p>
              <ul class="c-dialog__list">
                {answer.failures.map((f) => (
                  <li key={f.imagePath}>
                    {`${pathParts.basename(f.imagePath)}: ${f.message}${f.sidecarSaved ? t('nksc.sidecarSaved') : ''}`}
                  </li>
                ))}
              </ul>
            </>
          )}
        </div>
      )}
    </InterchangeFrame>
  );
}

// The targets of the top bar's menu items: the checked photos, else the
// current photo.
export function interchangeTargets(s = mainStore.peek()): string[] {
  if (s.checkedPaths.size > 0) return [...s.checkedPaths];
  const current = currentPathOf(s);
  return current ? [current] : [];
}

export const showsNkscItem = (s = mainStore.peek()): boolean => interchangeTargets(s).some(isNikonRaw);

export function openXmpExportDialog(paths = interchangeTargets()): (() => void) | null {
  if (paths.length === 0) return null;
  const folder = mainStore.peek().currentDir;
  return showDialog((close) => <XmpExportDialog paths={paths} folder={folder} onClose={close} />);
}

export function openNkscExportDialog(paths = interchangeTargets()): (() => void) | null {
  if (paths.length === 0) return null;
  return showDialog((close) => <NkscExportDialog paths={paths} beforeExport={() => flushRecords()} onClose={close} />);
}
