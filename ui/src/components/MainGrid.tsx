// The filtered photos as a scrolling grid in place of the preview. Rows are
// virtualised (two rows of overscan); photos can be dragged onto a folder.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { GRID_GAP, GRID_PADDING, gridColumns } from '../geometry/lists';
import { mainStore, visiblePaths } from '../stores/mainStore';
import { useT } from '../i18n/translate';
import { cellInputs, cellKey, currentVisibleIndex, useStableClick } from './photoLists';
import { startPhotoDrag } from './photoDrag';
import { SizeControl } from './SizeControl';
import { ThumbnailCell } from './ThumbnailCell';
import { useVirtualList } from './useVirtualList';

export function MainGrid() {
  const t = useT();
  const s = mainStore.value;
  const visible = visiblePaths.value;
  const [thumbSize, setThumbSize] = useState(160);
  const [width, setWidth] = useState(0);
  const scroller = useRef<HTMLDivElement>(null);
  const anchor = useRef<number | null>(null);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    setWidth(el.clientWidth);
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, [scroller.current]);

  const { columns, cellSize } = gridColumns(width, thumbSize);
  const rows = width > 0 ? Math.ceil(visible.length / columns) : 0;
  const { items, totalSize, virtualizer } = useVirtualList({
    count: rows,
    getScrollElement: () => scroller.current,
    size: cellSize,
    gap: GRID_GAP,
    paddingStart: GRID_PADDING,
    paddingEnd: GRID_PADDING,
    overscan: 2,
  });
  const measureKey = `${cellSize}:${columns}`;
  useLayoutEffect(() => virtualizer.measure(), [measureKey]);

  const current = currentVisibleIndex(s, visible);
  useEffect(() => {
    if (current >= 0 && columns > 0 && rows > 0) virtualizer.scrollToIndex(Math.floor(current / columns), { align: 'auto' });
  }, [current, columns, width, cellSize]);

  const sizeControl = (
    <SizeControl
      value={thumbSize} min={80} max={320} step={8}
      title={`${t('contactSheet.thumbSize')}: ${thumbSize}px`}
      onChange={setThumbSize}
    />
  );
  const empty = s.paths.length === 0 ? t('contactSheet.noImages') : visible.length === 0 ? t('contactSheet.noFilterResults') : null;

  const onClick = useStableClick(visible, anchor);


  return (
    <div class="p-grid" data-testid="grid">
      <div class="p-grid__toolbar">{sizeControl}</div>
      {empty !== null ? (
        <div class="p-grid__empty">{empty}</div>
      ) : (
        <div class={virtualizer.isScrolling ? 'p-grid__scroller is-scrolling' : 'p-grid__scroller'} ref={scroller}>
          <div class="p-grid__rows" style={{ height: `${totalSize}px` }}>
            {items.map((row) => {
              const from = row.index * columns;
              const rowPaths = visible.slice(from, from + columns);
              return (
                <div key={row.index} class="p-grid__row" style={{ top: `${row.start}px`, height: `${cellSize}px` }}>
                  {rowPaths.map((path, k) => (
                    <ThumbnailCell
                      key={cellKey(path)}
                      {...cellInputs(s, path, from + k === current, cellSize)}
                      onClick={onClick}
                      onMouseDown={startPhotoDrag}
                    />
                  ))}
                </div>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}
