// Moves the checked photos, with their records, into another folder.
import { useRef, useState } from 'preact/hooks';
import { errorText, pickDirectory, transferImages } from '../api';
import { flushRecords } from '../services/recordWriteBack';
import { mainStore } from '../stores/mainStore';
import { DialogFrame, showDialog } from './DialogFrame';

// The checked photos that are listed, in display order.
export const moveTargets = (s = mainStore.peek()): string[] => s.paths.filter((p) => s.checkedPaths.has(p));

interface Props {
  onClose: () => void;
  beforeTransfer: () => Promise<void>;
}

export function MoveSelectedDialog({ onClose, beforeTransfer }: Props) {
  const [photos] = useState(() => moveTargets());
  const [destination, setDestination] = useState('');
  const [step, setStep] = useState<'choosing' | 'confirming'>('choosing');
  const [moving, setMoving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const guard = useRef(false);
  const count = photos.length;

  const choose = async () => {
    try {
      const dir = await pickDirectory();
      if (dir !== null) {
        setDestination(dir);
        setError(null);
      }
    } catch (e) {
      setError(errorText(e));
    }
  };

  const move = async () => {
    if (guard.current) return;
    guard.current = true;
    setMoving(true);
    setError(null);
    try {
      // Every pending edit is written before its record file moves.
      await beforeTransfer();
      await transferImages(photos, destination);
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      guard.current = false;
      setMoving(false);
    }
  };

  return (
    <DialogFrame
      title="選択画像を移動"
      closeLabel="閉じる"
      onClose={onClose}
      closable={!moving}
      escapeCloses={false}
      outsideCloses={false}
      footer={
        step === 'choosing' ? (
          <>
            <button type="button" class="c-button" onClick={onClose}>キャンセル</button>
            <button
              type="button"
              class="c-button c-button--primary"
              disabled={!destination || count === 0}
              onClick={() => setStep('confirming')}
            >
              確認へ
            </button>
          </>
        ) : (
          <>
            <button type="button" class="c-button" disabled={moving} onClick={() => setStep('choosing')}>戻る</button>
            <button type="button" class="c-button c-button--primary" disabled={moving} onClick={() => void move()}>
              {moving ? '移動中…' : `${count} 枚を移動`}
            </button>
          </>
        )
      }
    >
      <p>チェックで選択した {count} 枚の画像を移動します。</p>
      <div class="c-dialog__field">
        <span class="c-dialog__label">移動先フォルダ</span>
        <div class="c-dialog__row">
          <span class="c-dialog__path">{destination || '未選択'}</span>
          {step === 'choosing' && (
            <button type="button" class="c-button c-button--small" onClick={() => void choose()}>選択</button>
          )}
        </div>
      </div>
      <p class="c-dialog__note">
        レート・ラベル・採用／除外・現像などの編集データも引き継ぎます。同名ファイルがある場合は連番を付けます。
      </p>
      {step === 'confirming' && <p class="c-dialog__warning">元のフォルダから画像を移動します。この操作はUndoで元に戻せません。</p>}
      {error && <p class="c-dialog__error" role="alert">{error}</p>}
    </DialogFrame>
  );
}

export function openMoveSelectedDialog(): (() => void) | null {
  if (moveTargets().length === 0) return null;
  return showDialog((close) => <MoveSelectedDialog onClose={close} beforeTransfer={() => flushRecords()} />);
}
