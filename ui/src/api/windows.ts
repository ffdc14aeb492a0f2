import { currentLabel, invoke } from './bridge';

export interface WindowOptions {
  url: string;
  title: string;
  width: number;
  height: number;
  minWidth?: number;
  minHeight?: number;
  resizable?: boolean;
}

// A window of the application, addressed by its label.
export class AppWindow {
  constructor(readonly label: string) {}

  private call<T>(op: string, args: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:window|${op}`, { label: this.label, ...args });
  }

  show(): Promise<void> { return this.call('show'); }
  hide(): Promise<void> { return this.call('hide'); }
  setFocus(): Promise<void> { return this.call('set_focus'); }
  unminimize(): Promise<void> { return this.call('unminimize'); }
  minimize(): Promise<void> { return this.call('minimize'); }
  isMinimized(): Promise<boolean> { return this.call('is_minimized'); }
  isVisible(): Promise<boolean> { return this.call('is_visible'); }
  isFullscreen(): Promise<boolean> { return this.call('is_fullscreen'); }
  setFullscreen(fullscreen: boolean): Promise<void> { return this.call('set_fullscreen', { fullscreen }); }
  setTitle(title: string): Promise<void> { return this.call('set_title', { title }); }
  title(): Promise<string> { return this.call('title'); }
  setAlwaysOnTop(onTop: boolean): Promise<void> { return this.call('set_always_on_top', { onTop }); }
  requestAttention(): Promise<void> { return this.call('request_attention'); }
  innerSize(): Promise<{ width: number; height: number }> { return this.call('inner_size'); }
  close(): Promise<void> { return this.call('close'); }
}

export function currentWindow(): AppWindow {
  return new AppWindow(currentLabel());
}

// The window with the label, or null when none is open.
export async function getWindow(label: string): Promise<AppWindow | null> {
  return (await invoke<boolean>('plugin:window|exists', { label })) ? new AppWindow(label) : null;
}

// Creates the window; an existing label is shown and focused instead.
export async function createWindow(label: string, options: WindowOptions): Promise<AppWindow> {
  await invoke('plugin:window|create', { label, ...options });
  return new AppWindow(label);
}

export function windowLabels(): Promise<string[]> {
  return invoke('plugin:window|labels');
}
