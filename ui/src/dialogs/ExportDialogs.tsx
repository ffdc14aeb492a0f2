// The image export dialogs: the current photo, or every checked photo one
// after the other under an update job. Both ask the native side first which
// formats each photo can be written in.
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  beginUpdateJob, checkExportSupport, checkFileExists, endUpdateJob, errorText, exportImage, pickDirectory,
} from '../api';
import type { ExportSupport, Sidecar } from '../api/types';
import { readOneRecord } from '../services/recordLoader';
import { currentPathOf, mainStore, type MainState } from '../stores/mainStore';
import { isRawPath, toSidecar, type PhotoMeta } from '../stores/photoMeta';
import { DialogFrame, showDialog } from './DialogFrame';
import {
  batchSummary, exportExtension, exportFormats, formatAvailability, isJpegName, longEdgeFromText, metadataArgument,
  pathParts, percentFromText, profileHint, profileRemovalAvailability, qualityFromText, resizeArgument,
  unavailablePhotos, type ExportFormat, type ResizeMode, type UnavailablePhoto,
} from './exportOptions';

// The record an export renders: the one held, else the one on disk (never
// the defaults, which would drop the photo's development and crop).
export async function exportSidecar(path: string, held: PhotoMeta | undefined): Promise<Sidecar> {
  return toSidecar(held ?? (await readOneRecord(path)));
}

// ---- the format support check ----

interface SupportState {
  answer: ExportSupport[] | null;
  error: string | null;
}

export function useExportSupport(paths: readonly string[]) {
  const key = JSON.stringify(paths);
  const [state, setState] = useState<SupportState>({ answer: null, error: null });
  useEffect(() => {
    let current = true;
    setState({ answer: null, error: null });
    checkExportSupport([...paths]).then(
      (answer) => current && setState({ answer, error: null }),
      (e) => current && setState({ answer: null, error: `書き出し形式の対応状況を確認できません: ${errorText(e)}` }),
    );
    return () => {
      current = false;
    };
  }, [key]);
  return state;
}

// Each format with its availability; in the batch dialog also the photos
// that cannot take it, each with the native side's reason, so that the
// count line says which photos and why.
function formatRows(support: SupportState, batch: boolean) {
  return exportFormats.map((f) =>
    support.answer
      ? {
          ...f, ...formatAvailability(support.answer, f.value, batch),
          photos: batch ? unavailablePhotos(support.answer, f.value) : [],
        }
      : { ...f, disabled: true, reason: null as string | null, photos: [] as UnavailablePhoto[] },
  );
}

// ---- the shared fields ----

interface Settings {
  format: ExportFormat;
  quality: number;
  qualityText: string;
  resizeMode: ResizeMode;
  longEdge: number;
  longEdgeText: string;
  percent: number;
  percentText: string;
  noUpscale: boolean;
  stripExif: boolean;
  stripXmpIptc: boolean;
  removeProfile: boolean;
}

const initialSettings = (): Settings => ({
  format: 'jpeg', quality: 100, qualityText: '100', resizeMode: 'original', longEdge: 1920, longEdgeText: '1920',
  percent: 50, percentText: '50', noUpscale: true, stripExif: false, stripXmpIptc: true, removeProfile: false,
});

interface FieldsProps {
  s: Settings;
  set: (change: Partial<Settings>) => void;
  support: SupportState;
  paths: readonly string[];
  batch: boolean;
  formatsDisabled: boolean;
}

const LONG_EDGE_PRESETS = { single: [1024, 1920, 2560, 3840, 4500], batch: [1024, 1920, 2560, 3840] };

interface PresetNumberProps {
  label: string;
  unit: string;
  min: number;
  max: number;
  text: string;
  value: number;
  presets: readonly number[];
  presetUnit?: string;
  onText: (text: string) => void;
  onValue: (n: number) => void;
}

