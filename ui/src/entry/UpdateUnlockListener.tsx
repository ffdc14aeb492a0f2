import { useEffect } from 'preact/hooks';
import { listen, currentLabel } from '../api';
import { setUpdateLock } from '../services/updateLock';

// Every window drops its update lock on "update-unlock"; the settings window
// also answers update preparations itself.
export function UpdateUnlockListener({ settings }: { settings: boolean }) {
  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let gone = false;
    listen('update-unlock', () => setUpdateLock(false))
      .then((u) => (gone ? u() : (unlisten = u)))
      .catch((e) => console.error(e));
    let channel: BroadcastChannel | undefined;
    if (settings) {
      channel = new BroadcastChannel('tarvilo-sync');
      channel.onmessage = (e: MessageEvent) => {
        const m = e.data as { type?: string; id?: unknown } | null;
        if (m && m.type === 'UPDATE_PREPARE') {
          setUpdateLock(true);
          channel!.postMessage({ type: 'UPDATE_READY', id: m.id, window: currentLabel() });
        }
      };
    }
    return () => {
      gone = true;
      unlisten?.();
      channel?.close();
    };
  }, [settings]);
  return null;
}
