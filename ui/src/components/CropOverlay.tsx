// The crop rectangle over the preview's uncropped frame: darkened border,
// thirds, eight handles; dragging reports each new crop at once.
import { useEffect, useRef } from 'preact/hooks';
import type { CropRect } from '../api/types';
import { CROP_HANDLES, HANDLE_CURSORS, dragCrop, handlePosition, type CropHandle } from '../geometry/crop';
import type { Box } from '../geometry/frame';

export interface CropOverlayProps {
  crop: CropRect;
  frame: Box;
  onChange: (crop: CropRect) => void;
  interactive: boolean;
  aspectRatio: number | null;
}

export function CropOverlay(p: CropOverlayProps) {
  const root = useRef<HTMLDivElement>(null);
  const drag = useRef<{ handle: CropHandle; x: number; y: number; crop: CropRect } | null>(null);
  const latest = useRef(p);
  latest.current = p;

  useEffect(() => {
    const fraction = (e: PointerEvent) => {
      const r = root.current!.getBoundingClientRect();
      return { x: (e.clientX - r.left) / (r.width || 1), y: (e.clientY - r.top) / (r.height || 1) };
    };
    const move = (e: PointerEvent) => {
      const d = drag.current;
      if (!d) return;
      const f = fraction(e);
      latest.current.onChange(dragCrop(d.handle, d.crop, f.x - d.x, f.y - d.y, d.handle === 'move' ? null : latest.current.aspectRatio));
    };
    const end = () => {
      drag.current = null;
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
    window.addEventListener('tarvilo-update-lock', end);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
      window.removeEventListener('pointercancel', end);
      window.removeEventListener('tarvilo-update-lock', end);
    };
  }, []);

  const start = (handle: CropHandle) => (e: PointerEvent) => {
    if (!p.interactive) return;
    e.preventDefault();
    e.stopPropagation();
    const r = root.current!.getBoundingClientRect();
    drag.current = { handle, x: (e.clientX - r.left) / (r.width || 1), y: (e.clientY - r.top) / (r.height || 1), crop: p.crop };
  };

  const c = p.crop;
  const pc = (v: number) => v * 100;
  return (
    <div
      ref={root}
      class={p.interactive ? 'p-crop-overlay' : 'p-crop-overlay is-passive'}
      data-testid="crop-overlay"
      style={{ left: `${p.frame.left}px`, top: `${p.frame.top}px`, width: `${p.frame.width}px`, height: `${p.frame.height}px` }}
      onPointerDown={start('move')}
      onDblClick={(e) => e.stopPropagation()}
    >
      <svg class="p-crop-overlay__svg" viewBox="0 0 100 100" preserveAspectRatio="none" aria-hidden="true">
        <path
          fill="rgba(0,0,0,0.55)"
          fill-rule="evenodd"
          d={`M0 0H100V100H0Z M${pc(c.x)} ${pc(c.y)}H${pc(c.x + c.width)}V${pc(c.y + c.height)}H${pc(c.x)}Z`}
        />
        <rect x={pc(c.x)} y={pc(c.y)} width={pc(c.width)} height={pc(c.height)} fill="none" stroke="#fff" stroke-width="0.4" />
        {[1, 2].map((k) => (
          <g key={k} stroke="rgba(255,255,255,0.35)" stroke-width="0.3">
            <line x1={pc(c.x + (k * c.width) / 3)} y1={pc(c.y)} x2={pc(c.x + (k * c.width) / 3)} y2={pc(c.y + c.height)} />
            <line x1={pc(c.x)} y1={pc(c.y + (k * c.height) / 3)} x2={pc(c.x + c.width)} y2={pc(c.y + (k * c.height) / 3)} />
          </g>
        ))}
      </svg>
      <div
        class="p-crop-overlay__area"
        style={{ left: `${pc(c.x)}%`, top: `${pc(c.y)}%`, width: `${pc(c.width)}%`, height: `${pc(c.height)}%` }}
      />
      {CROP_HANDLES.map((h) => {
        const pos = handlePosition(h, c);
        return (
          <div
            key={h}
            class="p-crop-overlay__handle"
            data-handle={h}
            style={{ left: `${pc(pos.x)}%`, top: `${pc(pos.y)}%`, cursor: HANDLE_CURSORS[h] }}
            onPointerDown={start(h)}
          />
        );
      })}
    </div>
  );
}
