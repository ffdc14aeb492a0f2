// One square cell of a strip or grid: the thumbnail with the photo's
// geometry and development, and the culling marks in fixed places. The cell
// keeps its size from the first frame, so nothing moves while images arrive.
import { memo } from 'preact/compat';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import type { CropRect, Develop, Label, SelectionStatus } from '../api/types';
import { cellFrame, croppedCell, fillScale, pictureTransform, quarterTurn, turnedImageBox } from '../geometry/frame';
import { developDefaults, developPreviewFilter, isRawPath } from '../stores/photoMeta';
import { editedRawThumbnails } from './editedRawThumbnails';
import { cellPictureUrl, createThumbnailLoader, type ShownThumbnail } from './thumbnailLoader';

export const LABEL_COLOURS: Record<Exclude<Label, null>, string> = {
  red: '#e53935', yellow: '#fbc02d', green: '#43a047', blue: '#1e88e5', purple: '#8e24aa',
};
export const GROUP_COLOURS = ['#e53935', '#fb8c00', '#fdd835', '#43a047', '#00acc1', '#1e88e5', '#5e35b1', '#d81b60', '#6d4c41', '#546e7a'];

export interface ThumbnailCellProps {
  path: string;
  isCurrent: boolean;
  isChecked: boolean;
  rating: number;
  label: Label;
  selectionStatus: SelectionStatus;
  size: number;
  start?: number;
  groupId?: number;
  focusWarning: boolean;
  crop: CropRect | null;
  rotation: number;
  orientationRotation: number;
  fillRotation: boolean;
  develop: Develop | null;
  naturalSize: { w: number; h: number } | null;
  onNaturalSize?: (path: string, size: { w: number; h: number }) => void;
  onClick: (path: string, e: MouseEvent | KeyboardEvent) => void;
  onToggleCheck: (path: string) => void;
  onContextMenu?: (path: string, e: MouseEvent) => void;
  onMouseDown?: (path: string, e: MouseEvent) => void;
}

export function useThumbnail(path: string): { thumbnail: ShownThumbnail | null; onError: () => void } {
  const [thumbnail, setThumbnail] = useState<ShownThumbnail | null>(null);
  const loader = useRef<ReturnType<typeof createThumbnailLoader> | null>(null);
  if (loader.current === null) loader.current = createThumbnailLoader(setThumbnail);
  useEffect(() => {
    loader.current!.setPath(path);
  }, [path]);
  useEffect(() => () => loader.current!.dispose(), []);
  return { thumbnail, onError: () => loader.current!.onImageError() };
}

const SlidersIcon = () => (
  <svg viewBox="0 0 12 12" aria-hidden="true"><path d="M2 3h8M2 9h8" stroke="currentColor" stroke-width="1.2" /><circle cx="4" cy="3" r="1.4" fill="currentColor" /><circle cx="8" cy="9" r="1.4" fill="currentColor" /></svg>
);
const LevelIcon = () => (
  <svg viewBox="0 0 12 12" aria-hidden="true"><rect x="1" y="4" width="10" height="4" rx="1" fill="none" stroke="currentColor" stroke-width="1.1" /><circle cx="6" cy="6" r="1" fill="currentColor" /></svg>
);
const CornersIcon = () => (
  <svg viewBox="0 0 12 12" aria-hidden="true"><path d="M1 4V1h3M8 1h3v3M11 8v3H8M4 11H1V8" fill="none" stroke="currentColor" stroke-width="1.2" /></svg>
);

const isDeveloped = (d: Develop | null) =>
  !!d && (d.exposure !== 0 || d.contrast !== 0 || d.highlights !== 0 || d.shadows !== 0 || d.saturation !== 0 ||
    d.highlightProtection !== 0 || d.toneProfile !== 'standard');

