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

// A window of the application, addressed by its label. Pages may read a
// window's state and show, focus, retitle or switch it to full screen; hiding,
// closing or raising one above the others is the native side's business
// (bring_contact_sheet_to_front), so no wrapper offers it.
export class AppWindow {
  constructor(readonly label: string) {}

  private call<T>(op: string, args: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:window|${op}`, { label: this.label, ...args });
  }

  show(): Promise<void> { return this.call('show'); }
  setFocus(): Promise<void> { return this.call('set_focus'); }
  isMinimized(): Promise<boolean> { return this.call('is_minimized'); }
  isVisible(): Promise<boolean> { return this.call('is_visible'); }
  isFullscreen(): Promise<boolean> { return this.call('is_fullscreen'); }
  setFullscreen(fullscreen: boolean): Promise<void> { return this.call('set_fullscreen', { fullscreen }); }
  setTitle(title: string): Promise<void> { return this.call('set_title', { title }); }
  title(): Promise<string> { return this.call('title'); }
  innerSize(): Promise<{ width: number; height: number }> { return this.call('inner_size'); }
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
