// Finds windows by xdotool search --sync. A window that goes while the
// search walks the window tree (a file chooser closing) ends xdotool with an
// X error; the search is then made again.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

const run = promisify(execFile);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

export async function findWindows(...args) {
  for (let tries = 1; ; tries += 1) {
    try {
      return (await run('xdotool', ['search', '--sync', ...args], { timeout: 60000 })).stdout.trim().split('\n');
    } catch (e) {
      if (tries >= 5 || !/X Error/.test(String(e.stderr ?? e.message))) throw e;
      await pause(200);
    }
  }
}
