// Asked when the main window is to close while some edits are not on disk
// (a write failed: a full disk, a card taken out; or the writes ran out of
// time): it names the photos and lets the user keep the window open, or
// close it and lose those edits.
import { useTexts } from '../i18n/translate';
import type { Unsaved } from '../services/recordWriteBack';
import { DialogFrame, showDialog } from './DialogFrame';
import { pathParts } from './exportOptions';

const TEXTS = {
  ja: {
    title: '編集内容を保存できませんでした',
    text: '次の写真の編集内容はまだ保存されていません。このまま閉じると失われます。',
    late: '時間内に保存できませんでした',
    keep: '閉じずに戻る',
    close: '保存せずに閉じる',
    closeLabel: '閉じずに戻る',
  },
  en: {
    title: 'Edits not saved',
    text: 'The edits of these photos are not saved yet. They are lost if the window closes now.',
    late: 'Not saved in time',
    keep: 'Keep window open',
    close: 'Close without saving',
    closeLabel: 'Keep window open',
  },
} as const;

interface Props {
  unsaved: readonly Unsaved[];
  onChoice: (close: boolean) => void;
}

export function UnsavedCloseDialog({ unsaved, onChoice }: Props) {
  const { language } = useTexts();
  const tx = TEXTS[language];
  return (
    <DialogFrame
      title={tx.title}
      closeLabel={tx.closeLabel}
      onClose={() => onChoice(false)}
      closable
      outsideCloses={false}
      footer={
        <>
          <button type="button" class="c-button c-button--danger" onClick={() => onChoice(true)}>{tx.close}</button>
          <button type="button" class="c-button c-button--primary" onClick={() => onChoice(false)}>{tx.keep}</button>
        </>
      }
    >
      <p>{tx.text}</p>
      <ul class="c-dialog__list p-unsaved__list" data-testid="unsaved-photos">
        {unsaved.map((u) => (
          <li key={u.path} class="p-unsaved__item">
            <span class="p-unsaved__name">{pathParts.basename(u.path)}</span>
            <span class="c-dialog__error p-unsaved__reason">{u.error ?? tx.late}</span>
          </li>
        ))}
      </ul>
    </DialogFrame>
  );
}

// Shows the question; answers true when the user chose to close anyway.
export function askToCloseUnsaved(unsaved: readonly Unsaved[]): Promise<boolean> {
  return new Promise((resolve) => {
    showDialog((dismiss) => (
      <UnsavedCloseDialog
        unsaved={unsaved}
        onChoice={(closeAnyway) => {
          dismiss();
          resolve(closeAnyway);
        }}
      />
    ));
  });
}
