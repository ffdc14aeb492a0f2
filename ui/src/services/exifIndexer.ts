// A short EXIF summary of every listed photo: the suggestions of the EXIF
// filter field, and the photos that match the text typed there.
import { effect } from '@preact/signals';
import { readExifIndex } from '../api';
import type { ExifIndexEntry } from '../api/types';
import { mainStore } from '../stores/mainStore';
import { exifIndexText } from './exifText';

const lower = (s: string) => s.toLocaleLowerCase();
// The native index quotes its text fields; the suggestions show the plain
// text and the search text is built from the same, so a chosen suggestion
// matches the photos it came from.
const text = (v: unknown) => (v === null || v === undefined ? '' : exifIndexText(String(v)));
const meaningful = (v: string) => v !== '' && !/^["'\s]*$/.test(v);

export function exifSearchText(e: ExifIndexEntry): string {
  const iso = text(e.iso);
  return lower([text(e.camera), text(e.lens), text(e.focalLength), iso, `ISO ${iso}`, text(e.takenAt)].join(' '));
}

export function exifSuggestions(index: Readonly<Record<string, ExifIndexEntry>>): string[] {
  const values = new Set<string>();
  const add = (v: string) => {
    const t = v.trim();
    if (meaningful(t)) values.add(t);
  };
  for (const e of Object.values(index)) {
    add(text(e.camera));
    add(text(e.lens));
    add(text(e.focalLength));
    const iso = text(e.iso).trim();
    if (meaningful(iso)) {
      add(iso);
      add(`ISO ${iso}`);
    }
    const taken = text(e.takenAt).trim();
    if (taken !== '') add(taken.split(' ')[0]);
  }
  return [...values].sort((a, b) => a.localeCompare(b));
}

export function matchExif(query: string, index: Readonly<Record<string, ExifIndexEntry>>): string[] {
  const q = lower(query.trim());
  return Object.entries(index).filter(([, e]) => exifSearchText(e).includes(q)).map(([p]) => p);
}

export function startExifIndexer(): () => void {
  let lastPaths: readonly string[] | null = null;
  const stopIndex = effect(() => {
    const paths = mainStore.state.value.paths;
    if (paths === lastPaths) return;
    lastPaths = paths;
    if (paths.length === 0) {
      mainStore.setExifIndex({}, []);
      return;
    }
    readExifIndex([...paths]).then(
      (index) => {
        if (mainStore.peek().paths !== paths) return;
        mainStore.setExifIndex(index, exifSuggestions(index));
      },
      () => {
        if (mainStore.peek().paths === paths) mainStore.setExifIndex({}, []);
      },
    );
  });
  let last: unknown[] = [];
  const stopMatch = effect(() => {
    const s = mainStore.state.value;
    const now = [s.exifQuery, s.exifIndex];
    if (now.every((v, i) => Object.is(v, last[i]))) return;
    last = now;
    const q = s.exifQuery.trim();
    if (q === '') {
      if (s.exifQuery !== '' || s.exifMatchedPaths.size > 0) mainStore.setExifFilter('', []);
      return;
    }
    if (s.exifIndex) mainStore.setExifFilter(s.exifQuery, matchExif(s.exifQuery, s.exifIndex));
  });
  return () => {
    stopIndex();
    stopMatch();
  };
}
