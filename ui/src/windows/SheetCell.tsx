import { useEffect, useState } from 'preact/hooks';
import { assetUrl, errorText, getThumbnail } from '../api';
import type { PhotoMeta } from '../stores/photoMeta';

const LABEL_COLOURS: Record<string, string> = {
  red: '#e53935', yellow: '#fbc02d', green: '#43a047', blue: '#1e88e5', purple: '#8e24aa',
};

interface Props {
  path: string;
  side: number;
  current: boolean;
  checked: boolean;
  meta: PhotoMeta | undefined;
  onClick: (e: MouseEvent) => void;
  onToggleCheck: () => void;
}

// The sheet's cell: the thumbnail with its marks in fixed places. The main
// window's thumbnail cell takes its place where both are built together.
export function SheetCell({ path, side, current, checked, meta, onClick, onToggleCheck }: Props) {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setUrl(null);
    getThumbnail(path, false).then(
      (t) => live && setUrl(assetUrl(t.path)),
      (e) => console.error('thumbnail failed', errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [path]);
  const rating = meta?.rating ?? 0;
  const label = meta?.label ?? null;
  const status = meta?.selectionStatus ?? 'none';
  return (
    <div
      class={`p-sheet-cell${current ? ' is-current' : ''}${checked ? ' is-checked' : ''}${status === 'rejected' ? ' is-rejected' : ''}`}
      style={{ width: `${side}px`, height: `${side}px` }}
      data-path={path}
      onClick={onClick}
    >
      {url ? <img class="p-sheet-cell__image" src={url} alt="" draggable={false} /> : <div class="p-sheet-cell__placeholder" />}
      <button
        type="button"
        class="p-sheet-cell__check"
        aria-pressed={checked}
        onClick={(e) => {
          e.stopPropagation();
          onToggleCheck();
        }}
      >
        {checked ? '✓' : ''}
      </button>
      <div class="p-sheet-cell__marks">
        {label && <span class="p-sheet-cell__label" style={{ background: LABEL_COLOURS[label] }} />}
        {rating > 0 && <span class="p-sheet-cell__stars">{'★'.repeat(rating)}</span>}
        {status === 'picked' && <span class="p-sheet-cell__pick">✓</span>}
        {status === 'rejected' && <span class="p-sheet-cell__reject">×</span>}
      </div>
    </div>
  );
}
