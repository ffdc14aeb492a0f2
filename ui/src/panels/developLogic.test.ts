import { describe, expect, it } from 'vitest';
import { initialMainState } from '../stores/mainStore';
import { nikonDefaults } from '../stores/photoMeta';
import {
  copyTargets, formatNikonExposure, formatSlider, histogramPoints, histogramScale, nikonChoiceName, nikonChoices,
  parseNikonInfo, type SliderKey,
} from './developLogic';
import { toneText } from './panelTexts';

describe('slider value texts', () => {
  it.each<[SliderKey, number, string]>([
    ['exposure', 0.35, '+0.35 EV'], ['exposure', -1.2, '-1.20 EV'], ['exposure', 0, '0.00 EV'], ['exposure', -0.001, '0.00 EV'],
    ['exposure', 0.004, '0.00 EV'], ['contrast', 40.4, '40'], ['contrast', -0.4, '0'], ['highlightProtection', 99.6, '100'],
  ])('%s %d reads %s', (key, v, text) => expect(formatSlider(key, v)).toBe(text));
  it('nikon exposure has no plus sign', () => expect(formatNikonExposure(1)).toBe('1.00 EV'));
  it.each([
    ['ja', 'vivid', '鮮やか'], ['ja', 'odd', '標準'], ['en', 'vivid', 'Vivid'], ['en', 'odd', 'Standard'],
  ] as const)('in %s, profile %s is labelled %s', (lang, v, l) => expect(toneText(lang, v)).toBe(l));
});

const zeros = () => new Array<number>(256).fill(0);
describe('histogram scale ignores the clipped ends', () => {
  it('only end bins give the floor ln 2', () => {
    const r = zeros(); r[0] = 1000; r[255] = 500;
    expect(histogramScale({ r, g: zeros(), b: zeros() })).toBeCloseTo(Math.log(2));
  });
  it('the largest inner count of any channel sets it', () => {
    const g = zeros(); g[100] = 99; const b = zeros(); b[3] = 20;
    expect(histogramScale({ r: zeros(), g, b })).toBeCloseTo(Math.log(100));
  });
  it('points run from the base line through every bin, one decimal', () => {
    const g = zeros(); g[100] = 99;
    const pts = histogramPoints(g, Math.log(100)).split(' ');
    expect(pts).toHaveLength(258);
    expect(pts[0]).toBe('0,64');
    expect(pts[101]).toBe('100,0');
    expect(pts[257]).toBe('255,64');
    expect(histogramPoints(g, 0)).toBe('0,64 255,64');
  });
});

describe('nikon choices', () => {
  it.each([['pictureControl', 99, 'Picture Control 99'], ['pictureControl', 1223, '風景'], ['noiseReduction', 0, 'なし']] as const)(
    '%s %i is named %s', (key, code, name) => expect(nikonChoiceName(key, code)).toBe(name),
  );
  const info = parseNikonInfo({ exposure: true, whiteBalances: [1, 4096], pictureControls: [1, 2, 3], noiseReductions: [1], activeDLightings: 'x' });
  it('an unsupported saved code comes first and marked', () =>
    expect(nikonChoices(info, 'pictureControl', 'pictureControls', { ...nikonDefaults(), pictureControl: 1223 })).toEqual([
      { code: 1223, unsupported: true }, { code: 1, unsupported: false }, { code: 2, unsupported: false }, { code: 3, unsupported: false },
    ]));
  it('before the answer only the current value is offered', () =>
    expect(nikonChoices(null, 'whiteBalance', 'whiteBalances', nikonDefaults())).toEqual([{ code: 1, unsupported: false }]));
  it('an unreadable list is empty', () => expect(info.activeDLightings).toEqual([]));
});

it('copy goes to checked photos of the same kind only', () => {
  const s = { ...initialMainState(), checkedPaths: new Set(['/f/a.nef', '/f/b.nef', '/f/c.jpg']) };
  expect(copyTargets(s, '/f/a.nef')).toEqual(['/f/b.nef']);
  expect(copyTargets(s, '/f/d.jpg')).toEqual(['/f/c.jpg']);
});
