// The update banner (top bar) and badge (status bar) of the main window.
import type { ComponentChildren, RefObject } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useModalKeys } from '../components/modalKeys';
import { openUrl } from '../api/dialogs';
import { useTexts, type Texts } from '../i18n/translate';
import type { TextKey } from '../i18n/texts';
import { checkVersion, type UpdateController, type UpdatePhaseState } from '../update/updateController';
import { activeUpdateController, updateState } from '../update/startUpdates';
import '../dialogs/dialogs.css';

const MAKER_HOST: string = (import.meta.env.VITE_TARVILO_MAKER_HOST as string | undefined) || 'tarvilo.invalid';
const site = (path: string) => `https://${MAKER_HOST}/${path}`;

// The release notes of a version; the version is checked before it goes
// into an address.
export const releaseNotesUrl = (version: string): string => site(`releases/v${checkVersion(version)}/`);
export const downloadPageUrl = (): string => site('download/');

export function phaseText(t: Texts['t'], s: UpdatePhaseState): string {
  if (s.phase === 'idle') return '';
  return t(`updates.${s.phase}` as TextKey, { version: s.version ?? '' });
}

interface BannerProps {
  state?: UpdatePhaseState;
  controller?: UpdateController | null;
}

export function UpdateBanner({ state, controller }: BannerProps) {
  const { t } = useTexts();
  const s = state ?? updateState.value;
  const c = controller === undefined ? activeUpdateController : controller;
  const [linkError, setLinkError] = useState(false);
  if (s.phase === 'idle') return null;
  const open = async (url: () => string) => {
    setLinkError(false);
    try {
      await openUrl(url());
    } catch {
      setLinkError(true);
    }
  };
  const text = phaseText(t, s) + (linkError ? ` ${t('updates.linkError')}` : '');
  const known = s.total !== undefined && s.total !== null && s.total !== 0;
  return (
    <div class="p-update-banner" title={text} role="status">
      <span class="p-update-banner__text">{text}</span>
      {s.phase === 'downloading' &&
        (known ? (
          <progress class="p-update-banner__progress" value={s.received ?? 0} max={s.total!} />
        ) : (
          <progress class="p-update-banner__progress" />
        ))}
      {s.version && (
        <button type="button" class="c-button" onClick={() => void open(() => releaseNotesUrl(s.version!))}>
          {t('updates.notes')}
        </button>
      )}
      {s.phase === 'available' && (
        <button type="button" class="c-button c-button--primary" onClick={() => void c?.downloadUpdate()}>
          {t('updates.update')}
        </button>
      )}
      {s.phase === 'error' && (
        <button
          type="button"
          class="c-button"
          onClick={() => void open(() => (s.version ? releaseNotesUrl(s.version) : downloadPageUrl()))}
        >
          {t('updates.download')}
        </button>
      )}
      {['available', 'waiting', 'error', 'current'].includes(s.phase) && (
        <button type="button" class="c-button" onClick={() => c?.deferUpdate()}>
          {s.phase === 'current' ? t('common.close') : t('updates.later')}
        </button>
      )}
    </div>
  );
}

export function UpdateBadge({ state, controller }: BannerProps) {
  const { t } = useTexts();
  const s = state ?? updateState.value;
  const c = controller === undefined ? activeUpdateController : controller;
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const no = useRef<HTMLButtonElement>(null);
  const confirmMode = s.phase === 'available' || (s.manual === true && ['checking', 'current', 'error'].includes(s.phase));

  useEffect(() => {
    if (s.phase === 'idle') setOpen(false);
    else if (s.manual) setOpen(true);
  }, [s]);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    // The modal pop-over takes its keys itself (ConfirmPop).
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      setOpen(false);
      button.current?.focus();
    };
    document.addEventListener('mousedown', onDown);
    if (!confirmMode) document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [open, confirmMode, s.phase]);

  if (s.phase === 'idle') return null;
  const text = phaseText(t, s);
  return (
    <div class="p-update-badge" ref={root}>
      <button
        type="button"
        ref={button}
        class="p-update-badge__button"
        title={text}
        aria-label={text}
        onClick={() => setOpen(!open)}
      >
        {s.phase === 'available' ? t('updates.badge') : text}
      </button>
      {open && confirmMode && (
        <ConfirmPop key={s.phase === 'available' ? 'ask' : 'banner'} onClose={() => setOpen(false)} returnFocus={button} initialFocus={s.phase === 'available' ? no : undefined}>
          {s.phase === 'available' ? (
            <>
              <p>{t('updates.confirm', { version: s.version ?? '' })}</p>
              <div class="c-dialog__footer">
                <button type="button" class="c-button c-button--primary" onClick={() => { setOpen(false); void c?.downloadUpdate(); }}>
                  {t('updates.yes')}
                </button>
                <button type="button" ref={no} class="c-button" onClick={() => { setOpen(false); c?.deferUpdate(); }}>
                  {t('updates.no')}
                </button>
              </div>
            </>
          ) : (
            <UpdateBanner state={s} controller={c} />
          )}
        </ConfirmPop>
      )}
      {open && !confirmMode && (
        <div class="p-update-badge__pop" role="region" aria-label={t('updates.badgeDetails')}>
          <UpdateBanner state={s} controller={c} />
        </div>
      )}
    </div>
  );
}

// The badge's pop-over in confirm mode: a modal box, holding the keyboard
// like every other (no photo shortcut acts while it asks).
function ConfirmPop(p: {
  onClose: () => void;
  returnFocus: RefObject<HTMLElement>;
  initialFocus?: RefObject<HTMLElement>;
  children: ComponentChildren;
}) {
  const box = useRef<HTMLDivElement>(null);
  useModalKeys(box, { busy: false, onClose: p.onClose }, p.initialFocus, p.returnFocus);
  return (
    <div class="p-update-badge__pop p-update-badge__pop--modal" role="dialog" aria-modal="true" tabIndex={-1} ref={box}>
      {p.children}
    </div>
  );
}
