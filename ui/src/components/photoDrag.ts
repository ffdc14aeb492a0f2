// Dragging photos from the grid onto a folder row of the explorer: a ghost
// follows the pointer, the folder under it is the target, and a release over
// a target asks for confirmation before anything moves.
import { mainStore } from '../stores/mainStore';
import { viewStore } from './viewStore';

const slashes = (p: string) => p.replace(/\\/g, '/');
const folderOf = (p: string) => {
  const s = slashes(p);
  const i = s.lastIndexOf('/');
  return i <= 0 ? '/' : s.slice(0, i);
};

function dropDirAt(x: number, y: number): string | null {
  const el = document.elementFromPoint(x, y);
  const target = el?.closest('[data-drop-dir]') as HTMLElement | null;
  const dir = target?.dataset.dropDir ?? null;
  if (!dir) return null;
  const current = mainStore.peek().currentDir;
  if (current !== null && slashes(current) === slashes(dir)) return null;
  return dir;
}

export function startPhotoDrag(path: string, down: MouseEvent): void {
  if (down.button !== 0 || down.shiftKey) return;
  down.preventDefault();
  const startX = down.clientX;
  const startY = down.clientY;
  let started = false;
  let paths: string[] = [];
  const previousSelect = document.body.style.userSelect;

  const move = (e: MouseEvent) => {
    if (!started) {
      if (Math.hypot(e.clientX - startX, e.clientY - startY) < 5) return;
      started = true;
      document.body.style.userSelect = 'none';
      const s = mainStore.peek();
      paths = s.checkedPaths.has(path) ? s.paths.filter((p) => s.checkedPaths.has(p)) : [path];
    }
    viewStore.setDrag({ paths, x: e.clientX, y: e.clientY });
    viewStore.setHoverDir(dropDirAt(e.clientX, e.clientY));
  };
  const end = () => {
    window.removeEventListener('mousemove', move, true);
    window.removeEventListener('mouseup', up, true);
    window.removeEventListener('keydown', key, true);
    document.body.style.userSelect = previousSelect;
    viewStore.setDrag(null);
    viewStore.setHoverDir(null);
  };
  const swallowClick = (e: MouseEvent) => {
    e.stopPropagation();
    e.preventDefault();
  };
  const up = (e: MouseEvent) => {
    if (started) {
      window.addEventListener('click', swallowClick, { capture: true, once: true });
      // a release without a click (outside the window) must not eat a later one
      setTimeout(() => window.removeEventListener('click', swallowClick, true), 0);
      const dest = dropDirAt(e.clientX, e.clientY);
      if (dest !== null) {
        const moving = paths.filter((p) => folderOf(p) !== slashes(dest));
        if (moving.length > 0) viewStore.setPendingMove({ paths: moving, dest });
      }
    }
    end();
  };
  const key = (e: KeyboardEvent) => {
    if (e.code === 'Escape' && started) {
      e.preventDefault();
      e.stopPropagation();
      end();
    }
  };
  window.addEventListener('mousemove', move, true);
  window.addEventListener('mouseup', up, true);
  window.addEventListener('keydown', key, true);
}
