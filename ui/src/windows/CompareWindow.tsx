import { useEffect, useRef, useState } from 'preact/hooks';
import { assetUrl, decodeRawForDisplay, developGenericPreview, developNikonPreview, errorText, loadSidecars } from '../api';
import { DEVELOP_DELAY_MS } from '../components/previewSource';
import { mainStore } from '../stores/mainStore';
import { developPreviewFilter, isRawPath, normalizeSidecar, type PhotoMeta } from '../stores/photoMeta';
import { comparedPaths, compareRequest, wheelZoom, zoomPercent, type CompareRequest } from './compareLogic';
import './windows.css';

interface Pan {
  x: number;
  y: number;
}

const baseName = (path: string): string => path.slice(path.lastIndexOf('/') + 1);

function fetchSource(path: string, r: CompareRequest): Promise<string> {
  switch (r.kind) {
    case 'file':
      return Promise.resolve(path);
    case 'display':
      return decodeRawForDisplay(path, r.transform);
    case 'generic':
      return developGenericPreview(path, r.develop, r.transform);
    case 'nikon':
      return developNikonPreview(path, r.settings, r.transform, r.fullResolution);
  }
}

// Reads the shown photos' records that this window's store does not hold
// yet; it holds them read-only (this window never writes a record), and the
// main window's later development and geometry changes reach them through
// the sync. A record that cannot be read is held as the defaults, so the
// photo is shown as stored rather than not at all.
function useShownRecords(shown: readonly string[], meta: Readonly<Record<string, PhotoMeta>>) {
  const missing = shown.filter((p) => meta[p] === undefined);
  const key = JSON.stringify(missing);
  useEffect(() => {
    if (missing.length === 0) return;
    let live = true;
    const hold = (read: (p: string) => PhotoMeta) => {
      if (!live) return;
      const records: Record<string, PhotoMeta> = {};
      for (const p of missing) records[p] = read(p);
      mainStore.hydrateMetaBatch(records);
    };
    loadSidecars(missing).then(
      (answer) => hold((p) => normalizeSidecar(answer[p])),
      (e) => {
        console.error('compare: records could not be read', errorText(e));
        hold(() => normalizeSidecar(null));
      },
    );
    return () => {
      live = false;
    };
  }, [key]);
}

// The view of the window "compare"; the window's store follows the main
// window through the cross-window synchronisation, which the page's entry runs.
export function CompareWindow() {
  const state = mainStore.state.value;
  const shown = comparedPaths(state.paths, state.currentIndex, state.checkedPaths);
  useShownRecords(shown, state.metaByPath);
  const records = state.metaByPath;
  const [zoom, setZoom] = useState(1);
  const [pan, setPan] = useState<Pan>({ x: 0, y: 0 });
  const drag = useRef<{ x: number; y: number; pan: Pan } | null>(null);

  return (
    <div
      class="p-view p-view--compare p-compare"
      data-view="compare"
      onWheel={(e) => {
        e.preventDefault();
        setZoom((z) => wheelZoom(z, e.deltaY));
      }}
    >
      <header class="p-compare__header">
        <strong>比較</strong>
        <span class="p-compare__count" data-role="compare-count">
          {shown.length} 枚・{zoomPercent(zoom)}%
        </span>
        <button
          type="button"
          class="c-button"
          onClick={() => {
            setZoom(1);
            setPan({ x: 0, y: 0 });
          }}
        >
          フィット
        </button>
      </header>
      <div
        class={`p-compare__grid p-compare__grid--${Math.min(shown.length, 3)}`}
        onPointerDown={(e) => {
          drag.current = { x: e.clientX, y: e.clientY, pan };
          (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
        }}
        onPointerMove={(e) => {
          const d = drag.current;
          if (d) setPan({ x: d.pan.x + e.clientX - d.x, y: d.pan.y + e.clientY - d.y });
        }}
        onPointerUp={() => (drag.current = null)}
        onPointerCancel={() => (drag.current = null)}
      >
        {shown.map((path) => (
          <CompareItem key={path} path={path} meta={records[path]} zoom={zoom} pan={pan} />
        ))}
        {shown.length === 3 && <div class="p-compare__cell p-compare__cell--empty" />}
      </div>
    </div>
  );
}

export function CompareItem({ path, meta, zoom, pan }: { path: string; meta: PhotoMeta | undefined; zoom: number; pan: Pan }) {
  const request = compareRequest(path, meta, zoom > 1);
  const key = JSON.stringify(request);
  const [source, setSource] = useState<{ key: string; url: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [developing, setDeveloping] = useState(false);

  // Developments wait for the edits to rest and go one at a time: the main
  // window sends a change per slider step, and each would be a full render.
  const chain = useRef<Promise<unknown>>(Promise.resolve());

  const known = meta !== undefined;
  useEffect(() => {
    // Nothing is asked for before the record is known: the photo would
    // first show unedited.
    if (!known) return;
    let current = true;
    const develops = request.kind === 'generic' || request.kind === 'nikon';
    setError(null);
    setDeveloping(develops);
    const ask = () =>
      fetchSource(path, request).then(
        (p) => {
          if (!current) return;
          setSource({ key, url: assetUrl(p) });
          setDeveloping(false);
        },
        (e) => {
          if (!current) return;
          setError(errorText(e));
          setDeveloping(false);
        },
      );
    if (!develops) {
      void ask();
      return () => {
        current = false;
      };
    }
    const timer = setTimeout(() => {
      chain.current = chain.current.then(() => (current ? ask() : undefined));
    }, DEVELOP_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [path, key, known]);

  // The browser shows non-RAW files undeveloped: their development is
  // approximated by a filter, as in the main preview.
  const filter = meta && !isRawPath(path) ? developPreviewFilter(meta.develop) : undefined;
  return (
    <div class="p-compare__cell" data-path={path}>
      {source && (
        <img
          class="p-compare__image"
          src={source.url}
          alt=""
          draggable={false}
          style={{ transform: `translate(${pan.x}px, ${pan.y}px) scale(${zoom})`, filter }}
        />
      )}
      {developing && <div class="p-compare__notice">現像設定を反映中…</div>}
      {error && <div class="p-compare__notice p-compare__notice--error">{error}</div>}
      <div class="p-compare__name">{baseName(path)}</div>
    </div>
  );
}
