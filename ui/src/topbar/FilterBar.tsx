// The row that narrows what the filmstrip, the grid and the contact sheet
// show: EXIF text, minimum stars, pick marks, focus warnings and labels.
import type { TextKey } from '../i18n/texts';
import type { SelectionStatus } from '../stores/photoMeta';
import { hasActiveFilter, mainStore, type LabelFilter } from '../stores/mainStore';
import { useT } from '../i18n/translate';
import { nextMinRating } from './topBarLogic';

const STATUSES: readonly [SelectionStatus, TextKey][] = [
  ['picked', 'filter.picked'], ['rejected', 'filter.rejected'], ['none', 'filter.unrated'],
];
const LABELS: readonly [LabelFilter, string | null, TextKey][] = [
  ['red', '#e53935', 'color.red'], ['yellow', '#fbc02d', 'color.yellow'], ['green', '#43a047', 'color.green'],
  ['blue', '#1e88e5', 'color.blue'], ['purple', '#8e24aa', 'color.purple'], ['none', null, 'filter.none'],
];

export function FilterBar() {
  const t = useT();
  const s = mainStore.state.value;
  const chip = (on: boolean) => (on ? 'p-filter__chip is-pressed' : 'p-filter__chip');
  return (
    <div class="p-filter" role="group" aria-label={t('filter.aria')}>
      <span class="p-filter__label">{t('filter.label')}</span>
      <input
        class="p-filter__exif"
        type="search"
        list="p-filter-suggestions"
        value={s.exifQuery}
        placeholder={t('filter.exifPlaceholder')}
        aria-label={t('filter.exifPlaceholder')}
        onInput={(e) => mainStore.setExifFilter((e.target as HTMLInputElement).value, [])}
      />
      <datalist id="p-filter-suggestions">
        {s.exifSuggestions.map((x) => <option key={x} value={x} />)}
      </datalist>
      <span class="p-filter__stars" role="group" title={t('filter.ratingTitle')}>
        {[1, 2, 3, 4, 5].map((n) => (
          <button
            key={n}
            type="button"
            class={s.filterMinRating >= n ? 'p-filter__star is-lit' : 'p-filter__star'}
            aria-pressed={s.filterMinRating >= n}
            aria-label={t('filter.ratingAria', { rating: n })}
            onClick={() => mainStore.setFilterMinRating(nextMinRating(mainStore.peek().filterMinRating, n))}
          >
            ★
          </button>
        ))}
      </span>
      <span class="p-filter__group" role="group" aria-label={t('filter.statusAria')}>
        {STATUSES.map(([status, key]) => {
          const on = s.filterSelectionStatuses.has(status);
          return (
            <button key={status} type="button" class={chip(on)} aria-pressed={on} onClick={() => mainStore.toggleFilterSelectionStatus(status)}>
              {t(key)}
            </button>
          );
        })}
        <button
          type="button"
          class={chip(s.filterFocusWarning) + ' p-filter__chip--focus'}
          aria-pressed={s.filterFocusWarning}
          title={t('filter.focusWarning')}
          aria-label={t('filter.focusWarning')}
          onClick={() => mainStore.toggleFilterFocusWarning()}
        >
          !
        </button>
      </span>
      <span class="p-filter__group">
        {LABELS.map(([key, colour, title]) => {
          const on = s.filterLabels.has(key);
          return (
            <button
              key={key}
              type="button"
              class={(on ? 'p-filter__label-button is-pressed' : 'p-filter__label-button') + (colour ? '' : ' p-filter__label-button--none')}
              style={colour ? { background: colour } : undefined}
              aria-pressed={on}
              title={t(title)}
              aria-label={t('filter.labelAria', { label: t(title) })}
              onClick={() => mainStore.toggleFilterLabel(key)}
            >
              {colour ? '' : '－'}
            </button>
          );
        })}
      </span>
      <button type="button" class="c-button p-filter__clear" disabled={!hasActiveFilter(s)} onClick={() => mainStore.clearFilter()}>
        {t('top.clear')}
      </button>
    </div>
  );
}
