import { useState } from 'preact/hooks';
import { emit } from '../../api';
import { useTexts } from '../../i18n/translate';
import {
  readAutoAdvance, readUpdateSettings, writeAutoAdvance, writeLanguageMode, writeUpdateSettings, type LanguageMode,
  type UpdateSettings,
} from '../../settings/storage';
import { mainStore } from '../../stores/mainStore';
import { KeyBindingDialog } from '../KeyBindingDialog';

export function KeyboardTab() {
  const { t } = useTexts();
  const [autoAdvance, setAutoAdvance] = useState(readAutoAdvance);
  return (
    <div class="p-settings__tab p-settings__tab--keyboard" data-tab="keyboard">
      <label class="p-settings__check">
        <input
          type="checkbox"
          name="autoAdvance"
          checked={autoAdvance}
          onChange={(e) => {
            const on = (e.target as HTMLInputElement).checked;
            if (writeAutoAdvance(on)) setAutoAdvance(on);
          }}
        />
        {t('kb.selectionAutoAdvance')}
      </label>
      <KeyBindingDialog />
    </div>
  );
}

const MODES: readonly LanguageMode[] = ['system', 'ja', 'en'];

export function LanguageTab() {
  const { t, languageMode } = useTexts();
  const choose = (mode: LanguageMode) => {
    writeLanguageMode(mode);
    mainStore.setLanguageMode(mode);
    emit('language-mode-changed', mode).catch((e) => console.error('language-mode-changed failed', e));
  };
  return (
    <div class="p-settings__tab" data-tab="language">
      {MODES.map((mode) => (
        <label key={mode} class="p-settings__check">
          <input type="radio" name="language" value={mode} checked={languageMode === mode} onChange={() => choose(mode)} />
          {t(`settings.language.${mode}`)}
        </label>
      ))}
    </div>
  );
}

export function UpdatesTab() {
  const { t } = useTexts();
  const [settings, setSettings] = useState<UpdateSettings>(readUpdateSettings);
  const [failed, setFailed] = useState(false);
  const change = (field: keyof UpdateSettings, on: boolean) => {
    const next = { ...settings, [field]: on };
    if (writeUpdateSettings(next)) {
      setSettings(next);
      setFailed(false);
    } else {
      setFailed(true);
    }
  };
  return (
    <div class="p-settings__tab" data-tab="updates">
      <label class="p-settings__check">
        <input type="checkbox" name="notifications" checked={settings.notifications}
          onChange={(e) => change('notifications', (e.target as HTMLInputElement).checked)} />
        {t('settings.updates.notifications')}
      </label>
      <label class="p-settings__check">
        <input type="checkbox" name="autoUpdate" checked={settings.autoUpdate}
          onChange={(e) => change('autoUpdate', (e.target as HTMLInputElement).checked)} />
        {t('settings.updates.autoUpdate')}
      </label>
      {failed && <p class="p-settings__error" role="alert">{t('settings.updates.saveError')}</p>}
      <p class="p-settings__hint">{t('settings.updates.hint')}</p>
    </div>
  );
}
