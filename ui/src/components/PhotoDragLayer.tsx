// The drag ghost and the move confirmation of photos dragged onto a folder.
import { useState } from 'preact/hooks';
import { errorText } from '../api/bridge';
import { transferImages } from '../api/commands';
import { mainStore } from '../stores/mainStore';
import { viewStore } from './viewStore';

const nameOf = (p: string) => {
  const parts = p.split('/').filter(Boolean);
  return parts[parts.length - 1] ?? p;
};

export function DragGhost() {
  const { drag, hoverDir } = viewStore.value;
  if (!drag) return null;
  const what = drag.paths.length === 1 ? nameOf(drag.paths[0]) : `${drag.paths.length} 枚`;
  return (
    <div class="p-drag-ghost" style={{ left: `${drag.x + 12}px`, top: `${drag.y + 12}px` }}>
      {hoverDir ? `${what} → ${nameOf(hoverDir)}` : what}
    </div>
  );
}

export function MovePhotosDialog({ beforeMove, browseAgain }: { beforeMove: () => Promise<unknown>; browseAgain: () => Promise<unknown> }) {
  const pending = viewStore.value.pendingMove;
  const [moving, setMoving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!pending) return null;
  const close = () => {
    viewStore.setPendingMove(null);
    setError(null);
  };
  const confirm = async () => {
    if (moving) return;
    setMoving(true);
    setError(null);
    try {
      await beforeMove();
      await transferImages(pending.paths, pending.dest);
      mainStore.clearChecked();
      await browseAgain();
      close();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setMoving(false);
    }
  };
  return (
    <div class="c-modal" role="dialog" aria-modal="true" aria-label="写真を移動">
      <div class="c-modal__box">
        <h2 class="c-modal__title">写真を移動</h2>
        <button type="button" class="c-icon-button c-modal__close" aria-label="キャンセル" disabled={moving} onClick={close}>✕</button>
        <p class="c-modal__text">{`${pending.paths.length} 枚を「${nameOf(pending.dest)}」へ移動します。編集データも一緒に移動します。`}</p>
        <p class="c-modal__path">{pending.dest}</p>
        {error && <div class="c-alert" role="alert">{error}</div>}
        <div class="c-modal__actions">
          <button type="button" class="c-button" disabled={moving} onClick={close}>キャンセル</button>
          <button type="button" class="c-button c-button--primary" disabled={moving} onClick={() => void confirm()}>
            {moving ? '処理中…' : '移動'}
          </button>
        </div>
      </div>
    </div>
  );
}
