import { describe, expect, it } from 'vitest';
import type { ExifIndexEntry } from '../api/types';
import { exifSearchText, exifSuggestions, matchExif } from './exifIndexer';
import { exifIndexText, exifValueText } from './exifText';

it.each([
  ['"NIKON CORPORATION" "NIKON Z 8"', 'NIKON CORPORATION NIKON Z 8'],
  ['"Canon" "Canon EOS R5"', 'Canon Canon EOS R5'],
  ['"RF24-70mm F2.8 L IS USM"', 'RF24-70mm F2.8 L IS USM'],
  ['2024-05-01 09:30:15', '2024-05-01 09:30:15'],
  ['"NIKON CORPORATION"', 'NIKON CORPORATION'],
  ['"Canon", "EOS R5" "Mark \\"II\\""', 'Canon, EOS R5 Mark "II"'],
  ['"a \\" b" "c"', 'a " b c'],
  ['"\\xc3\\xa9t\\xc3\\xa9"', 'été'],
  ['"NIKKOR Z 24-70mm f/4 S\\x00"', 'NIKKOR Z 24-70mm f/4 S'],
  ['24-70mm f/2.8', '24-70mm f/2.8'],
  ['50 mm', '50 mm'],
  ['200', '200'],
  ['"2024:05:01 10:00:00"', '2024:05:01 10:00:00'],
  ['"unterminated "x"', '"unterminated "x"'],
  ['"a" junk "b"', '"a" junk "b"'],
  ['""', ''],
  ['', ''],
])('index text %s reads as %s', (value, want) => expect(exifIndexText(value)).toBe(want));

it('a lone field reads the same in the panel and in the index', () => {
  for (const v of ['"NIKON CORPORATION"', '"Canon", "EOS R5"', '1/250 s', '"bad \\q"']) {
    expect(exifIndexText(v)).toBe(exifValueText(v));
  }
});

describe('the filter on the quoted native index', () => {
  const index: Record<string, ExifIndexEntry> = {
    '/a.nef': {
      camera: '"NIKON CORPORATION" "NIKON Z 6_2"', lens: '"NIKKOR Z 24-70mm f/4 S"', focalLength: '50 mm', iso: '200',
      takenAt: '"2024:05:01 10:00:00"',
    },
    '/b.jpg': { camera: '"Canon" "EOS R5"', lens: '"   "', focalLength: '35 mm', iso: '', takenAt: '"2024:05:02 11:00:00"' },
    '/c.png': { camera: '', lens: '', focalLength: '', iso: '', takenAt: '' },
  } as never;

  it('suggests plain texts, and no value that is empty once unquoted', () => {
    const s = exifSuggestions(index);
    expect(s).toEqual(expect.arrayContaining([
      'NIKON CORPORATION NIKON Z 6_2', 'NIKKOR Z 24-70mm f/4 S', 'Canon EOS R5', '2024:05:01', '2024:05:02', 'ISO 200',
    ]));
    expect(s.filter((x) => x.includes('"'))).toEqual([]);
    expect(s).not.toContain('');
  });

  it('every suggestion, once chosen, matches the photos it came from', () => {
    for (const suggestion of exifSuggestions(index)) {
      const from = Object.keys(index).filter((p) => exifSuggestions({ [p]: index[p] }).includes(suggestion));
      expect(matchExif(suggestion, index)).toEqual(expect.arrayContaining(from));
      expect(from.length).toBeGreaterThan(0);
    }
  });

  it.each([
    ['nikon z 6_2', ['/a.nef']],
    ['NIKON CORPORATION NIKON', ['/a.nef']],
    ['canon eos', ['/b.jpg']],
    ['"canon"', []],
    ['f/4 s', ['/a.nef']],
    ['2024:05:02', ['/b.jpg']],
    ['iso 200', ['/a.nef']],
  ])('typing %s matches %j', (q, want) => expect(matchExif(q, index)).toEqual(want));

  it('the search text holds no quoting', () => {
    expect(exifSearchText(index['/a.nef'])).toBe(
      'nikon corporation nikon z 6_2 nikkor z 24-70mm f/4 s 50 mm 200 iso 200 2024:05:01 10:00:00',
    );
  });
});
