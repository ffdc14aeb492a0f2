// Starting crop editing and choosing an aspect preset (used by the crop key
// and the transform panel).
import type { CropRect } from '../api/types';
import { centredCrop, fitCropToRatio, presetRatio } from '../geometry/crop';
import { quarterTurn, orientedAspect } from '../geometry/frame';
import { mainStore, type MainState } from '../stores/mainStore';

// The photo's aspect after its quarter turn, or null while its size is unknown.
export function photoOrientedAspect(s: MainState, path: string): number | null {
  const n = s.imageNaturalSizeByPath[path];
  if (!n || !(n.w > 0) || !(n.h > 0)) return null;
  const o = quarterTurn(s.metaByPath[path]?.transform.orientationRotation ?? 0);
  return orientedAspect(n.w / n.h, o);
}

export function toggleCropEditing(path: string): void {
  const s = mainStore.peek();
  if (s.cropMode) {
    mainStore.setCropMode(false);
    return;
  }
  const crop = s.metaByPath[path]?.transform.crop ?? null;
  const ratio = presetRatio(s.cropAspectKey, photoOrientedAspect(s, path));
  if (crop === null && ratio !== null && Math.abs(ratio - 1) > 0.001) mainStore.setCrop(path, centredCrop(ratio));
  mainStore.setCropMode(true);
}

export function choosePreset(key: string, path: string | null): void {
  mainStore.setCropAspectKey(key);
  if (path === null) return;
  const s = mainStore.peek();
  const crop: CropRect | null = s.metaByPath[path]?.transform.crop ?? null;
  const ratio = presetRatio(key, photoOrientedAspect(s, path));
  if (crop !== null && ratio !== null) mainStore.setCrop(path, fitCropToRatio(crop, ratio));
}
