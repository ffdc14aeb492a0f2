// What the native side asks the main window's page before the window closes
// (or the application quits): the close is held while the page writes its
// pending edits. When every edit reached the disk the page answers "close";
// when a write failed or the time ran out it shows which photos are not saved
// and answers "ask", and the native side then waits for the user's choice
// (`__tarviloCloseChoice`): close anyway, or keep the window open.
import { askToCloseUnsaved } from '../dialogs/UnsavedCloseDialog';
import { flushBeforeClose } from '../services/recordWriteBack';

// The writes' time at a close; the native side waits a little longer for the
// page's answer before it takes the page for hung.
export const CLOSE_FLUSH_LIMIT_MS = 4000;

export type CloseAnswer = 'close' | 'ask';

declare global {
  interface Window {
    __tarviloBeforeClose?: () => Promise<CloseAnswer>;
    __tarviloCloseChoice?: () => Promise<boolean>;
  }
}

export function installCloseGuard(
  flush: (limitMs: number) => ReturnType<typeof flushBeforeClose> = flushBeforeClose,
  ask: typeof askToCloseUnsaved = askToCloseUnsaved,
): () => void {
  // The question on screen, if any: a second request (Quit while the window's
  // close waits) is given the same question, not a second one.
  let asking: Promise<boolean> | null = null;
  let lastChoice: Promise<boolean> = Promise.resolve(true);
  window.__tarviloBeforeClose = async () => {
    if (asking) return 'ask';
    const unsaved = await flush(CLOSE_FLUSH_LIMIT_MS);
    if (unsaved.length === 0) return 'close';
    const question = ask(unsaved);
    asking = question;
    // Answered: the next close asks anew (the edits may be saved by then).
    void question.then(() => {
      if (asking === question) asking = null;
    });
    lastChoice = question;
    return 'ask';
  };
  window.__tarviloCloseChoice = () => lastChoice;
  return () => {
    delete window.__tarviloBeforeClose;
    delete window.__tarviloCloseChoice;
  };
}
