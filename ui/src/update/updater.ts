// The shell's self-updater as the controller uses it. The native side checks
// the signed manifest, downloads the package and verifies its signature
// before it installs anything; the front-end only drives the steps.
import { invoke } from '../api/bridge';
import { Channel } from '../api/channel';

export interface UpdateHandle {
  rid: number;
  version: string;
}

export type DownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data?: { chunkLength?: number } }
  | { event: 'Finished'; data?: unknown };

export interface Updater {
  check(): Promise<UpdateHandle | null>;
  download(handle: UpdateHandle, onEvent: (e: DownloadEvent) => void): Promise<void>;
  install(handle: UpdateHandle): Promise<void>;
  release(handle: UpdateHandle): Promise<void>;
  relaunch(): Promise<void>;
}

interface CheckAnswer {
  rid: number;
  version: string;
}

export const shellUpdater: Updater = {
  async check() {
    const a = await invoke<CheckAnswer | null>('plugin:updater|check');
    return a ? { rid: a.rid, version: String(a.version) } : null;
  },
  async download(handle, onEvent) {
    const channel = new Channel<DownloadEvent>(onEvent);
    try {
      await invoke<void>('plugin:updater|download', { rid: handle.rid, onEvent: channel });
    } finally {
      channel.close();
    }
  },
  install: (handle) => invoke<void>('plugin:updater|install', { rid: handle.rid }),
  release: (handle) => invoke<void>('plugin:updater|close', { rid: handle.rid }),
  // The updater's own relaunch starts the installed program by its path.
  relaunch: () => invoke<void>('plugin:updater|relaunch'),
};
