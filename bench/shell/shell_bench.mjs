// Shell benchmarks through the real window: the round trip of a trivial
// command, and the asset scheme's throughput on a 25 MB photo against `cat`
// of the same file in the same run.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { App } from '../../tests/e2e/harness.mjs';
import { noisePng } from '../../tests/e2e/png.mjs';

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const app = await App.start();
try {
  // Round trip: one call at a time, each awaited. The page's clock is coarse
  // (1 ms), so calls are timed in batches of 100 and the per-call time is
  // the batch's mean; the figures are over 30 batches.
  for (const [cmd, args] of [['bring_contact_sheet_to_front', {}], ['plugin:app|info', {}]]) {
    const batches = await app.call('round trips', (d) =>
      d.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         const [cmd, args] = [arguments[0], arguments[1]];
         (async () => {
           for (let i = 0; i < 200; i++) await window.__TARVILO__.invoke(cmd, args);
           const t = [];
           for (let b = 0; b < 30; b++) {
             const s = performance.now();
             for (let i = 0; i < 100; i++) await window.__TARVILO__.invoke(cmd, args);
             t.push((performance.now() - s) / 100);
           }
           return t;
         })().then(done, (e) => done(String(e)));`,
        cmd,
        args,
      ),
      120_000,
    );
    if (!Array.isArray(batches)) throw new Error(`round trip failed: ${batches}`);
    console.log(
      `round trip ${cmd}: median ${median(batches).toFixed(3)} ms per call, ` +
        `slowest batch ${Math.max(...batches).toFixed(3)} ms per call, 3000 calls (goal: median under 1 ms)`,
    );
  }

  // Asset throughput on a 25 MB photo, warm page cache for every reader,
  // three ways a page meets it: a fetch by the page, an <img> (its load
  // event: every byte in, before decoding) and a fetch by a worker.
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tarvilo bench #'));
  const file = path.join(dir, 'large photo ü.png');
  const data = noisePng(2900, 2900);
  writeFileSync(file, data);
  const size = data.length;
  const catTimes = [];
  for (let i = 0; i < 6; i++) {
    const s = process.hrtime.bigint();
    const r = spawnSync('sh', ['-c', 'cat "$1" > /dev/null', 'sh', file]);
    if (r.status !== 0) throw new Error('cat failed');
    catTimes.push(Number(process.hrtime.bigint() - s) / 1e6);
  }
  const times = await app.call('asset loads', (d) =>
    d.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const [p, expected] = [arguments[0], arguments[1]];
       let url = 'asset://localhost';
       for (const b of new TextEncoder().encode(p)) {
         const c = String.fromCharCode(b);
         url += b < 0x80 && /[A-Za-z0-9\\-_.~/]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
       }
       const fetchTimes = async (url, expected) => {
         const t = [];
         for (let i = 0; i < 6; i++) {
           const s = performance.now();
           const r = await fetch(url, { cache: 'no-store' });
           const buf = await r.arrayBuffer();
           if (buf.byteLength !== expected) throw new Error('short read ' + buf.byteLength);
           t.push(performance.now() - s);
         }
         return t;
       };
       const imgTimes = async () => {
         const t = [];
         for (let i = 0; i < 6; i++) {
           const s = performance.now();
           await new Promise((ok, bad) => {
             const img = new Image();
             img.onload = ok;
             img.onerror = () => bad(new Error('image failed to load'));
             img.src = url + '?n=' + i; // a new address each time: no image cache
           });
           t.push(performance.now() - s);
         }
         return t;
       };
       const workerTimes = () => new Promise((ok, bad) => {
         const code = '(' + fetchTimes.toString() + ')';
         const source = 'onmessage = (e) => ' + code + '(e.data[0], e.data[1]).then(postMessage, (x) => postMessage(String(x)));';
         const w = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
         w.onmessage = (e) => { w.terminate(); Array.isArray(e.data) ? ok(e.data) : bad(new Error(e.data)); };
         w.onerror = (e) => { w.terminate(); bad(new Error('worker: ' + e.message)); };
         w.postMessage([url, expected]);
       });
       (async () => ({ fetch: await fetchTimes(url, expected), img: await imgTimes(), worker: await workerTimes() }))()
         .then(done, (e) => done(String(e)));`,
      file,
      size,
    ),
    120_000,
  );
  if (typeof times !== 'object' || times === null) throw new Error(`asset loads failed: ${times}`);
  const mb = size / 1e6;
  const cat = median(catTimes.slice(1));
  console.log(`cat ${mb.toFixed(1)} MB: median ${cat.toFixed(1)} ms (${(mb / (cat / 1000)).toFixed(0)} MB/s, includes process start)`);
  for (const [how, label] of [['fetch', 'page fetch'], ['img', '<img> load'], ['worker', 'worker fetch']]) {
    const t = median(times[how].slice(1));
    console.log(
      `asset scheme ${label} ${mb.toFixed(1)} MB: median ${t.toFixed(1)} ms (${(mb / (t / 1000)).toFixed(0)} MB/s), ` +
        `${(t / cat).toFixed(2)}x cat (goal: within 3x)`,
    );
  }
  rmSync(dir, { recursive: true, force: true });
} finally {
  await app.stop();
}
