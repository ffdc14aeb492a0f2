// The centre of the main window: the current photo as large as the space
// allows, with its geometry and development, zoom and pan, crop editing, and
// the waiting and error lines. Nothing else sits on the photo.
import { useComputed } from '@preact/signals';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { CropRect } from '../api/types';
import { FULL_CROP, presetRatio } from '../geometry/crop';
import {
  croppedLayout, fillScale, fitFrame, orientedAspect, pictureTransform, quarterTurn, turnedImageBox, type Box,
} from '../geometry/frame';
import { zoomPercent } from '../geometry/zoom';
import { currentPathOf, mainStore } from '../stores/mainStore';
import { defaultPhotoMeta, developDefaults, developPreviewFilter, isNikonRaw, isRawPath, nikonDefaults } from '../stores/photoMeta';
import { useT, useTexts } from '../i18n/translate';
import { isMacPlatform } from '../keymap/keyMap';
import { CropOverlay } from './CropOverlay';
import { editedRawThumbnails, offerShownPicture } from './editedRawThumbnails';
import { createPreviewPreloader, knownAddress, usePreviewSource } from './previewSource';
import { renditionArea, type Rendition } from './displayRenditions';
import { createStandIns, standInWindow } from './standIns';
import { usePreviewZoom } from './previewZoom';
import { notePreview } from './previewTiming';

const NO_BOX: Box = { width: 0, height: 0, left: 0, top: 0 };
const CROP_MARGIN = 16;
const RAPID_STEP_MS = 150;
// While a key is held, display pictures are asked for the photos about this
// long ahead (at most HELD_AHEAD_MAX of them): their making takes about that.
const HELD_LEAD_MS = 200;
const HELD_AHEAD_MAX = 4;
// A Nikon render answered while zoomed in (the full-size one): the render
// itself, or for a turned photo or any transform its upright transformed copy.
const NIKON_RENDER = /(?:nikon|transformed)-[0-9a-f]{16}\.png/;

// Tells when a newly shown photo has been decoded and a frame painted with
// it: the second animation frame after decoding runs once the first one,
// which holds the photo, has been presented.
function notePainted(img: HTMLElement, path: string) {
  notePreview('loaded', path);
  if (!(img instanceof HTMLImageElement)) {
    notePreview('decoded', path);
    requestAnimationFrame(() => requestAnimationFrame(() => notePreview('painted', path)));
    return;
  }
  const done = () => {
    notePreview('decoded', path);
    requestAnimationFrame(() => requestAnimationFrame(() => notePreview('painted', path)));
  };
  (img.decode ? img.decode() : Promise.resolve()).then(done, done);
}

// Tells when a frame with a photo's stand-in thumbnail has been presented.
function notePaintedStandIn(path: string | null) {
  if (path === null) return;
  requestAnimationFrame(() => requestAnimationFrame(() => notePreview('thumb', path)));
}

// The fields of the main store the preview shows. Read one by one, so that a
// change elsewhere in the store (a thumbnail's size, another photo's record,
// the progress of a scan) does not render the preview again.
function usePreviewState() {
  const paths = useComputed(() => mainStore.value.paths).value;
  const currentIndex = useComputed(() => mainStore.value.currentIndex).value;
  const cropMode = useComputed(() => mainStore.value.cropMode).value;
  const cropAspectKey = useComputed(() => mainStore.value.cropAspectKey).value;
  // Each derives the current photo itself: a computed value must not depend
  // on a variable of the render that made it.
  const meta = useComputed(() => {
    const st = mainStore.value;
    const p = currentPathOf(st);
    return p !== null ? st.metaByPath[p] : undefined;
  }).value;
  const knownSize = useComputed(() => {
    const st = mainStore.value;
    const p = currentPathOf(st);
    return p !== null ? st.imageNaturalSizeByPath[p] : undefined;
  }).value;
  const path = paths[currentIndex] ?? null;
  return { paths, currentIndex, cropMode, cropAspectKey, path, meta, knownSize };
}

// The step buttons' accessible names (the shared table has none for them).
const STEP_NAMES = {
  ja: { previous: '前の写真', next: '次の写真' },
  en: { previous: 'Previous photo', next: 'Next photo' },
} as const;

