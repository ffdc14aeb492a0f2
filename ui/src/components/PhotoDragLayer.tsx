// The drag ghost and the move confirmation of photos dragged onto a folder.
import { useRef, useState } from 'preact/hooks';
import { errorText } from '../api/bridge';
import { transferImages } from '../api/commands';
import { mainStore } from '../stores/mainStore';
import { keepFocusOnBackdrop, useModalKeys } from './modalKeys';
import { type ViewState, viewStore } from './viewStore';

type PendingMove = NonNullable<ViewState['pendingMove']>;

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

interface MoveProps { beforeMove: () => Promise<unknown>; browseAgain: () => Promise<unknown> }

export function MovePhotosDialog(props: MoveProps) {
  const pending = viewStore.value.pendingMove;
  // keyed by the move so each confirmation takes the focus afresh
  return pending ? <MoveBox key={`${pending.dest}\n${pending.paths.join('\n')}`} pending={pending} {...props} /> : null;
}

function MoveBox({ pending, beforeMove, browseAgain }: MoveProps & { pending: PendingMove }) {
  const [moving, setMoving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const close = () => viewStore.setPendingMove(null);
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
  useModalKeys(box, { busy: moving, onClose: close }, cancel);
  return (
    <div class="c-modal" role="dialog" aria-modal="true" aria-label="写真を移動" onMouseDown={keepFocusOnBackdrop}>
      <div class="c-modal__box" tabIndex={-1} ref={box}>
        <h2 class="c-modal__title">写真を移動</h2>
        <button type="button" class="c-icon-button c-modal__close" aria-label="キャンセル" disabled={moving} onClick={close}>✕</button>
        <p class="c-modal__text">{`${pending.paths.length} 枚を「${nameOf(pending.dest)}」へ移動します。編集データも一緒に移動します。`}</p>
        <p class="c-modal__path">{pending.dest}</p>
        {error && <div class="c-alert" role="alert">{error}</div>}
        <div class="c-modal__actions">
          <button type="button" ref={cancel} class="c-button" disabled={moving} onClick={close}>キャンセル</button>
          <button type="button" class="c-button c-button--primary" disabled={moving} onClick={() => void confirm()}>
            {moving ? '処理中…' : '移動'}
          </button>
        </div>
      </div>
    </div>
  );
}
