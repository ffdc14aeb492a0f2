// An update end to end, in the real windows: offered by a loopback HTTPS
// server, refused when its signature is not the maker's, then downloaded with
// progress, installed into a copy of the installed tree once every window has
// answered and the preparation is sealed, the windows locked until the
// program relaunches into the installed version.
//
// The program under test is the update journey's own build
// (tests/e2e/updater_main.cpp), copied into a fresh install root; the
// certificate authority, the server certificate and the signing keys are
// made here for this run.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { randomBytes } from 'node:crypto';
import { test } from 'node:test';
import { clickButton, openContactSheet, settledScreenshot, startIn, textShown } from './dialogs_common.mjs';
import { BIN, eventually, photoFolder, privateHome, removeHome, removeTree } from './harness.mjs';

const UPDATER_BIN = process.env.TARVILO_E2E_UPDATER_BIN
  ?? path.resolve(path.dirname(BIN), '..', '..', '..', 'tests', 'e2e', 'tarvilo_e2e_updater');

const run = (cmd, args, cwd) => execFileSync(cmd, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
const b64 = (text) => Buffer.from(text).toString('base64');

// A certificate authority and a certificate for 127.0.0.1 signed by it.
function makeCertificates(dir) {
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run('openssl', ['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Tarvilo journey CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  run('openssl', ['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1'], dir);
  writeFileSync(path.join(dir, 'server.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  run('openssl', ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext'], dir);
}

// A minisign key pair; answers the build setting (base64 of the public key
// text) and a signer answering the manifest's field for a file.
function makeKey(dir, name) {
  const pub = path.join(dir, `${name}.pub`);
  const sec = path.join(dir, `${name}.sec`);
  run('minisign', ['-G', '-W', '-p', pub, '-s', sec], dir);
  return {
    setting: b64(readFileSync(pub, 'utf8')),
    sign(file) {
      run('minisign', ['-S', '-s', sec, '-m', file, '-x', `${file}.${name}.minisig`, '-t', `file:${path.basename(file)}`], dir);
      return b64(readFileSync(`${file}.${name}.minisig`, 'utf8'));
    },
  };
}

// The new version's tree: its program is a script that notes where it was
// started from, so the relaunch into the installed tree shows on disk.
function makePackage(dir) {
  const tree = path.join(dir, 'tree');
  mkdirSync(path.join(tree, 'bin'), { recursive: true });
  mkdirSync(path.join(tree, 'share'), { recursive: true });
  writeFileSync(path.join(tree, 'bin', 'tarvilo'), '#!/bin/sh\necho "$0" > "$(dirname "$0")/../relaunched"\n');
  chmodSync(path.join(tree, 'bin', 'tarvilo'), 0o755);
  writeFileSync(path.join(tree, 'VERSION'), '0.4.0\n');
  // Enough bytes that the download arrives in many pieces.
  writeFileSync(path.join(tree, 'share', 'padding.bin'), randomBytes(768 * 1024));
  const file = path.join(dir, 'tarvilo-0.4.0.tar.gz');
  run('tar', ['--format=ustar', '--owner=0', '--group=0', '-czf', file, '-C', tree, 'bin', 'share', 'VERSION'], dir);
  return file;
}

// Serves the manifest and the package; the package slowly, in pieces.
function serve(dir, packageFile) {
  const pkg = readFileSync(packageFile);
  const seen = [];
  const server = https.createServer(
    { key: readFileSync(path.join(dir, 'server.key')), cert: readFileSync(path.join(dir, 'server.pem')) },
    async (req, res) => {
      seen.push(req.url);
      if (req.url === '/updates/stable.json') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(server.manifest));
      } else if (req.url === '/tarvilo-0.4.0.tar.gz') {
        res.writeHead(200, { 'content-type': 'application/gzip', 'content-length': pkg.length });
        for (let at = 0; at < pkg.length; at += 64 * 1024) {
          res.write(pkg.subarray(at, at + 64 * 1024));
          await new Promise((r) => setTimeout(r, 150));
        }
        res.end();
      } else {
        res.writeHead(404).end();
      }
    },
  );
  server.seen = seen;
  server.size = pkg.length;
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const locked = (app) => app.exec('return document.documentElement.classList.contains("is-update-locked")');
// The page notes every value its banner's progress bar shows (WebDriver's
// round trips are too slow to see each one from here).
const watchProgress = (app) => app.exec(
  `window.__progress = [];
   setInterval(() => {
     const p = document.querySelector('.p-update-banner__progress');
     if (p && p.hasAttribute('value')) window.__progress.push([p.value, p.max]);
   }, 20);`);

test('an update from a loopback server: a foreign signature refused, then downloaded with progress, installed once sealed, windows locked until the relaunch', async () => {
  assert.ok(existsSync(UPDATER_BIN), `the update journey's program is built: ${UPDATER_BIN}`);
  const work = mkdtempSync(path.join(os.tmpdir(), 'tarvilo-e2e-update-'));
  const home = privateHome();
  const { dir } = photoFolder(2);
  let server;
  try {
    makeCertificates(work);
    const maker = makeKey(work, 'maker');
    const stranger = makeKey(work, 'stranger');
    const packageFile = makePackage(work);
    server = await serve(work, packageFile);
    const base = `https://127.0.0.1:${server.address().port}`;
    const manifest = (signature) => ({
      version: '0.4.0', notes: 'journey', pub_date: '2026-12-01T00:00:00Z',
      platforms: { 'linux-x86_64': { url: `${base}/tarvilo-0.4.0.tar.gz`, signature } },
    });
    // First a package signed by a key that is not the program's.
    server.manifest = manifest(stranger.sign(packageFile));

    const root = path.join(work, 'install', 'tarvilo');
    mkdirSync(path.join(root, 'bin'), { recursive: true });
    copyFileSync(UPDATER_BIN, path.join(root, 'bin', 'tarvilo'));
    chmodSync(path.join(root, 'bin', 'tarvilo'), 0o755);
    writeFileSync(path.join(root, 'VERSION'), '0.3.1\n');
    const gate = path.join(work, 'relaunch-gate');
    const env = {
      TARVILO_E2E_UPDATE_MANIFEST: `${base}/updates/stable.json`,
      TARVILO_E2E_UPDATE_KEY: maker.setting,
      TARVILO_E2E_UPDATE_CA: path.join(work, 'ca.pem'),
      TARVILO_E2E_RELAUNCH_GATE: gate,
    };

    const app = await startIn(home, dir, 2, { binary: path.join(root, 'bin', 'tarvilo'), env });
    try {
      await openContactSheet(app);
      await app.switchTo('contact-sheet');
      await app.switchTo('main');

      // The foreign signature: the native side refuses the download.
      await app.menu('check-updates');
      await eventually('the offer', () => textShown(app, '最新版（v0.4.0）にアップデートしますか？'));
      await clickButton(app, 'はい', { inDialog: true });
      await eventually('the refusal', () => textShown(app, '更新を完了できませんでした'), 30_000);
      assert.equal(readFileSync(path.join(root, 'VERSION'), 'utf8'), '0.3.1\n');
      assert.equal(await locked(app), false, 'a refused update leaves the windows free');

      // The maker's signature: downloaded with progress, installed, locked.
      server.manifest = manifest(maker.sign(packageFile));
      await app.menu('check-updates');
      await eventually('the offer again', () => textShown(app, '最新版（v0.4.0）にアップデートしますか？'));
      await watchProgress(app);
      await clickButton(app, 'はい', { inDialog: true });
      await eventually('the update installed', () => textShown(app, '更新を適用しました。Tarviloを再起動してください'), 60_000);
      const samples = await app.exec('return window.__progress');
      const partial = new Set(samples.filter(([v, max]) => max === server.size && v > 0 && v < max).map(([v]) => v));
      assert.ok(partial.size >= 4, `progress shown while downloading: ${JSON.stringify(samples)}`);
      assert.ok(samples.every(([v], i) => i === 0 || v >= samples[i - 1][0]), 'the progress never goes back');
      await settledScreenshot(app, 'update-restart-required-ja');

      // Installed into the copied root, the package gone from the downloads.
      assert.equal(readFileSync(path.join(root, 'VERSION'), 'utf8'), '0.4.0\n');
      assert.match(readFileSync(path.join(root, 'bin', 'tarvilo'), 'utf8'), /relaunched/);
      assert.deepEqual(readdirSync(path.dirname(root)), ['tarvilo']);
      assert.deepEqual(readdirSync(path.join(home.XDG_CACHE_HOME, 'dev.local.lenscradle', 'updates')), []);

      // Every window stays locked while the relaunch is pending.
      assert.equal(await locked(app), true);
      await app.switchTo('contact-sheet');
      assert.equal(await locked(app), true);
      await app.switchTo('main');
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(await locked(app), true);

      writeFileSync(gate, '');
      await eventually('the installed program started', () => existsSync(path.join(root, 'relaunched')), 20_000);
      assert.equal(readFileSync(path.join(root, 'relaunched'), 'utf8').trim(), path.join(root, 'bin', 'tarvilo'));
    } finally {
      await app.stop();
    }
    assert.deepEqual(server.seen.filter((u) => u === '/tarvilo-0.4.0.tar.gz').length, 2);
  } finally {
    server?.close();
    removeHome(home);
    removeTree(dir);
    removeTree(work);
  }
});
