import { describe, expect, it } from 'vitest';
import { defaultPhotoMeta, type PhotoMeta } from '../stores/photoMeta';
import { comparedPaths, compareRequest, wheelZoom, zoomPercent } from './compareLogic';

const paths = ['/p/a.jpg', '/p/b.jpg', '/p/c.jpg', '/p/d.jpg', '/p/e.jpg', '/p/f.jpg'];

describe('compared photos', () => {
  it.each([
    ['six checked show the first four in check order', 0, ['/p/f.jpg', '/p/a.jpg', '/p/c.jpg', '/p/b.jpg', '/p/e.jpg', '/p/d.jpg'], ['/p/f.jpg', '/p/a.jpg', '/p/c.jpg', '/p/b.jpg']],
    ['none checked show the current', 2, [], ['/p/c.jpg']],
    ['none checked and no current show none', -1, [], []],
    ['one checked wins over the current', 0, ['/p/d.jpg'], ['/p/d.jpg']],
  ])('%s', (_, current, checked, out) => expect(comparedPaths(paths, current, new Set(checked))).toEqual(out));
});

describe('wheel zoom', () => {
  // Ten steps of 1.2 reach 619 %; the twelfth passes 8 and stops there.
  it('steps in stop at 800 %, any number out stop at 100 %', () => {
    let z = 1;
    for (let i = 0; i < 10; i++) z = wheelZoom(z, -1);
    expect(zoomPercent(z)).toBe(619);
    for (let i = 0; i < 5; i++) z = wheelZoom(z, -1);
    expect(zoomPercent(z)).toBe(800);
    for (let i = 0; i < 30; i++) z = wheelZoom(z, 1);
    expect(zoomPercent(z)).toBe(100);
  });
  it.each([
    [1, -100, 120], [2, 0, 167], [1.2, 5, 100],
  ])('zoom %d with delta %d reads %i %%', (z, d, pct) => expect(zoomPercent(wheelZoom(z, d))).toBe(pct));
});

const meta = (change: Partial<PhotoMeta> = {}): PhotoMeta => ({ ...defaultPhotoMeta(), ...change });
const crop = { ...defaultPhotoMeta().transform, crop: { x: 0.1, y: 0.1, width: 0.5, height: 0.5 } };
const exposed = { ...defaultPhotoMeta().develop, exposure: 1 };
const nikon = { exposure: 0, whiteBalance: 2, pictureControl: 1, noiseReduction: 1, activeDLighting: 1 };

describe('the picture asked for', () => {
  it.each([
    ['unedited JPEG is the file', '/p/a.jpg', meta(), false, { kind: 'file' }],
    ['no record yet is the file', '/p/a.jpg', undefined, false, { kind: 'file' }],
    ['cropped JPEG is rendered with its geometry', '/p/a.jpg', meta({ transform: crop }), false, { kind: 'display', transform: crop }],
    ['TIFF goes through the display decode', '/p/a.tif', meta(), false, { kind: 'display', transform: null }],
    ['developed CR2 is developed', '/p/a.cr2', meta({ develop: exposed, transform: crop }), false, { kind: 'generic', develop: exposed, transform: crop }],
    ['unedited CR2 is the display preview', '/p/a.cr2', meta(), false, { kind: 'display', transform: null }],
    ['NEF with Nikon settings, zoomed in', '/p/a.nef', meta({ develop: { ...exposed, nikon } }), true, { kind: 'nikon', settings: nikon, transform: null, fullResolution: true }],
    ['NEF with default Nikon settings is the display preview', '/p/a.nef', meta(), true, { kind: 'display', transform: null }],
  ])('%s', (_, path, m, full, out) => expect(compareRequest(path, m, full)).toEqual(out));
});
