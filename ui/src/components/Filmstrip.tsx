// The filtered photos in one scrolling row below the preview. Only the cells
// in view and eight on each side exist.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { scrollForThumbDrag, scrollForTrackPress, scrollbarThumb } from '../geometry/lists';
import { mainStore, visiblePaths } from '../stores/mainStore';
import { useT } from '../i18n/translate';
import { paneLayout, paneLayoutSignal } from './paneLayout';
import { cellInputs, cellKey, currentVisibleIndex, useStableClick } from './photoLists';
import { SizeControl } from './SizeControl';
import { ThumbnailCell } from './ThumbnailCell';
import { useVirtualList } from './useVirtualList';

export const FILMSTRIP_GAP = 4;
// How long the strip waits for the preview's frame before it follows anyway
// (the grid is shown, or the photo failed).
export const STRIP_FOLLOW_WAIT_MS = 200;

export function Filmstrip() {
  const t = useT();
  const s = mainStore.value;
  const visible = visiblePaths.value;
  const size = paneLayoutSignal.value.filmstripThumbSize;
  const scroller = useRef<HTMLDivElement>(null);
  const anchor = useRef<number | null>(null);
  const { items, totalSize, virtualizer } = useVirtualList({
    count: visible.length,
    getScrollElement: () => scroller.current,
    size: size + FILMSTRIP_GAP,
    horizontal: true,
    overscan: 8,
  });
  const current = currentVisibleIndex(s, visible);

  // The strip follows the current photo once the preview has presented the
  // photo's frame: scrolling repaints the strip's thumbnails, which in
  // software painting would hold back the frame the photographer waits for.
  const currentPath = current >= 0 ? visible[current] : null;
  useEffect(() => {
    if (current < 0) return;
    const go = () => {
      stop();
      virtualizer.scrollToIndex(current, { align: 'center' });
    };
    const onStage = (e: Event) => {
      const d = (e as CustomEvent<{ stage: string; path: string }>).detail;
      if (d.stage === 'painted' && d.path === currentPath) go();
    };
    const timer = setTimeout(go, STRIP_FOLLOW_WAIT_MS);
    const stop = () => {
      window.removeEventListener('tarvilo:preview', onStage);
      clearTimeout(timer);
    };
    window.addEventListener('tarvilo:preview', onStage);
    return stop;
  }, [current, currentPath, visible.length]);

  const sizeControl = (
    <SizeControl
      value={size} min={48} max={240} step={4}
      title={`${t('filmstrip.thumbSize')}: ${size}px`}
      onChange={(v) => paneLayout.setFilmstripThumbSize(v)}
    />
  );

  if (s.paths.length === 0 || visible.length === 0) {
    return (
      <div class="p-filmstrip">
        <div class="p-filmstrip__toolbar">{sizeControl}</div>
        <div class="p-filmstrip__empty">{t(s.paths.length === 0 ? 'filmstrip.noImages' : 'filmstrip.noFilterResults')}</div>
      </div>
    );
  }

  const onClick = useStableClick(visible, anchor);

  return (
    <div class="p-filmstrip">
      <div class="p-filmstrip__toolbar">{sizeControl}</div>
      <div class="p-filmstrip__scroller" ref={scroller} data-testid="filmstrip">
        <div class="p-filmstrip__strip" style={{ width: `${totalSize}px`, height: `${size}px` }}>
          {items.map((it) => {
            const path = visible[it.index];
            return (
              <ThumbnailCell key={cellKey(path)} {...cellInputs(s, path, it.index === current, size)} start={it.start} onClick={onClick} />
            );
          })}
        </div>
      </div>
      <FilmstripScrollbar scroller={scroller} total={totalSize} />
    </div>
  );
}

export function FilmstripScrollbar({ scroller, total }: { scroller: { current: HTMLElement | null }; total: number }) {
  const track = useRef<HTMLDivElement>(null);
  const [geom, setGeom] = useState({ visible: 0, track: 0, scroll: 0 });
  const dragging = useRef<{ x: number; scroll: number; id: number } | null>(null);

  const read = () => {
    const el = scroller.current;
    const tr = track.current;
    if (!el || !tr) return;
    setGeom({ visible: el.clientWidth, track: tr.clientWidth, scroll: el.scrollLeft });
  };
  useLayoutEffect(() => {
    read();
    const el = scroller.current;
    if (!el) return;
    const onScroll = () => {
      if (!dragging.current) read();
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    const ro = new ResizeObserver(read);
    ro.observe(el);
    if (track.current) ro.observe(track.current);
    return () => {
      el.removeEventListener('scroll', onScroll);
      ro.disconnect();
    };
  }, [scroller.current]);
  useLayoutEffect(read, [total]);

  const thumb = scrollbarThumb(total, geom.visible, geom.track, geom.scroll);
  const setScroll = (v: number) => {
    if (scroller.current) scroller.current.scrollLeft = v;
    setGeom((g) => ({ ...g, scroll: v }));
  };

  return (
    <div
      ref={track}
      class={thumb.active ? 'p-filmstrip-scrollbar' : 'p-filmstrip-scrollbar is-inactive'}
      role="scrollbar"
      aria-orientation="horizontal"
      aria-valuemin={0}
      aria-valuemax={Math.max(0, total - geom.visible)}
      aria-valuenow={Math.round(geom.scroll)}
      onPointerDown={(e) => {
        if (e.target !== track.current) return;
        const x = e.clientX - track.current!.getBoundingClientRect().left;
        setScroll(scrollForTrackPress(x, total, geom.visible, geom.track, thumb.width));
      }}
    >
      {thumb.active && (
        <div
          class={dragging.current ? 'p-filmstrip-scrollbar__thumb is-dragging' : 'p-filmstrip-scrollbar__thumb'}
          style={{ width: `${thumb.width}px`, left: `${thumb.offset}px` }}
          onPointerDown={(e) => {
            e.preventDefault();
            (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
            dragging.current = { x: e.clientX, scroll: scroller.current?.scrollLeft ?? 0, id: e.pointerId };
          }}
          onPointerMove={(e) => {
            const d = dragging.current;
            if (!d || d.id !== e.pointerId) return;
            setScroll(scrollForThumbDrag(d.scroll, e.clientX - d.x, total, geom.visible, geom.track, thumb.width));
          }}
          onPointerUp={() => {
            dragging.current = null;
            read();
          }}
          onPointerCancel={() => {
            dragging.current = null;
          }}
        />
      )}
    </div>
  );
}
