// Small rules of the settings window, kept apart from its view.
import { signal } from '@preact/signals';
import { cancelAiModelDownload, downloadAiModel, errorText } from '../api';

// 0 reads "0 MB"; MiB with one decimal below 1024 MiB, else GiB with two.
export function cacheSizeText(bytes: number): string {
  if (bytes === 0) return '0 MB';
  const mib = bytes / 1024 / 1024;
  return mib < 1024 ? `${mib.toFixed(1)} MB` : `${(mib / 1024).toFixed(2)} GB`;
}

// A limit field: its integer value, never below 0 (0 means unlimited).
export function parseLimit(text: string): number {
  const v = parseInt(text, 10);
  return Number.isFinite(v) ? Math.max(0, v) : 0;
}

// A threshold field: the typed number within the range, the minimum for
// anything that is not a number (or 0).
export function parseThreshold(text: string, min: number, max: number): number {
  const v = Number(text);
  if (!Number.isFinite(v) || v === 0 || text.trim() === '') return min;
  return Math.min(max, Math.max(min, Math.round(v)));
}

export const modelSizeMb = (sizeBytes: number): number => Math.floor(sizeBytes / 1024 / 1024 + 0.5);

// The chosen cache folder stands for this folder inside it; the stand-in for
// the shell's path joining, which no command offers.
export function cacheFolderIn(folder: string): string {
  return folder.endsWith('/') ? `${folder}lenscradle-cache` : `${folder}/lenscradle-cache`;
}

// The running model download belongs to the page, not to the tab that started
// it: leaving the tab and coming back still shows it, and no second download
// is offered while it runs.
export const modelDownload = signal<{ percent: number } | null>(null);

export async function startModelDownload(): Promise<string | null> {
  if (modelDownload.peek()) return null;
  modelDownload.value = { percent: 0 };
  try {
    await downloadAiModel('dinov2Small', (percent) => {
      if (modelDownload.peek()) modelDownload.value = { percent };
    });
    return null;
  } catch (e) {
    return errorText(e);
  } finally {
    modelDownload.value = null;
  }
}

export function cancelModelDownload(): void {
  cancelAiModelDownload().catch((e) => console.error('cancel_ai_model_download failed', errorText(e)));
}
