// Zoom (1 to 8) and pan of the preview, by keys, wheel, drag and double click.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Box, Size } from '../geometry/frame';
import { ZOOM_STEP, actualPixelsZoom, anchoredPan, clampZoom, limitPan, type Point } from '../geometry/zoom';
import { isMacPlatform } from '../keymap/keyMap';

const typing = () => {
  const el = document.activeElement;
  return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA');
};
const blocksPointer = (t: EventTarget | null) =>
  t instanceof Element && !!t.closest('button, input, .p-crop-overlay');

export function usePreviewZoom(path: string | null, container: Size, frame: Box, natural: { w: number; h: number } | null) {
  const [zoom, setZoomState] = useState(1);
  const [pan, setPan] = useState<Point>({ x: 0, y: 0 });
  const [panning, setPanning] = useState(false);
  const live = useRef({ zoom, pan, container, frame, natural });
  live.current = { zoom, pan, container, frame, natural };
  const drag = useRef<{ x: number; y: number; pan: Point; id: number } | null>(null);

  const limited = (p: Point, z: number) => limitPan(p, live.current.frame, live.current.container, z);
  const setZoom = (z: number, anchor: Point | null = null) => {
    const prev = live.current.zoom;
    const next = clampZoom(z);
    setZoomState(next);
    setPan(limited(anchoredPan(live.current.pan, anchor, prev, next), next));
  };
  const resetZoom = () => {
    setZoomState(1);
    setPan({ x: 0, y: 0 });
  };
  const toggleZoom = () => {
    if (live.current.zoom > 1) resetZoom();
    else setZoom(actualPixelsZoom(live.current.natural?.w, live.current.frame.width));
  };

  // The zoom stays when the photo changes; the pan is limited again.
  useEffect(() => {
    setPan((p) => limited(p, live.current.zoom));
  }, [path, frame.width, frame.height, container.width, container.height]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (typing() || e.defaultPrevented) return;
      const mod = isMacPlatform() ? e.metaKey : e.ctrlKey;
      if (e.code === 'Space' && !mod && !e.shiftKey) {
        e.preventDefault();
        toggleZoom();
      } else if (mod && (e.code === 'Equal' || e.code === 'NumpadAdd')) {
        e.preventDefault();
        setZoom(live.current.zoom * ZOOM_STEP);
      } else if (mod && (e.code === 'Minus' || e.code === 'NumpadSubtract')) {
        e.preventDefault();
        setZoom(live.current.zoom / ZOOM_STEP);
      } else if (mod && (e.code === 'Digit0' || e.code === 'Numpad0')) {
        e.preventDefault();
        resetZoom();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const centreOffset = (e: { clientX: number; clientY: number }, el: HTMLElement): Point => {
    const r = el.getBoundingClientRect();
    return { x: e.clientX - r.left - r.width / 2, y: e.clientY - r.top - r.height / 2 };
  };

  return {
    zoom,
    pan,
    panning,
    setZoom,
    resetZoom,
    toggleZoom,
    onWheel(e: WheelEvent) {
      e.preventDefault();
      if (e.ctrlKey || e.metaKey) {
        const z = e.deltaY < 0 ? live.current.zoom * ZOOM_STEP : live.current.zoom / ZOOM_STEP;
        setZoom(z, centreOffset(e, e.currentTarget as HTMLElement));
      } else if (live.current.zoom > 1) {
        setPan(limited({ x: live.current.pan.x - e.deltaX, y: live.current.pan.y - e.deltaY }, live.current.zoom));
      }
    },
    onPointerDown(e: PointerEvent) {
      if (live.current.zoom <= 1 || blocksPointer(e.target)) return;
      (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
      drag.current = { x: e.clientX, y: e.clientY, pan: live.current.pan, id: e.pointerId };
      setPanning(true);
    },
    onPointerMove(e: PointerEvent) {
      const d = drag.current;
      if (!d || d.id !== e.pointerId) return;
      setPan(limited({ x: d.pan.x + e.clientX - d.x, y: d.pan.y + e.clientY - d.y }, live.current.zoom));
    },
    onPointerUp() {
      drag.current = null;
      setPanning(false);
    },
    onDblClick(e: MouseEvent) {
      if (blocksPointer(e.target)) return;
      toggleZoom();
    },
  };
}