// A number field that keeps what is typed, shows the value in force once
// left, and offers preset buttons.
function PresetNumber(p: PresetNumberProps) {
  return (
    <div class="c-dialog__row">
      <input
        type="number"
        aria-label={p.label}
        step={1}
        min={p.min}
        max={p.max}
        value={p.text}
        onInput={(e) => p.onText((e.currentTarget as HTMLInputElement).value)}
        onBlur={() => p.onText(String(p.value))}
      />
      {p.unit}
      {p.presets.map((n) => (
        <button type="button" class="c-button c-button--small" key={n} onClick={() => p.onValue(n)}>
          {n}
          {p.presetUnit ?? ''}
        </button>
      ))}
    </div>
  );
}

function ExportFields({ s, set, support, paths, batch, formatsDisabled }: FieldsProps) {
  const rows = formatRows(support, batch);
  const anyRaw = paths.some(isRawPath);
  const profile = profileRemovalAvailability(s.format, anyRaw);
  const checking = support.answer === null && support.error === null;
  return (
    <>
      <div class="c-dialog__field" role="radiogroup" aria-label="ファイル形式">
        <span class="c-dialog__label">ファイル形式</span>
        {rows.map((r) => (
          <div class="p-export__format" key={r.value}>
            <label class="c-dialog__row">
              <input
                type="radio"
                name="export-format"
                value={r.value}
                checked={s.format === r.value}
                disabled={r.disabled || formatsDisabled}
                onChange={() => set({ format: r.value })}
              />
              {r.label}
            </label>
            {r.disabled && r.reason && <span class="p-export__reason">{r.reason}</span>}
            {r.disabled && r.photos.length > 0 && (
              <ul class="p-export__unavailable" data-format={r.value}>
                {r.photos.map((u) => (
                  <li key={u.path} title={`${u.path}: ${u.reason}`}>
                    <span class="p-export__unavailable-name">{pathParts.basename(u.path)}</span>
                    {`: ${u.reason}`}
                  </li>
                ))}
              </ul>
            )}
          </div>
        ))}
        {checking && <span class="c-dialog__note">対応状況を確認中…</span>}
        {support.error && <span class="c-dialog__error">{support.error}</span>}
        {s.format === 'tiff16' && paths.some(isJpegName) && (
          <span class="c-dialog__note">JPEG画像を16bitで保存しても、元の8bit階調は増えません。</span>
        )}
      </div>
      <div class="c-dialog__field">
        <span class="c-dialog__label">画像サイズ</span>
        <div class="c-dialog__row">
          {([['original', '原寸'], ['longEdge', '長辺指定'], ['percent', '倍率指定']] as const).map(([mode, label]) => (
            <label class="c-dialog__row" key={mode}>
              <input type="radio" name="export-resize" checked={s.resizeMode === mode} onChange={() => set({ resizeMode: mode })} />
              {label}
            </label>
          ))}
        </div>
        {s.resizeMode === 'longEdge' && (
          <PresetNumber
            label="長辺" unit="px" min={16} max={20000} text={s.longEdgeText} value={s.longEdge}
            presets={LONG_EDGE_PRESETS[batch ? 'batch' : 'single']}
            onText={(text) => set({ longEdgeText: text, longEdge: longEdgeFromText(text) })}
            onValue={(n) => set({ longEdge: n, longEdgeText: String(n) })}
          />
        )}
        {s.resizeMode === 'percent' && (
          <PresetNumber
            label="倍率" unit="%" min={1} max={100} text={s.percentText} value={s.percent} presets={[25, 50, 75]} presetUnit="%"
            onText={(text) => set({ percentText: text, percent: percentFromText(text) })}
            onValue={(n) => set({ percent: n, percentText: String(n) })}
          />
        )}
        {s.resizeMode !== 'original' && (
          <label class="c-dialog__row">
            <input type="checkbox" checked={s.noUpscale} onChange={(e) => set({ noUpscale: (e.currentTarget as HTMLInputElement).checked })} />
            元の画像より大きくしない
          </label>
        )}
      </div>
      {s.format === 'jpeg' && (
        <div class="c-dialog__field">
          <span class="c-dialog__label">JPEG 品質</span>
          <div class="c-dialog__row">
            <input
              type="range"
              min={1}
              max={100}
              value={s.quality}
              aria-label="JPEG 品質"
              onInput={(e) => {
                const q = Number((e.currentTarget as HTMLInputElement).value);
                set({ quality: q, qualityText: String(q) });
              }}
            />
            <input
              type="number"
              min={1}
              max={100}
              aria-label="品質"
              value={s.qualityText}
              onInput={(e) => {
                const text = (e.currentTarget as HTMLInputElement).value;
                set({ qualityText: text, quality: qualityFromText(text) });
              }}
              onBlur={() => set({ qualityText: String(s.quality) })}
            />
          </div>
          <span class="c-dialog__note">
            JPEGはsRGBへ変換して出力します。色情報のないRGB画像はsRGBとして扱います。品質100では色の細部を間引きません。
          </span>
        </div>
      )}
      <div class="c-dialog__field">
        <span class="c-dialog__label">メタデータ</span>
        <label class="c-dialog__row">
          <input type="checkbox" checked={s.stripExif} onChange={(e) => set({ stripExif: (e.currentTarget as HTMLInputElement).checked })} />
          Exifを削除する
        </label>
        <label class="c-dialog__row">
          <input
            type="checkbox"
            checked={s.stripXmpIptc}
            onChange={(e) => set({ stripXmpIptc: (e.currentTarget as HTMLInputElement).checked })}
          />
          XMP/IPTC情報を削除する
        </label>
        <span class="c-dialog__note">レーティング・キーワード・著作権などのメタデータを書き出し画像から除去します。</span>
        <label class="c-dialog__row">
          <input
            type="checkbox"
            checked={s.removeProfile && !profile.disabled}
            disabled={profile.disabled}
            onChange={(e) => set({ removeProfile: (e.currentTarget as HTMLInputElement).checked })}
          />
          カラープロファイルを削除する
        </label>
        <span class="c-dialog__note">{profileHint(s.format, anyRaw)}</span>
      </div>
    </>
  );
}

