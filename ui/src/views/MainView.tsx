import { useEffect } from 'preact/hooks';
import { listen } from '../api';
import { openManualWindow, openSettingsWindow } from '../entry/windowTable';
import { startMain } from '../services/startMain';
import { EmptyView } from './EmptyView';

export function MainView() {
  useEffect(() => startMain(), []);
  useEffect(() => {
    const subs = [listen('open-settings', () => void openSettingsWindow()), listen('open-manual', () => void openManualWindow())];
    return () => subs.forEach((p) => p.then((u) => u()).catch(() => {}));
  }, []);
  return <EmptyView name="main" />;
}
