// Nikon development from the real window: the application finds the helper
// and the stand-in kit in the nikon-sdk folder the build prepared, and the
// page gets the information lists and a developed preview of a NEF.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { App } from './harness.mjs';

// A NEF-like TIFF: Nikon make and model in IFD0, an uncompressed 16-bit
// RGGB mosaic of a grey gradient in a SubIFD, stored width x height and
// shown turned by the EXIF orientation.
function makeNef(width, height, orientation = 1) {
  const u16 = (v) => { const b = Buffer.alloc(2); b.writeUInt16LE(v); return b; };
  const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); return b; };
  const ascii = (s) => Buffer.from(s + '\0', 'latin1');
  const raw = Buffer.alloc(width * height * 2);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) raw.writeUInt16LE(256 + Math.floor((x / width) * 2000) + 400, (y * width + x) * 2);
  // entries: [tag, type, count, value bytes]
  const ifd = (entries, start) => {
    entries.sort((a, b) => a[0] - b[0]);
    const head = [u16(entries.length)];
    const data = [];
    let dataPos = start + 2 + 12 * entries.length + 4;
    for (const [tag, type, count, value] of entries) {
      head.push(u16(tag), u16(type), u32(count));
      if (value.length <= 4) head.push(Buffer.concat([value, Buffer.alloc(4 - value.length)]));
      else {
        head.push(u32(dataPos));
        const padded = value.length % 2 ? Buffer.concat([value, Buffer.alloc(1)]) : value;
        data.push(padded);
        dataPos += padded.length;
      }
    }
    head.push(u32(0));
    return Buffer.concat([...head, ...data]);
  };
  const make = ascii('NIKON CORPORATION');
  const model = ascii('NIKON D850');
  const ifd0 = (sub) => ifd([[271, 2, make.length, make], [272, 2, model.length, model], [274, 3, 1, u16(orientation)],
                             [330, 4, 1, u32(sub)]], 8);
  const subEntries = (rawAt) => [[254, 4, 1, u32(0)], [256, 4, 1, u32(width)], [257, 4, 1, u32(height)],
    [258, 3, 1, u16(16)], [259, 3, 1, u16(1)], [262, 3, 1, u16(32803)], [277, 3, 1, u16(1)],
    [278, 4, 1, u32(height)], [273, 4, 1, u32(rawAt)], [279, 4, 1, u32(raw.length)],
    [33421, 3, 2, Buffer.concat([u16(2), u16(2)])], [33422, 1, 4, Buffer.from([0, 1, 1, 2])],
    [50714, 4, 1, u32(256)], [50717, 4, 1, u32(3800)]];
  const subAt = 8 + ifd0(0).length;
  const rawAt = subAt + ifd(subEntries(0), subAt).length;
  return Buffer.concat([Buffer.from('II*\0'), u32(8), ifd0(subAt), ifd(subEntries(rawAt), subAt), raw]);
}

describe('Nikon development', () => {
  let app;
  let nef;
  before(async () => {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-e2e-nikon-'));
    nef = path.join(dir, 'DSC_0001.NEF');
    writeFileSync(nef, makeNef(320, 240));
    app = await App.start();
  });
  after(async () => {
    await app?.stop();
  });

  const invoke = (name, args) =>
    app.execAsync(
      `const done = arguments[arguments.length - 1];
       window.__TARVILO__.invoke(arguments[0], arguments[1]).then(
         (answer) => done({ answer, text: JSON.stringify(answer) }), (e) => done({ error: String(e) }));`,
      name,
      args,
    );

  test('get_nikon_info lists what the kit offers', async () => {
    const r = await invoke('get_nikon_info', { imagePath: nef });
    assert.equal(r.error, undefined);
    // The page sees the keys in the answer's own order.
    assert.deepEqual(Object.keys(JSON.parse(r.text)),
                     ['exposure', 'pictureControls', 'whiteBalances', 'noiseReductions', 'activeDLightings']);
    assert.equal(r.answer.exposure, true);
    assert.equal(r.answer.pictureControls.length, 36);
    assert.deepEqual(r.answer.whiteBalances, [1, 4096, 256, 512, 514, 513, 1280]);
  });

  test('develop_nikon_preview answers a PNG in the cache folder', async () => {
    const settings = { exposure: 1, whiteBalance: 1, pictureControl: 5, noiseReduction: 1, activeDLighting: 1 };
    const r = await invoke('develop_nikon_preview', { imagePath: nef, settings, transform: null, fullResolution: false });
    assert.equal(r.error, undefined);
    assert.match(path.basename(r.answer), /^nikon-preview-[0-9a-f]{16}\.png$/);
    assert.ok(r.answer.startsWith(app.env.XDG_CACHE_HOME));
    const png = readFileSync(r.answer);
    assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
    assert.equal(png.readUInt32BE(16), 160);  // half of 320: the preview's scale
    assert.equal(png.readUInt32BE(20), 120);
  });

  // The page shows a developed picture as the file is (it carries no EXIF):
  // a photo stored sideways with orientation 6 must come upright, with and
  // without a transform, and the web view must not turn it once more.
  test('a photo stored sideways is developed upright', async () => {
    const turned = path.join(path.dirname(nef), 'DSC_0002.NEF');
    writeFileSync(turned, makeNef(320, 240, 6));
    const settings = { exposure: 0.5, whiteBalance: 1, pictureControl: 1, noiseReduction: 1, activeDLighting: 1 };
    const shown = (p) =>
      app.execAsync(
        `const done = arguments[arguments.length - 1];
         const img = new Image();
         img.onload = () => done([img.naturalWidth, img.naturalHeight]);
         img.onerror = () => done(null);
         img.src = 'asset://localhost' + encodeURI(arguments[0]);`,
        p,
      );
    const crop = { rotation: 0, orientationRotation: 0, crop: { x: 0, y: 0, width: 0.5, height: 1 }, fillRotation: true };
    for (const [transform, size] of [[null, [120, 160]], [crop, [60, 160]]]) {
      const r = await invoke('develop_nikon_preview', { imagePath: turned, settings, transform, fullResolution: false });
      assert.equal(r.error, undefined);
      assert.match(path.basename(r.answer), /^transformed-[0-9a-f]{16}\.png$/);
      assert.deepEqual(await shown(r.answer), size);
    }
  });
});
