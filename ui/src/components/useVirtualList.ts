// The list virtualiser bound to a Preact component: only the items in view
// (plus the overscan) are created; the component re-renders when the range
// or the sizes change.
import { Virtualizer, elementScroll, observeElementOffset, observeElementRect, type VirtualItem } from '@tanstack/virtual-core';
import { useEffect, useLayoutEffect, useReducer, useRef, useState } from 'preact/hooks';

export interface VirtualListOptions {
  count: number;
  getScrollElement: () => HTMLElement | null;
  size: number;
  horizontal?: boolean;
  gap?: number;
  paddingStart?: number;
  paddingEnd?: number;
  overscan: number;
}

export function useVirtualList(o: VirtualListOptions): {
  items: VirtualItem[];
  totalSize: number;
  virtualizer: Virtualizer<HTMLElement, HTMLElement>;
} {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const options = {
    count: o.count,
    getScrollElement: o.getScrollElement,
    estimateSize: () => o.size,
    horizontal: o.horizontal ?? false,
    gap: o.gap ?? 0,
    paddingStart: o.paddingStart ?? 0,
    paddingEnd: o.paddingEnd ?? 0,
    overscan: o.overscan,
    scrollToFn: elementScroll,
    observeElementRect,
    observeElementOffset,
    onChange: () => rerender(0),
  };
  const [virtualizer] = useState(() => new Virtualizer<HTMLElement, HTMLElement>(options));
  virtualizer.setOptions(options);
  useEffect(() => virtualizer._didMount(), []);
  useLayoutEffect(() => virtualizer._willUpdate());
  // A new size estimate only counts after the kept measurements are dropped.
  const lastSize = useRef(o.size);
  useLayoutEffect(() => {
    if (lastSize.current !== o.size) {
      lastSize.current = o.size;
      virtualizer.measure();
    }
  }, [o.size]);
  return { items: virtualizer.getVirtualItems(), totalSize: virtualizer.getTotalSize(), virtualizer };
}
