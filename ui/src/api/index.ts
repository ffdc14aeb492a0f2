export * from './bridge';
export * from './channel';
export * from './events';
export * from './asset';
export * from './windows';
export * from './dialogs';
export * from './commands';
export type * from './types';
