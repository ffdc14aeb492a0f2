// The splitters between the centre and the panes, the pane items that wrap
// each section (resizable, reorderable by the header), and the bars of
// collapsed panes.
import type { ComponentChildren } from 'preact';
import { signal } from '@preact/signals';
import { useRef, useState } from 'preact/hooks';
import type { PaneSide } from './paneLayout';

export function Splitter({ edge, size, onResize }: { edge: 'left' | 'right' | 'bottom'; size: number; onResize: (s: number) => void }) {
  const drag = useRef<{ x: number; y: number; size: number; id: number; cursor: string; select: string } | null>(null);
  const [active, setActive] = useState(false);
  const end = () => {
    const d = drag.current;
    if (!d) return;
    document.body.style.cursor = d.cursor;
    document.body.style.userSelect = d.select;
    drag.current = null;
    setActive(false);
  };
  return (
    <div
      class={`p-splitter p-splitter--${edge}${active ? ' is-dragging' : ''}`}
      role="separator"
      aria-orientation={edge === 'bottom' ? 'horizontal' : 'vertical'}
      onPointerDown={(e) => {
        e.preventDefault();
        (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
        drag.current = { x: e.clientX, y: e.clientY, size, id: e.pointerId, cursor: document.body.style.cursor, select: document.body.style.userSelect };
        document.body.style.cursor = edge === 'bottom' ? 'ns-resize' : 'ew-resize';
        document.body.style.userSelect = 'none';
        setActive(true);
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d || d.id !== e.pointerId) return;
        const dx = e.clientX - d.x;
        const dy = e.clientY - d.y;
        onResize(edge === 'left' ? d.size + dx : edge === 'right' ? d.size - dx : d.size - dy);
      }}
      onPointerUp={end}
      onPointerCancel={end}
    />
  );
}

// Which section is being dragged, and over which; one per page.
const paneDrag = signal<{ side: PaneSide; id: string; target: { id: string; position: 'before' | 'after' } | null } | null>(null);
let justDropped = false;

export function PaneHeader({ title, collapsed, onToggle, onPress }: {
  title: string; collapsed: boolean; onToggle: () => void; onPress?: (e: MouseEvent) => void;
}) {
  return (
    <div
      class="p-pane-header"
      role="button"
      tabIndex={0}
      aria-expanded={!collapsed}
      onClick={() => {
        if (!justDropped) onToggle();
      }}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          e.stopPropagation();
          onToggle();
        }
      }}
      onMouseDown={onPress}
    >
      <span class="p-pane-header__grip" title="ドラッグして並び替え" aria-hidden="true">⠿</span>
      <span class="p-pane-header__title">{title}</span>
      <span aria-hidden="true">{collapsed ? '▸' : '▾'}</span>
    </div>
  );
}

export interface PaneItemProps {
  id: string;
  side?: PaneSide;
  size?: number;
  resizable?: boolean;
  onResize?: (height: number) => void;
  onReorder?: (id: string, target: string, position: 'before' | 'after') => void;
  header: (onPress: ((e: MouseEvent) => void) | undefined) => ComponentChildren;
  children?: ComponentChildren;
}

export function PaneItem(p: PaneItemProps) {
  const el = useRef<HTMLDivElement>(null);
  const d = paneDrag.value;
  const dragging = d?.side === p.side && d?.id === p.id;
  const dropTarget = d?.side === p.side && d?.target?.id === p.id ? d.target.position : null;

  const startReorder = p.side && p.onReorder
    ? (down: MouseEvent) => {
        if (down.button !== 0) return;
        const side = p.side!;
        let started = false;
        const move = (e: MouseEvent) => {
          if (!started) {
            if (Math.hypot(e.clientX - down.clientX, e.clientY - down.clientY) < 5) return;
            started = true;
            document.body.classList.add('is-pane-dragging');
          }
          const under = document.elementFromPoint(e.clientX, e.clientY)?.closest('[data-pane-id]') as HTMLElement | null;
          let target: { id: string; position: 'before' | 'after' } | null = null;
          if (under && under.dataset.paneSide === side && under.dataset.paneId !== p.id) {
            const r = under.getBoundingClientRect();
            target = { id: under.dataset.paneId!, position: e.clientY < r.top + r.height / 2 ? 'before' : 'after' };
          }
          paneDrag.value = { side, id: p.id, target };
        };
        const up = () => {
          window.removeEventListener('mousemove', move, true);
          window.removeEventListener('mouseup', up, true);
          if (!started) return;
          document.body.classList.remove('is-pane-dragging');
          const target = paneDrag.peek()?.target ?? null;
          paneDrag.value = null;
          if (target) p.onReorder!(p.id, target.id, target.position);
          justDropped = true;
          setTimeout(() => (justDropped = false), 150);
        };
        window.addEventListener('mousemove', move, true);
        window.addEventListener('mouseup', up, true);
      }
    : undefined;

  const cls = [
    'p-pane-item', p.size !== undefined && 'p-pane-item--sized', dragging && 'is-dragging',
    dropTarget === 'before' && 'is-drop-before', dropTarget === 'after' && 'is-drop-after',
  ].filter(Boolean).join(' ');
  return (
    <div ref={el} class={cls} data-pane-id={p.id} data-pane-side={p.side} style={p.size !== undefined ? { height: `${p.size}px` } : undefined}>
      {p.header(startReorder)}
      <div class="p-pane-item__body">{p.children}</div>
      {(p.resizable ?? true) && p.onResize && (
        <div
          class="p-pane-item__resize"
          title="ドラッグでサイズ変更"
          onMouseDown={(e) => {
            e.preventDefault();
            e.stopPropagation();
            const startY = e.clientY;
            const startH = el.current?.getBoundingClientRect().height ?? p.size ?? 120;
            const move = (m: MouseEvent) => p.onResize!(Math.max(48, startH + m.clientY - startY));
            const up = () => {
              window.removeEventListener('mousemove', move);
              window.removeEventListener('mouseup', up);
            };
            window.addEventListener('mousemove', move);
            window.addEventListener('mouseup', up);
          }}
        />
      )}
    </div>
  );
}

export function CollapsedPaneBar({ label, arrow, horizontal, onExpand }: { label: string; arrow: string; horizontal?: boolean; onExpand: () => void }) {
  return (
    <button
      type="button"
      class={horizontal ? 'p-collapsed-bar p-collapsed-bar--horizontal' : 'p-collapsed-bar'}
      aria-label={`expand ${label}`}
      onClick={onExpand}
    >
      <span aria-hidden="true">{arrow}</span>
      <span class="p-collapsed-bar__label">{label}</span>
    </button>
  );
}
