// A path given to the native file chooser as a user pastes it: typed keys
// race the location entry's own completion on a busy machine (a "." typed
// just as the completion inserts one gives ".."). What the entry holds is
// read back before the chooser is answered; a paste that went astray (a key
// taken before the entry held the keyboard, or the clipboard's reply taken
// by another client) is made again.
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { GUARD } from './webdriver.mjs';

const run = promisify(execFile);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Owns the clipboard with `text` until another client takes it: `taken`
// settles then; `stop()` ends it.
function own(text, { once = false } = {}) {
  const args = ['-quiet', '-selection', 'clipboard', '-i'];
  if (once) args.splice(1, 0, '-loops', '1');
  const p = spawn('xclip', args, { stdio: ['pipe', 'ignore', 'ignore'] });
  const taken = new Promise((resolve) => p.once('exit', resolve));
  p.stdin.end(text);
  return { taken, stop: () => p.kill('SIGTERM') };
}

const clipboard = () => run('xclip', ['-o', '-selection', 'clipboard'], { timeout: GUARD }).then((r) => r.stdout, () => null);

// Answers once the clipboard answers `text`, or false after `tries` reads.
async function clipboardHolds(text, tries) {
  for (let i = 0; i < tries; i += 1) {
    if ((await clipboard()) === text) return true;
    await pause(100);
  }
  return false;
}

// Focuses the chooser window `win` titled `title`, and replaces its name
// (Save) or location (Open) with `file`; answers once the entry is read
// back holding exactly `file`.
export async function pasteIntoChooser(xdo, win, title, file) {
  const marker = `\u0001not-the-entry-${process.pid}`;
  for (const end = Date.now() + GUARD; ; ) {
    await xdo('windowfocus', '--sync', win);
    if (title !== 'Save') await xdo('key', 'ctrl+l');
    await xdo('key', 'ctrl+a');
    const offer = own(file, { once: true });
    await xdo('key', 'ctrl+v');
    // The entry inserts the text as the reply comes, before any later key;
    // a paste that asked nothing is read back as such.
    await Promise.race([offer.taken, pause(20000)]);
    offer.stop();
    // Read back: a marker owns the clipboard until the entry, all of it
    // selected, is copied over it.
    const mark = own(marker);
    const owned = await clipboardHolds(marker, 600);
    if (owned) {
      await xdo('key', 'ctrl+a');
      await xdo('key', 'ctrl+c');
      const copied = await Promise.race([mark.taken.then(() => true), pause(20000).then(() => false)]);
      if (copied && (await clipboard()) === file) return;
    }
    mark.stop();
    if (Date.now() > end) throw new Error(`the ${title} chooser's entry did not take ${file}`);
  }
}
