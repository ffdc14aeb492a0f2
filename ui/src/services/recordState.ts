// Which photos' records were truly read. A batch read answers null both for
// "no record" and for "record unreadable"; such a photo shows the defaults
// but stays unconfirmed until a single read tells the two apart, and no
// write may replace its file before that.
const unconfirmed = new Set<string>();

export function markUnconfirmed(path: string): void {
  unconfirmed.add(path);
}
export function markConfirmed(path: string): void {
  unconfirmed.delete(path);
}
export const isConfirmed = (path: string): boolean => !unconfirmed.has(path);

export function resetRecordStateForTests(): void {
  unconfirmed.clear();
}