// Cells re-render only when their own inputs change (a step changes two).
export const ThumbnailCell = memo(function ThumbnailCell(p: ThumbnailCellProps) {
  const { thumbnail, onError } = useThumbnail(p.path);
  void editedRawThumbnails.version.value;
  const raw = isRawPath(p.path);
  const edited = raw ? editedRawThumbnails.editedThumbnailUrl(p.path, p.develop ?? developDefaults()) : null;
  const o = quarterTurn(p.orientationRotation);
  const natural = thumbnail ? { w: thumbnail.width, h: thumbnail.height } : p.naturalSize;

  useEffect(() => {
    if (!thumbnail || !p.onNaturalSize) return;
    const n = p.naturalSize;
    if (thumbnail.width > 0 && thumbnail.height > 0 && (!n || n.w !== thumbnail.width || n.h !== thumbnail.height)) {
      p.onNaturalSize(p.path, { w: thumbnail.width, h: thumbnail.height });
    }
  }, [thumbnail, p.naturalSize?.w, p.naturalSize?.h]);

  const knownNatural = natural && natural.w > 0 && natural.h > 0 ? natural : null;
  // A crop is in the coordinates of the turned photo, so one rule serves every
  // quarter turn: the turned picture behind a clip of the crop's shape.
  const layout = p.crop && knownNatural ? croppedCell(p.size, knownNatural, o, p.crop) : null;
  const frame = layout ? layout.clip : cellFrame(p.size, knownNatural, o);
  const picture = layout ? layout.picture : { width: frame.width, height: frame.height, left: 0, top: 0 };
  const turned = turnedImageBox(picture, o);
  const scale = knownNatural ? fillScale(p.rotation, frame.width / frame.height, p.fillRotation) : fillScale(p.rotation, 1, p.fillRotation);
  // A RAW photo shown from its edited thumbnail has its development in the pixels.
  const filter = developPreviewFilter(edited ? developDefaults() : p.develop ?? developDefaults());
  // The picture's long side as painted, in device pixels (a crop or the fill
  // scale draws it larger than the cell).
  const drawnSide = Math.max(turned.width, turned.height) * scale * (window.devicePixelRatio || 1);

  const style: JSX.CSSProperties = { width: `${p.size}px`, height: `${p.size}px` };
  if (p.start !== undefined) style.transform = `translateX(${p.start}px)`;

  const cls = ['p-thumb', p.isCurrent && 'is-current', p.isChecked && 'is-checked'].filter(Boolean).join(' ');
  return (
    <div
      class={cls}
      style={style}
      role="button"
      tabIndex={0}
      data-path={p.path}
      aria-pressed={p.isCurrent}
      onClick={(e) => p.onClick(p.path, e)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          e.stopPropagation();
          p.onClick(p.path, e);
        }
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        p.onContextMenu?.(p.path, e);
      }}
      onMouseDown={p.onMouseDown ? (e) => p.onMouseDown!(p.path, e) : undefined}
    >
      {thumbnail ? (
        <div class="p-thumb__frame" style={{ width: `${frame.width}px`, height: `${frame.height}px`, left: `${frame.left}px`, top: `${frame.top}px` }}>
          <div class="p-thumb__turned" style={{ width: `${picture.width}px`, height: `${picture.height}px`, left: `${picture.left}px`, top: `${picture.top}px` }}>
            <img
              class="p-thumb__image"
              src={edited ?? cellPictureUrl(thumbnail, drawnSide)}
              alt=""
              decoding="async"
              draggable={false}
              onError={onError}
              style={{
                width: `${turned.width}px`, height: `${turned.height}px`, left: `${turned.left}px`, top: `${turned.top}px`,
                transform: pictureTransform(o, p.rotation, scale), filter,
              }}
            />
          </div>
        </div>
      ) : (
        <div class="p-thumb__placeholder" />
      )}
      <button
        type="button"
        class="p-thumb__check"
        tabIndex={-1}
        aria-label={p.isChecked ? '選択解除' : '選択'}
        onClick={(e) => {
          e.stopPropagation();
          p.onToggleCheck(p.path);
        }}
        onMouseDown={(e) => e.stopPropagation()}
      >
        {p.isChecked ? '✓' : ''}
      </button>
      <div class="p-thumb__badges">
        {p.selectionStatus === 'picked' && <span class="c-badge c-badge--picked" title="採用">✓</span>}
        {p.selectionStatus === 'rejected' && <span class="c-badge c-badge--rejected" title="除外">×</span>}
        {p.focusWarning && <span class="c-badge c-badge--focus" title="ピント注意">!</span>}
        {isDeveloped(p.develop) && <span class="c-badge" title="現像編集済み"><SlidersIcon /></span>}
        {p.rotation !== 0 && <span class="c-badge" title="角度調整済み"><LevelIcon /></span>}
        {p.crop && knownNatural && <span class="c-badge" title="クロップ済み"><CornersIcon /></span>}
      </div>
      {p.label && <span class="p-thumb__label" style={{ background: LABEL_COLOURS[p.label] }} />}
      {p.rating > 0 && (
        <span class="p-thumb__stars" aria-label={`★${p.rating}`}>
          {[1, 2, 3, 4, 5].map((i) => (
            <span key={i} class={i <= p.rating ? 'p-thumb__star is-lit' : 'p-thumb__star'}>★</span>
          ))}
        </span>
      )}
      {p.groupId !== undefined && p.groupId !== null && (
        <span class="p-thumb__group" style={{ background: GROUP_COLOURS[((p.groupId % 10) + 10) % 10] }} />
      )}
    </div>
  );
});
