import { useEffect, useRef, useState } from 'preact/hooks';
import { useTexts } from '../i18n/translate';
import type { TextKey } from '../i18n/texts';
import { defaultBindings, formatBinding, keyBindingStore, sameBinding, type KeyAction } from '../keymap/keyMap';
import { captureBinding, conflictSet, filterActions } from './keyBindingLogic';

// Texts of this editor that the shared table does not carry.
const LOCAL = {
  ja: { action: 'アクション', key: 'キー', hint: '行をクリックしてキーを割り当て', none: '一致するアクションが見つかりません' },
  en: { action: 'Action', key: 'Key', hint: 'Click a row to assign a key', none: 'No matching actions' },
} as const;

export function KeyBindingDialog() {
  const { t, language } = useTexts();
  const local = LOCAL[language];
  const bindings = keyBindingStore.bindings.value;
  const defaults = defaultBindings();
  const [search, setSearch] = useState('');
  const [listening, setListening] = useState<string | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);

  useEffect(() => searchRef.current?.focus(), []);

  // Capture phase on the window: the press must reach nothing else, so no
  // shortcut of the window runs while a key is being chosen.
  useEffect(() => {
    if (!listening) return;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.key === 'Escape' || e.code === 'Escape') {
        setListening(null);
        return;
      }
      const binding = captureBinding(e);
      if (!binding) return;
      keyBindingStore.setBinding(listening, binding);
      setListening(null);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [listening]);

  const conflicts = conflictSet(bindings);
  const groups = filterActions(search, bindings, {
    actionLabel: (a) => t(`kb.action.${a}` as TextKey),
    categoryTitle: (c) => t(`kb.category.${c}` as TextKey),
  });
  const toggle = (action: string) => setListening((cur) => (cur === action ? null : action));

  return (
    <div class="p-key-bindings">
      <label class="p-key-bindings__search">
        <span aria-hidden="true">⌕</span>
        <input
          ref={searchRef}
          type="search"
          placeholder={t('kb.search')}
          value={search}
          onInput={(e) => {
            setSearch((e.target as HTMLInputElement).value);
            setListening(null);
          }}
        />
      </label>
      <div class="p-key-bindings__head">
        <span>{local.action}</span>
        <span>{local.key}</span>
      </div>
      <div class="p-key-bindings__list" role="list">
        {groups.length === 0 && <div class="p-key-bindings__empty">{local.none}</div>}
        {groups.map((g) => (
          <section key={g.category} class="p-key-bindings__group">
            <h3 class="p-key-bindings__category">{t(`kb.category.${g.category}` as TextKey)}</h3>
            {g.actions.map((action) => {
              const isListening = listening === action;
              const atDefault = sameBinding(bindings[action], defaults[action as KeyAction]);
              return (
                <div
                  key={action}
                  role="listitem"
                  tabIndex={0}
                  data-action={action}
                  class={`p-key-bindings__row${isListening ? ' is-listening' : ''}`}
                  onClick={() => toggle(action)}
                  onKeyDown={(e) => {
                    if (listening) return;
                    if (e.key === 'Enter' || e.key === ' ') {
                      e.preventDefault();
                      toggle(action);
                    }
                  }}
                >
                  <span class="p-key-bindings__dot-slot">
                    {conflicts.has(action) && <span class="p-key-bindings__conflict" title={t('kb.conflict')} />}
                  </span>
                  <span class="p-key-bindings__label">{t(`kb.action.${action}` as TextKey)}</span>
                  <span class="p-key-bindings__key">
                    {isListening ? (
                      <span class="p-key-bindings__listening">{t('kb.listening')}</span>
                    ) : (
                      <kbd class="c-key">{formatBinding(bindings[action])}</kbd>
                    )}
                  </span>
                  <button
                    type="button"
                    class="p-key-bindings__reset"
                    tabIndex={-1}
                    title={t('kb.resetBinding')}
                    aria-label={t('kb.resetBinding')}
                    disabled={atDefault}
                    onClick={(e) => {
                      e.stopPropagation();
                      keyBindingStore.resetBinding(action as KeyAction);
                      if (isListening) setListening(null);
                    }}
                  >
                    ↺
                  </button>
                </div>
              );
            })}
          </section>
        ))}
      </div>
      <div class="p-key-bindings__foot">
        <span class="p-key-bindings__hint">{listening ? t('kb.pressEscape') : local.hint}</span>
        <button
          type="button"
          class="c-button"
          onClick={() => {
            setListening(null);
            keyBindingStore.resetAll();
          }}
        >
          {t('kb.resetAll')}
        </button>
      </div>
    </div>
  );
}
