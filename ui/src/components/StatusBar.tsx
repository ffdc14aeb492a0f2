// The foot of the window: where the current photo is, how many are checked,
// and the progress of long tasks where the eye already is.
import type { ComponentChildren } from 'preact';
import type { TextKey } from '../i18n/texts';
import { cullingTargets } from '../services/culling';
import { mainStore } from '../stores/mainStore';
import { progressStore } from '../stores/progressStore';
import { useT } from '../i18n/translate';

interface Task {
  stage: string;
  completed: number;
  total: number | null;
  percent?: boolean;
}

export function statusTasks(): Task[] {
  const p = progressStore.value;
  const tasks: Task[] = [];
  if (p.scan) tasks.push({ stage: p.scan.stage, completed: p.scan.completed, total: p.scan.total });
  if (p.modelDownloadPercent !== null) tasks.push({ stage: 'modelDownload', completed: p.modelDownloadPercent, total: 100, percent: true });
  if (p.grouping) tasks.push({ stage: 'grouping', completed: p.groupingPercent, total: 100, percent: true });
  if (p.focusRequested || p.focus) tasks.push({ stage: 'focus', completed: p.focus?.completed ?? 0, total: p.focus?.total ?? null });
  if (p.metadata) tasks.push({ stage: 'sidecar', completed: p.metadata.completed, total: p.metadata.total });
  return tasks;
}

export function StatusBar({ notification }: { notification?: ComponentChildren }) {
  const t = useT();
  const s = mainStore.value;
  const count = s.paths.length;
  const current = s.paths[s.currentIndex];
  const checked = s.checkedPaths.size;
  const targets = checked > 1 && current !== undefined ? cullingTargets(s, current).length : 0;
  return (
    <div class="p-status-bar" data-testid="status-bar">
      {notification}
      <span class="p-status-bar__count">{count === 0 ? '画像なし' : `${s.currentIndex + 1} / ${count} 枚`}</span>
      {checked > 0 && <span class="p-status-bar__checked">{`選択中: ${checked} 枚`}</span>}
      {checked > 1 && current !== undefined && (
        <span title={t('metadata.undoHint')}>{t('metadata.targetCount', { count: targets })}</span>
      )}
      <span class="p-status-bar__tasks">
        {statusTasks().map((task) => {
          const known = task.total !== null && task.total > 0;
          return (
            <span class="p-status-bar__task" key={task.stage} data-stage={task.stage}>
              <span>{t(`loading.${task.stage}` as TextKey)}</span>
              {known ? <progress max={task.total!} value={task.completed} /> : <progress max={1} />}
              {known && (
                <span class="p-status-bar__task-count">
                  {task.percent ? `${task.completed}%` : `${task.completed} / ${task.total}`}
                </span>
              )}
            </span>
          );
        })}
      </span>
    </div>
  );
}
