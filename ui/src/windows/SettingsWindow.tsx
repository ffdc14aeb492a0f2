import { useEffect, useState } from 'preact/hooks';
import { setCacheConfig } from '../api';
import { startLanguageSync, useTexts } from '../i18n/translate';
import { listenForBindingChanges } from '../keymap/keyMap';
import { readCacheConfig } from '../settings/storage';
import { CacheTab } from './settings/CacheTab';
import { KeyboardTab, LanguageTab, UpdatesTab } from './settings/SmallTabs';
import { SimilarityTab } from './settings/SimilarityTab';
import './windows.css';

const TABS = ['cache', 'similarity', 'keyboard', 'language', 'updates'] as const;
type Tab = (typeof TABS)[number];

export function SettingsWindow() {
  const { t } = useTexts();
  const [tab, setTab] = useState<Tab>('cache');

  useEffect(() => {
    const stops = [startLanguageSync(), listenForBindingChanges()];
    const limits = readCacheConfig();
    setCacheConfig(limits.maxSizeMb, limits.maxAgeDays).catch(() => {});
    return () => stops.forEach((stop) => stop());
  }, []);

  return (
    <div class="p-view p-view--settings p-settings" data-view="settings">
      <nav class="p-settings__tabs" role="tablist">
        {TABS.map((id) => (
          <button
            key={id}
            type="button"
            role="tab"
            data-tab-button={id}
            aria-selected={tab === id}
            class={`p-settings__tab-button${tab === id ? ' is-active' : ''}`}
            onClick={() => setTab(id)}
          >
            {t(`settings.tab.${id}`)}
          </button>
        ))}
      </nav>
      {/* Keyed by tab: each showing builds its content afresh and reads its state again. */}
      <main class="p-settings__body" key={tab}>
        {tab === 'cache' && <CacheTab />}
        {tab === 'similarity' && <SimilarityTab />}
        {tab === 'keyboard' && <KeyboardTab />}
        {tab === 'language' && <LanguageTab />}
        {tab === 'updates' && <UpdatesTab />}
      </main>
    </div>
  );
}