function useSettings() {
  const [s, setS] = useState(initialSettings);
  return [s, (change: Partial<Settings>) => setS((prev) => ({ ...prev, ...change }))] as const;
}

const exportArgs = (s: Settings, paths: readonly string[]) => ({
  format: s.format,
  quality: s.quality,
  resize: resizeArgument(s.resizeMode, s.resizeMode === 'longEdge' ? s.longEdge : s.percent, s.noUpscale),
  metadata: metadataArgument(s.stripExif, s.stripXmpIptc, s.removeProfile, !profileRemovalAvailability(s.format, paths.some(isRawPath)).disabled),
});

function OutputFolder({ folder, onChange, disabled }: { folder: string | null; onChange: (d: string) => void; disabled?: boolean }) {
  return (
    <div class="c-dialog__field">
      <span class="c-dialog__label">出力先フォルダ</span>
      <div class="c-dialog__row">
        <span class="c-dialog__path">{folder ?? '未選択'}</span>
        <button
          type="button"
          class="c-button c-button--small"
          disabled={disabled}
          onClick={() =>
            void pickDirectory().then(
              (d) => d !== null && onChange(d),
              (e) => console.error('pick_directory failed:', e),
            )}
        >
          選択
        </button>
      </div>
    </div>
  );
}

// ---- the current photo ----

interface SingleProps {
  imagePath: string;
  sidecar?: Sidecar;
  onClose: () => void;
}

