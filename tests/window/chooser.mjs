// A path given to the native file chooser as a user pastes it: typed keys
// race the location entry's own completion on a busy machine (a "." typed
// just as the completion inserts one gives "..").
import { spawn } from 'node:child_process';

// Serves `text` as the clipboard of the current display for one request;
// answers once that request has been served.
function offerOnce(text) {
  const p = spawn('xclip', ['-quiet', '-loops', '1', '-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
  const served = new Promise((resolve, reject) => {
    p.once('error', reject);
    p.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xclip ended with ${code}`))));
  });
  p.stdin.end(text);
  return served;
}

// Focuses the chooser window `win` titled `title`, and replaces its name
// (Save) or location (Open) with `file`; answers once the chooser holds it.
export async function pasteIntoChooser(xdo, win, title, file) {
  await xdo('windowfocus', '--sync', win);
  if (title !== 'Save') await xdo('key', 'ctrl+l');
  await xdo('key', 'ctrl+a');
  const served = offerOnce(file);
  await xdo('key', 'ctrl+v');
  // The entry inserts the text as the reply comes, before any later key.
  await served;
}