export function PreviewView() {
  const t = useT();
  const { language } = useTexts();
  const s = usePreviewState();
  const path = s.path;
  const meta = s.meta ?? defaultPhotoMeta();
  const tr = meta.transform;
  const o = quarterTurn(tr.orientationRotation);

  const root = useRef<HTMLDivElement>(null);
  const [container, setContainer] = useState({ width: 0, height: 0 });
  useLayoutEffect(() => {
    const el = root.current!;
    const read = () => {
      setContainer({ width: el.clientWidth, height: el.clientHeight });
      renditionArea.width = Math.round(el.clientWidth * (window.devicePixelRatio || 1));
      renditionArea.height = Math.round(el.clientHeight * (window.devicePixelRatio || 1));
    };
    read();
    const ro = new ResizeObserver(read);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState(false);
  // Measurements belong to one photo: a change of photo forgets the aspect,
  // the frame and the natural size.
  const [measured, setMeasured] = useState<{ path: string; aspect: number; natural: { w: number; h: number } } | null>(null);
  const own = measured && measured.path === path ? measured : null;
  const setNatural = (n: { w: number; h: number }) => {
    if (path !== null) setMeasured({ path, aspect: aspect ?? n.w / n.h, natural: n });
  };

  // The preloaded display picture tells the photo's size before any picture
  // is shown; else the size seen before (a thumbnail's record); else the
  // hidden measuring image below.
  const preloader = useRef(createPreviewPreloader());
  // Updated while rendering (once per change), so that the photo made current
  // by this render already finds its preloaded element below.
  const preloaded = useRef<{ paths: readonly string[]; index: number; at: number } | null>(null);
  const widen = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The thumbnails that stand in while display pictures are made.
  const standIns = useRef(createStandIns());
  if (preloaded.current?.paths !== s.paths || preloaded.current.index !== s.currentIndex) {
    // While a key is held (steps less than 150 ms apart) only the current
    // photo and a few ahead are fetched, and pictures not started for photos
    // passed by are dropped; the preload window follows once the steps
    // pause. The
    // thumbnails reach further ahead meanwhile: every photo passed by is
    // painted at least with its thumbnail.
    const now = performance.now();
    const last = preloaded.current;
    const rapid = last !== null && now - last.at < RAPID_STEP_MS;
    const direction = last !== null && last.paths === s.paths && s.currentIndex < last.index ? -1 : 1;
    preloaded.current = { paths: s.paths, index: s.currentIndex, at: now };
    // Ahead by about HELD_LEAD_MS of steps at the pace of the last one, so
    // that the photo the key stops on is on its way already.
    const ahead = rapid ? Math.min(HELD_AHEAD_MAX, Math.max(1, Math.round(HELD_LEAD_MS / Math.max(1, now - last!.at)))) : 0;
    preloader.current.update(s.paths, s.currentIndex, undefined, rapid ? { ahead, direction } : undefined);
    standIns.current.want(standInWindow(s.paths, s.currentIndex, direction, rapid));
    if (widen.current !== null) clearTimeout(widen.current);
    widen.current = rapid
      ? setTimeout(() => {
          widen.current = null;
          const p = preloaded.current;
          if (p) preloader.current.update(p.paths, p.index);
        }, RAPID_STEP_MS)
      : null;
  }
  useLayoutEffect(() => () => {
    if (widen.current !== null) clearTimeout(widen.current);
  }, []);
  // Only the photo's plain picture measures it (never a development).
  const held = path !== null ? preloader.current.table.get(path) : undefined;
  const measureRendition = held && path !== null && held.url === knownAddress(path) ? held.rendition ?? undefined : undefined;
  const known = s.knownSize;
  // The thumbnail standing in, once decoded (its record also tells the size).
  const standIn = path !== null ? standIns.current.get(path) : null;
  const natural = own?.natural ?? measureRendition?.natural ?? (known && known.w > 0 && known.h > 0 ? known : null) ?? standIn?.natural ?? null;
  const aspect = own?.aspect ?? (natural ? natural.w / natural.h : null);
  const effective = aspect !== null ? orientedAspect(aspect, o) : null;
  const [, arrived] = useState(0);
  useEffect(() => {
    if (natural !== null || !measureRendition || measureRendition.done) return;
    let live = true;
    measureRendition.ready.then(() => live && arrived((n) => n + 1));
    return () => {
      live = false;
    };
  }, [measureRendition, natural === null]);
  useEffect(() => {
    if (path === null || standIn !== null) return;
    let live = true;
    standIns.current.ready(path)?.then(() => live && arrived((n) => n + 1));
    return () => {
      live = false;
    };
  }, [path, standIn === null]);
  useEffect(() => {
    const n = measureRendition?.natural;
    if (path !== null && !own && n) mainStore.setImageNaturalSize(path, n);
  }, [path, measureRendition?.natural]);
  // In crop mode the frame keeps a margin, so the handles on the photo's
  // edges are not cut off by the view's border.
  const fitArea = s.cropMode
    ? { width: Math.max(0, container.width - 2 * CROP_MARGIN), height: Math.max(0, container.height - 2 * CROP_MARGIN) }
    : container;
  const fitted = effective !== null ? fitFrame(fitArea, aspect!, o) : NO_BOX;
  const frame = s.cropMode ? { ...fitted, left: fitted.left + CROP_MARGIN, top: fitted.top + CROP_MARGIN } : fitted;
  const zoom = usePreviewZoom(path, container, frame, natural);

  const nikon = path !== null && isNikonRaw(path) ? meta.develop.nikon ?? nikonDefaults() : null;
  // The edited-thumbnail rule: a RAW photo's shown development becomes its
  // strip thumbnail once the user is idle.
  const developKey = JSON.stringify(meta.develop);
  useLayoutEffect(() => {
    if (path !== null && isRawPath(path)) editedRawThumbnails.cancelEditedThumbnail();
  }, [path, developKey]);
  const url = usePreviewSource({
    path, nikonSettings: nikon, onError: setError, onPending: setPending, fullResolution: zoom.zoom > 1, develop: meta.develop,
    onShown: (p, u) => offerShownPicture(editedRawThumbnails, p, mainStore.peek().metaByPath[p], u),
  });
  // A NEF is measured on its plain display decode, never on a development.
  const plainUrl = usePreviewSource({ path: nikon ? path : null, onError: () => {} });
  const measureUrl = nikon ? plainUrl : url;


  const onMeasured = (e: Event) => {
    const img = e.currentTarget as HTMLImageElement;
    if (!img.naturalWidth || !img.naturalHeight || path === null || img.getAttribute('src') !== measureUrl) return;
    const size = { w: img.naturalWidth, h: img.naturalHeight };
    setMeasured({ path, aspect: size.w / size.h, natural: size });
    mainStore.setImageNaturalSize(path, size);
  };
  const onShownLoad = (img: HTMLElement) => {
    if (path === null) return;
    notePainted(img, path);
    if (!(img instanceof HTMLImageElement)) return;
    if (nikon && zoom.zoom > 1 && NIKON_RENDER.test(img.currentSrc) && natural && frame.width > 0 && img.naturalWidth) {
      const atActual = Math.abs((zoom.zoom * frame.width) / natural.w - 1) < 0.001;
      if (atActual) zoom.setZoom(img.naturalWidth / frame.width);
      const size = { w: img.naturalWidth, h: img.naturalHeight };
      setNatural(size);
      mainStore.setImageNaturalSize(path, size);
    }
  };

  const crop = tr.crop;
  const showCropped = crop !== null && !s.cropMode && effective !== null && frame.width > 0;
  const layout = showCropped ? croppedLayout(container, crop!, effective!) : null;
  const clip = layout ? layout.clip : frame;
  const picture = layout ? layout.picture : { width: frame.width, height: frame.height, left: 0, top: 0 };
  const turned = turnedImageBox(picture, o);
  const scale = fillScale(tr.rotation, effective ?? 1, tr.fillRotation);
  const filter = path !== null && isRawPath(path) ? developPreviewFilter(developDefaults()) : developPreviewFilter(meta.develop);
  const zoomed = zoom.zoom > 1 || zoom.pan.x !== 0 || zoom.pan.y !== 0;
  const clipTransform = zoomed ? `translate(${zoom.pan.x}px, ${zoom.pan.y}px) scale(${zoom.zoom})` : undefined;

  const zoomLabel = zoom.zoom <= 1 ? t('preview.fit') : `${zoomPercent(zoom.zoom, frame.width, natural?.w)}%`;
  const cropRatio = presetRatio(s.cropAspectKey, effective);
  const onCrop = (c: CropRect) => {
    if (path !== null) mainStore.setCrop(path, c);
  };

  const rendition = zoom.zoom > 1 || !url || path === null ? undefined : preloader.current.ensure(url, path);

  const cls = ['p-preview', zoom.zoom > 1 && 'is-zoomed', zoom.panning && 'is-panning', s.cropMode && 'is-cropping'].filter(Boolean).join(' ');
  return (
    <div
      ref={root}
      class={cls}
      data-testid="preview"
      data-zoom-label={zoomLabel}
      onWheel={zoom.onWheel}
      onPointerDown={zoom.onPointerDown}
      onPointerMove={zoom.onPointerMove}
      onPointerUp={zoom.onPointerUp}
      onPointerCancel={zoom.onPointerUp}
      onDblClick={zoom.onDblClick}
    >
      {path === null ? (
        <div class="p-preview__empty">{t('preview.selectFolder')}</div>
      ) : (
        <>
          {measureUrl && aspect === null && !(measureRendition && !measureRendition.done) && (
            <img key={`m:${measureUrl}`} class="p-preview__measure" src={measureUrl} alt="" onLoad={onMeasured} />
          )}
          {(url || standIn) && effective !== null && frame.width > 0 && (
            <div
              class="p-preview__clip"
              style={{ left: `${clip.left}px`, top: `${clip.top}px`, width: `${clip.width}px`, height: `${clip.height}px`, transform: clipTransform }}
            >
              <div class="p-preview__turned" style={{ left: `${picture.left}px`, top: `${picture.top}px`, width: `${picture.width}px`, height: `${picture.height}px` }}>
                <ShownImage
                  key={`${path}:${url}:${zoom.zoom > 1 ? 'full' : 'fit'}`}
                  url={url}
                  rendition={rendition}
                  standIn={zoom.zoom > 1 || rendition?.image ? null : standIn?.image ?? null}
                  onLoad={onShownLoad}
                  onStandIn={() => notePaintedStandIn(path)}
                  style={`left: ${turned.left}px; top: ${turned.top}px; width: ${turned.width}px; height: ${turned.height}px; transform: ${pictureTransform(o, tr.rotation, scale)}; filter: ${filter};`}
                />
              </div>
            </div>
          )}
          {s.cropMode && effective !== null && frame.width > 0 && (
            <CropOverlay crop={crop ?? FULL_CROP} frame={frame} onChange={onCrop} interactive aspectRatio={cropRatio} />
          )}
          {pending && <div class="p-preview__pending">現像設定を反映中…</div>}
          {error !== null && <div class="p-preview__alert" role="alert">{error}</div>}
          {!s.cropMode && (
            <>
              <button type="button" class="p-preview__nav p-preview__nav--prev" aria-label={STEP_NAMES[language].previous} onClick={() => mainStore.step(-1)}>‹</button>
              <button type="button" class="p-preview__nav p-preview__nav--next" aria-label={STEP_NAMES[language].next} onClick={() => mainStore.step(1)}>›</button>
            </>
          )}
          <div class="p-preview__zoom">
            <span class="p-preview__zoom-label" data-testid="zoom-label">{zoomLabel}</span>
            <input
              type="range"
              min={1}
              max={8}
              step={0.05}
              value={zoom.zoom}
              title={`${t('preview.zoom')}: ${zoomLabel}`}
              aria-label={t('preview.zoom')}
              onInput={(e) => zoom.setZoom(Number((e.currentTarget as HTMLInputElement).value))}
            />
            <button type="button" class="c-icon-button" title={`${t('preview.fit')} (${isMacPlatform() ? 'Cmd' : 'Ctrl'}+0)`} onClick={zoom.resetZoom}>⊡</button>
          </div>
        </>
      )}
    </div>
  );
}

// The shown photo: its display-size picture while the view fits it (decoded
// ahead: nothing is decoded or scaled down while painting), else the full
// picture (zoomed in, or when no display picture could be made). Until the
// display picture is ready, the photo's thumbnail stands in, in the same box:
// the photo sharpens in place, nothing moves.
function ShownImage({ url, rendition, standIn, style, onLoad, onStandIn }: {
  url: string | null; rendition: Rendition | undefined; standIn: HTMLImageElement | null; style: string;
  onLoad: (el: HTMLElement) => void; onStandIn: () => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const shown = useRef<HTMLElement | null>(null);
  const standing = useRef<HTMLElement | null>(null);
  const loaded = useRef(onLoad);
  loaded.current = onLoad;
  const stoodIn = useRef(onStandIn);
  stoodIn.current = onStandIn;
  const styleNow = useRef(style);
  styleNow.current = style;
  useLayoutEffect(() => {
    let over = false;
    let el: HTMLElement | null = null;
    const leave = () => {
      standing.current?.remove();
      standing.current = null;
    };
    const place = (e: HTMLElement) => {
      e.className = 'p-preview__image';
      if (url !== null) e.dataset.src = url;
      e.setAttribute('style', styleNow.current);
      shown.current = e;
      el = e;
      box.current!.appendChild(e);
      loaded.current(e);
    };
    const showFull = () => {
      const img = new Image();
      img.alt = '';
      img.draggable = false;
      img.decoding = 'async';
      // The thumbnail stays beneath until the full picture is in.
      img.addEventListener('load', leave, { once: true });
      img.src = url!;
      place(img);
    };
    if (standIn && !rendition?.image) {
      standIn.className = 'p-preview__standin';
      standIn.setAttribute('style', styleNow.current);
      standing.current = standIn;
      box.current!.appendChild(standIn);
      stoodIn.current();
    }
    if (url === null) {
      // only the thumbnail until the photo's address is known
    } else if (!rendition) showFull();
    else if (rendition.image) place(rendition.image);
    else {
      rendition.ready.then((r) => {
        if (over) return;
        if (r.image) {
          leave();
          place(r.image);
        } else showFull();
      });
    }
    return () => {
      over = true;
      (el as HTMLElement | null)?.remove();
      leave();
    };
  }, [url, rendition, standIn]);
  useLayoutEffect(() => {
    shown.current?.setAttribute('style', style);
    standing.current?.setAttribute('style', style);
  }, [style]);
  return <div ref={box} style={{ display: 'contents' }} />;
}
