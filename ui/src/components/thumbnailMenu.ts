// The context menu of a photo cell: pick marks, rating and label for the
// photo or for every checked photo, and showing the file in the file manager.
import { popupMenu, type MenuEntry } from '../api/dialogs';
import { revealFile } from '../api/commands';
import type { Label, SelectionStatus } from '../api/types';
import { applyCullingPatch, cullingTargets, type CullingPatch } from '../services/culling';
import { mainStore } from '../stores/mainStore';
import { defaultPhotoMeta } from '../stores/photoMeta';
import { textsIn } from '../i18n/translate';
import { isMacPlatform } from '../keymap/keyMap';

const LABELS: Exclude<Label, null>[] = ['red', 'yellow', 'green', 'blue', 'purple'];

// Builds the menu's entries; an entry's id encodes its patch.
export function thumbnailMenuEntries(path: string): { entries: MenuEntry[]; targets: string[] } {
  const s = mainStore.peek();
  const t = textsIn(s.languageMode);
  const targets = cullingTargets(s, path);
  const metas = targets.map((p) => s.metaByPath[p] ?? defaultPhotoMeta());
  const all = (f: (m: (typeof metas)[number]) => boolean) => metas.length > 0 && metas.every(f);
  const mark = (on: boolean, label: string) => (on ? `✓ ${label}` : label);
  const status = (v: SelectionStatus, label: string): MenuEntry => ({
    id: `status:${v}`, label: mark(all((m) => m.selectionStatus === v), label),
  });
  const entries: MenuEntry[] = [];
  if (targets.length > 1) {
    entries.push({ id: 'target', label: t('thumbMenu.target', { count: targets.length }), enabled: false }, { separator: true });
  }
  entries.push(
    status('picked', t('thumbMenu.picked')),
    status('rejected', t('thumbMenu.rejected')),
    status('none', t('thumbMenu.clearSelection')),
    { separator: true },
    {
      label: t('thumbMenu.rating'),
      items: [0, 1, 2, 3, 4, 5].map((r) => ({
        id: `rating:${r}`, label: mark(all((m) => m.rating === r), r === 0 ? t('thumbMenu.ratingNone') : '★'.repeat(r)),
      })),
    },
    {
      label: t('thumbMenu.label'),
      items: [
        { id: 'label:none', label: mark(all((m) => m.label === null), t('thumbMenu.labelNone')) },
        ...LABELS.map((l) => ({ id: `label:${l}`, label: mark(all((m) => m.label === l), t(`thumbMenu.label.${l}`)) })),
      ],
    },
    { separator: true },
    { id: 'reveal', label: t(isMacPlatform() ? 'folder.revealFinder' : 'folder.revealExplorer') },
  );
  return { entries, targets };
}

export function patchOfMenuId(id: string): CullingPatch | null {
  const [kind, value] = id.split(':');
  if (kind === 'status' && (value === 'picked' || value === 'rejected' || value === 'none')) return { selectionStatus: value };
  if (kind === 'rating' && /^[0-5]$/.test(value ?? '')) return { rating: Number(value) };
  if (kind === 'label') {
    if (value === 'none') return { label: null };
    if ((LABELS as string[]).includes(value ?? '')) return { label: value as Label };
  }
  return null;
}

// The native menu is modal while open, so a second one cannot open over it.
export async function openThumbnailContextMenu(path: string): Promise<void> {
  let chosen: string | null;
  let targets: string[];
  try {
    const built = thumbnailMenuEntries(path);
    targets = built.targets;
    chosen = await popupMenu(built.entries);
  } catch (e) {
    console.error('failed to open thumbnail context menu:', e);
    return;
  }
  if (chosen === null) return;
  if (chosen === 'reveal') {
    revealFile(path).catch((e) => console.error('failed to reveal file:', e));
    return;
  }
  const patch = patchOfMenuId(chosen);
  if (patch) await applyCullingPatch(path, patch, targets);
}
