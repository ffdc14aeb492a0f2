import { invoke } from './bridge';

export type DialogKind = 'info' | 'warning' | 'error';

export interface DialogOptions {
  title?: string;
  kind?: DialogKind;
}

// Texts are shown as plain text, never as markup.
export function message(text: string, options: DialogOptions = {}): Promise<void> {
  return invoke('plugin:dialog|message', { message: text, ...options });
}

// Yes and No; true for Yes.
export function ask(text: string, options: DialogOptions = {}): Promise<boolean> {
  return invoke('plugin:dialog|ask', { message: text, ...options });
}

// OK and Cancel; true for OK.
export function confirm(text: string, options: DialogOptions = {}): Promise<boolean> {
  return invoke('plugin:dialog|confirm', { message: text, ...options });
}

export function openFolder(title?: string): Promise<string | null> {
  return invoke('plugin:dialog|open', { directory: true, multiple: false, title: title ?? '' });
}

export interface MenuEntry {
  id?: string;
  label?: string;
  enabled?: boolean;
  separator?: boolean;
  items?: MenuEntry[];
}

// Pops a native menu up at the pointer; answers the chosen id or null.
export function popupMenu(items: MenuEntry[]): Promise<string | null> {
  return invoke('plugin:menu|popup', { items });
}

// Opens an address in the default browser (granted to the main window only).
export function openUrl(url: string): Promise<void> {
  return invoke('plugin:opener|open_url', { url });
}

export function relaunch(): Promise<void> {
  return invoke('plugin:process|relaunch');
}

export interface AppInfo {
  name: string;
  version: string;
  identifier: string;
  shellVersion: string;
}

export function appInfo(): Promise<AppInfo> {
  return invoke('plugin:app|info');
}
