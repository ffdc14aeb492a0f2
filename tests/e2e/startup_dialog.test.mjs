// A start that fails on the desktop: the failure's own text stays on screen
// until it is closed, then the program ends. (Test sessions skip the dialog;
// this start is an ordinary one, closed with a key as a user would.)
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { ARTIFACTS, BIN, homeWithCacheLocation, removeHome, withTimeout } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('a failed start shows its failure until the dialog is closed, then exits', async () => {
  const { home, env } = homeWithCacheLocation('{"directory": "relative/cache"}');
  const child = spawn(BIN, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (b) => (stderr += b));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  try {
    await sleep(2500);
    assert.equal(child.exitCode, null, 'the program waits while its failure is shown');
    execFileSync('import', ['-window', 'root', path.join(ARTIFACTS, 'fatal-start-dialog.png')]);
    // On a loaded machine the dialog may map late: a key that came too early
    // is pressed again until the program ends.
    let code = null;
    for (let attempt = 0; attempt < 10 && code === null; attempt++) {
      execFileSync('python3', [path.join(here, 'xkeys.py'), '--move', '100', '40', 'Escape']);
      code = await Promise.race([exited, sleep(2000).then(() => null)]);
    }
    if (code === null) code = await withTimeout(exited, 10_000, 'the program to end once the dialog is closed');
    assert.equal(code, 101);
    assert.match(stderr, /error while running the application: キャッシュ保存先には絶対パスが必要です/);
  } finally {
    if (child.exitCode === null) child.kill('SIGKILL');
    removeHome(home);
  }
});