export function SingleExportDialog({ imagePath, sidecar, onClose }: SingleProps) {
  const [folder, setFolder] = useState<string | null>(pathParts.dirname(imagePath));
  const [s, set] = useSettings();
  const paths = [imagePath];
  const support = useExportSupport(paths);
  const [exporting, setExporting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [conflict, setConflict] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const row = formatRows(support, false).find((r) => r.value === s.format)!;
  const ext = exportExtension(s.format);

  const run = async (appendIfExists: boolean) => {
    if (!folder) return;
    setExporting(true);
    setError(null);
    try {
      const record = sidecar ?? (await exportSidecar(imagePath, mainStore.peek().metaByPath[imagePath]));
      const written = await exportImage({ imagePath, sidecar: record, outputDir: folder, appendIfExists, ...exportArgs(s, paths) });
      console.log('exported:', written);
      if (alive.current) onClose();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setExporting(false);
    }
  };

  const start = async () => {
    if (!folder || row.disabled || exporting) return;
    const target = `${folder}/${pathParts.stem(imagePath)}.${ext}`;
    let exists: boolean;
    try {
      exists = await checkFileExists(target);
    } catch (e) {
      console.error('check_file_exists failed:', e);
      return;
    }
    if (exists) setConflict(pathParts.basename(target));
    else await run(true);
  };

  return (
    <DialogFrame
      title="画像書き出し"
      closeLabel="close"
      onClose={onClose}
      closable
      footer={
        <>
          <button type="button" class="c-button" disabled={exporting} onClick={onClose}>キャンセル</button>
          <button
            type="button"
            class="c-button c-button--primary"
            disabled={exporting || !folder || row.disabled || conflict !== null}
            onClick={() => void start()}
          >
            {exporting ? '書き出し中…' : '書き出し'}
          </button>
        </>
      }
    >
      <OutputFolder folder={folder} onChange={setFolder} />
      <div class="c-dialog__field">
        <span class="c-dialog__label">ファイル名</span>
        <span class="c-dialog__path">{`${pathParts.stem(imagePath)}.${ext}`}</span>
      </div>
      <ExportFields s={s} set={set} support={support} paths={paths} batch={false} formatsDisabled={exporting} />
      {error && <p class="c-dialog__error" role="alert">{error}</p>}
      {conflict && (
        <div class="p-export__conflict">
          <p><strong>{conflict}</strong> は既に存在します。どうしますか？</p>
          <div class="c-dialog__row">
            <button type="button" class="c-button" disabled={exporting} onClick={() => { setConflict(null); void run(true); }}>
              番号を付加して保存
            </button>
            <button type="button" class="c-button c-button--danger" disabled={exporting} onClick={() => { setConflict(null); void run(false); }}>
              上書き保存
            </button>
          </div>
        </div>
      )}
    </DialogFrame>
  );
}

// ---- every checked photo ----

export interface BatchResult {
  path: string;
  ok: boolean;
  message?: string;
}

export const batchTargets = (s: MainState): string[] => {
  const listed = new Set(s.paths);
  return [...s.checkedPaths].filter((p) => listed.has(p));
};

export function BatchExportDialog({ onClose }: { onClose: () => void }) {
  const store = mainStore.state.value;
  const [phase, setPhase] = useState<'setup' | 'running' | 'done'>('setup');
  const [frozen, setFrozen] = useState<string[] | null>(null);
  const live = batchTargets(store);
  const photos = frozen ?? live;
  const [folder, setFolder] = useState<string | null>(null);
  const [s, set] = useSettings();
  const [policy, setPolicy] = useState<'append' | 'overwrite'>('append');
  const support = useExportSupport(photos);
  const [done, setDone] = useState(0);
  const [results, setResults] = useState<BatchResult[]>([]);
  const cancel = useRef(false);
  const row = formatRows(support, true).find((r) => r.value === s.format)!;
  const ext = exportExtension(s.format);
  const count = photos.length;

  const start = async () => {
    if (!folder || count === 0 || row.disabled || phase !== 'setup') return;
    let job: number;
    try {
      job = await beginUpdateJob();
    } catch (e) {
      console.error('begin_update_job failed:', e);
      return;
    }
    const list = [...photos];
    const held = mainStore.peek().metaByPath;
    const args = exportArgs(s, list);
    setFrozen(list);
    setPhase('running');
    setDone(0);
    setResults([]);
    cancel.current = false;
    const out: BatchResult[] = [];
    try {
      for (let i = 0; i < list.length && !cancel.current; i++) {
        const path = list[i];
        try {
          const sidecar = await exportSidecar(path, held[path]);
          const written = await exportImage({ imagePath: path, sidecar, outputDir: folder, appendIfExists: policy === 'append', ...args });
          out.push({ path: written, ok: true });
        } catch (e) {
          out.push({ path, ok: false, message: errorText(e) });
        }
        setResults([...out]);
        setDone(i + 1);
      }
      setPhase('done');
    } finally {
      await endUpdateJob(job).catch((e) => console.error('end_update_job failed:', e));
    }
  };

  const closeAfter = () => {
    if (phase === 'done') mainStore.clearChecked();
    onClose();
  };
  const running = phase === 'running';
  const failures = results.filter((r) => !r.ok);
  const firstStem = photos.length > 0 ? pathParts.stem(photos[0]) : 'image';

  return (
    <DialogFrame
      title="一括書き出し"
      closeLabel="close"
      onClose={closeAfter}
      onEscape={onClose}
      closable={!running}
      hideClose={running}
      header={<span class="c-dialog__note">{count} 件</span>}
      footer={
        phase === 'setup' ? (
          <>
            <button type="button" class="c-button" onClick={onClose}>キャンセル</button>
            <button
              type="button"
              class="c-button c-button--primary"
              disabled={!folder || count === 0 || row.disabled}
              onClick={() => void start()}
            >
              書き出し開始
            </button>
          </>
        ) : running ? (
          <button type="button" class="c-button" onClick={() => (cancel.current = true)}>キャンセル</button>
        ) : (
          <button type="button" class="c-button c-button--primary" onClick={closeAfter}>閉じる</button>
        )
      }
    >
      {phase === 'setup' ? (
        <>
          <OutputFolder folder={folder} onChange={setFolder} />
          <div class="c-dialog__field">
            <span class="c-dialog__label">ファイル名</span>
            <span>{`元のファイル名.${ext}（例: ${firstStem}.${ext}）`}</span>
          </div>
          <ExportFields s={s} set={set} support={support} paths={photos} batch formatsDisabled={false} />
          <div class="c-dialog__field" role="radiogroup" aria-label="ファイル重複時">
            <span class="c-dialog__label">ファイル重複時</span>
            <label class="c-dialog__row">
              <input type="radio" name="export-policy" checked={policy === 'append'} onChange={() => setPolicy('append')} />
              番号を付加して保存
            </label>
            <label class="c-dialog__row">
              <input type="radio" name="export-policy" checked={policy === 'overwrite'} onChange={() => setPolicy('overwrite')} />
              上書き
            </label>
          </div>
        </>
      ) : (
        <div class="c-dialog__field">
          <span>{running ? `処理中… ${done} / ${count}` : batchSummary(results)}</span>
          <div class="c-progress" role="progressbar" aria-valuemin={0} aria-valuemax={count} aria-valuenow={done}>
            <div class="c-progress__bar" style={{ width: `${count ? (done / count) * 100 : 0}%` }} />
          </div>
          {failures.length > 0 && (
            <ul class="c-dialog__list">
              {failures.map((f) => (
                <li key={f.path} class="c-dialog__error">{`${pathParts.basename(f.path)}: ${f.message}`}</li>
              ))}
            </ul>
          )}
        </div>
      )}
    </DialogFrame>
  );
}

// The top bar's entries.
export function openSingleExportDialog(imagePath = currentPathOf(mainStore.peek())): (() => void) | null {
  if (!imagePath) return null;
  const held = mainStore.peek().metaByPath[imagePath];
  return showDialog((close) => (
    <SingleExportDialog imagePath={imagePath} sidecar={held ? toSidecar(held) : undefined} onClose={close} />
  ));
}

export function openBatchExportDialog(): () => void {
  return showDialog((close) => <BatchExportDialog onClose={close} />);
}
