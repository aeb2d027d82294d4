// The window under faults and long work: the test build's probe throws at a
// chosen C boundary or holds a command until released, and keeps a main-loop
// heartbeat. The program must keep answering, a close while a backup is
// written asks first (also just after the backup's save chooser closed), and
// a close while indexing must keep the loop running until the cancelled job
// has stopped. The Settings dialog, driven by real key presses, shows the
// outcome of the last backup or OCR reset at every opening, and a restore
// checks the models again with the restored settings and reloads what it
// replaced, also when a note of it could not be written.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Driver, GUARD } from './webdriver.mjs';
import { findWindows } from './xsearch.mjs';
import { startFake } from './fake.mjs';
import { windowKeys } from './keys.mjs';

const run = promisify(execFile);
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const binDir = process.env.TOMEVA_BIN_DIR ?? path.join(repo, 'build/bin');
const pdf = path.join(repo, 'tests/fixtures/srd-sample.pdf');

let tmp;
let appDir;
let fake;
let driver;

before(async () => {
  tmp = await fs.mkdtemp(path.join(os.tmpdir(), 'tomeva-faults-'));
  appDir = path.join(tmp, 'data', 'app.tomeva.tomeva');
  await fs.mkdir(appDir, { recursive: true });
  await fs.writeFile(path.join(appDir, 'library.json'), JSON.stringify({ books: [] }));
  // The OCR models as the first OCR run leaves them, so that they can be reset.
  const ocrDir = path.join(appDir, 'models', 'ocr');
  await fs.mkdir(ocrDir, { recursive: true });
  for (const [from, to] of [['osd', 'text-detection.model'], ['eng', 'text-recognition.model']])
    await fs.copyFile(`/usr/share/tesseract-ocr/5/tessdata/${from}.traineddata`, path.join(ocrDir, to));
  // No settings: the page checks the default address, where no server runs.
  fake = await startFake(binDir, ['--embed-delay-ms', '300']);
  driver = await Driver.start({
    env: { ...process.env, XDG_DATA_HOME: path.join(tmp, 'data'), HOME: tmp, GSETTINGS_BACKEND: 'memory' },
  });
  await driver.open(path.join(binDir, 'tomeva_loopback'), ['--automation']);
  // The page's start-up calls are over once it shows the version.
  await driver.until(`return document.querySelector('.version')?.innerText === 'v1.0.2'`, 'the page start-up');
});

after(async () => {
  await driver?.close();
  fake?.proc.kill('SIGTERM');
  if (tmp) await fs.rm(tmp, { recursive: true, force: true });
});

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Invokes a command; answers {ok}, {err} or {late} when it has not settled
// within `ms` (by default a guard that only a hang reaches).
const call = (cmd, args = {}, ms = GUARD) =>
  driver.executeAsync(
    `const [cmd, args, ms, done] = arguments;
     const late = new Promise((r) => setTimeout(() => r({ late: true }), ms));
     Promise.race([window.__TOMEVA__.invoke(cmd, args).then((ok) => ({ ok }), (e) => ({ err: String(e) })), late]).then(done);`,
    [cmd, args, ms],
  );

// Runs a page script that settles with a value.
const page = (body) => driver.executeAsync(`const done = arguments[arguments.length - 1]; (async () => { ${body} })().then(done, (e) => done('threw: ' + e));`);

async function waitUntil(check, what, ms) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await pause(100);
  }
}

const logged = (line) => driver.log().includes(line);

test('a throw at a C boundary is logged or answered, and the window goes on', async () => {
  const cases = [
    {
      boundary: 'command library_load',
      trigger: () => call('library_load'),
      seen: { err: 'Internal error in library_load: injected fault at command library_load' },
    },
    {
      boundary: 'script message',
      trigger: () => call('library_load'),
      seen: { err: 'Internal error: injected fault at script message' },
    },
    // The next posted work is the arming call's own answer: it is dropped,
    // and the dropped answer rejects the call.
    { boundary: 'main-thread work', armed: { err: 'The command ended without an answer' }, trigger: async () => ({}), seen: {} },
    // The arming call's own answer throws as it is delivered.
    { boundary: 'command answer', armed: { err: 'Internal error: injected fault at command answer' }, trigger: async () => ({}), seen: {} },
    // A throw while a call is parsed, on the main thread or on the parse
    // thread of large ones, or as it is routed: the call answers the error,
    // and its place in the routing order goes to the calls after it.
    { boundary: 'message parse', trigger: () => call('library_load'), seen: { err: 'Internal error: injected fault at message parse' } },
    {
      boundary: 'message parse',
      trigger: () => call('check_paths', { paths: [path.join(tmp, 'x'.repeat(200000))] }),
      seen: { err: 'Internal error: injected fault at message parse' },
    },
    {
      boundary: 'message parser',
      trigger: () => call('check_paths', { paths: [path.join(tmp, 'x'.repeat(200000))] }),
      seen: { err: 'The command ended without an answer' },
    },
    { boundary: 'command route', trigger: () => call('job_list'), seen: { err: 'Internal error: injected fault at command route' } },
    {
      boundary: 'scheme request',
      trigger: () => page(`try { await fetch(location.origin + '/'); return 'served'; } catch { return 'refused'; }`),
      seen: 'refused',
    },
    {
      boundary: 'navigation policy',
      trigger: () => page(`location.href = 'https://example.invalid/'; await new Promise((r) => setTimeout(r, 500)); return location.protocol;`),
      seen: 'tomeva:',
    },
  ];
  for (const c of cases) {
    const armed = await call('probe_arm', { boundary: c.boundary });
    assert.deepEqual(armed, c.armed ?? { ok: null }, c.boundary);
    assert.deepEqual(await c.trigger(), c.seen, c.boundary);
    await waitUntil(() => logged(`[fault] ${c.boundary}: injected fault at ${c.boundary}`), `the log line of ${c.boundary}`, GUARD);
    // Afterwards everything works as before.
    assert.deepEqual(await call('library_load'), { ok: [] }, `after ${c.boundary}`);
    assert.deepEqual(await call('job_list'), { ok: [] }, `after ${c.boundary}`);
    assert.deepEqual(await call('check_paths', { paths: [path.join(tmp, 'nowhere.pdf')] }), { ok: [false] }, `after ${c.boundary}`);
    assert.equal(await page(`return (await fetch(location.origin + '/')).status`), 200, `after ${c.boundary}`);
  }
});

test('large messages reach every kind of command and answer as small ones do', async () => {
  const big = (n) => 'x'.repeat(n);
  const bytes = Array.from({ length: 1 << 20 }, (_, i) => (i * 7) & 255);
  const out = path.join(tmp, 'large.pdf');
  const cases = [
    // a long command, run where it was parsed
    { cmd: 'write_pdf_export', args: { path: out, data: bytes }, seen: { ok: null } },
    // a command of the command thread
    { cmd: 'check_paths', args: { paths: [path.join(tmp, big(200000))] }, seen: { ok: [false] } },
    // a built-in command, run on the main thread
    { cmd: 'plugin:event|unlisten', args: { event: big(200000), eventId: 0 }, seen: { ok: null } },
    { cmd: 'no_such_command', args: { pad: big(200000) }, seen: { err: 'Command no_such_command not found' } },
  ];
  for (const c of cases) assert.deepEqual(await call(c.cmd, c.args), c.seen, c.cmd);
  assert.deepEqual([...(await fs.readFile(out))], bytes);
});

test('messages over a MiB go in parts: text comes whole, pairs across the cuts included, and calls keep their order', async () => {
  // Every unit of the directive is half of a pair, so that one of the two
  // variants has a pair across each cut of the message.
  const loaded = await call('settings_load');
  for (const lead of ['', 'x']) {
    const full = lead + '\u{1F409}'.repeat(1_300_000) + ' ends here';
    const settings = { ...loaded.ok, template_directives: { npc: { full, light: 'short' } } };
    assert.deepEqual(await call('settings_save', { settings }), { ok: null }, `save with lead "${lead}"`);
    const back = await call('settings_load', {});
    assert.equal(back.ok?.template_directives?.npc?.full === full, true, `the directive with lead "${lead}" came back whole`);
  }
  await call('settings_save', { settings: loaded.ok });

  // A save of a long list, then one of a short list: the short one is the
  // last written, as the page made the calls.
  const book = (i, pad) => ({ id: `b${i}`, name: `Book ${i} ${pad}`, path: `/nowhere/b${i}.db`, pdf_path: `/nowhere/b${i}.pdf`, chunks: 1, indexed: true });
  const order = await page(`
    const book = ${book.toString()};
    const long = Array.from({ length: 300 }, (_, i) => book(i, 'y'.repeat(8000)));
    const first = window.__TOMEVA__.invoke('library_save', { books: long });
    const second = window.__TOMEVA__.invoke('library_save', { books: [book(1, 'short')] });
    await Promise.all([first, second]);
    return (await window.__TOMEVA__.invoke('library_load', {})).map((b) => b.name.slice(0, 12));`);
  assert.deepEqual(order, ['Book 1 short']);
  assert.deepEqual(await call('library_save', { books: [] }), { ok: null });
});

test('an answer that comes after the view has been idle for long, and the calls after it, come through', async () => {
  // A campaign import that waits 22 s in its command, as one waiting on its
  // model does, with no call meanwhile: long enough for the view to let go
  // of the script context it made for the call. Then the page's saves.
  const note = path.join(tmp, 'late-note.md');
  await fs.writeFile(note, 'The ferryman asks for two coins and a name.');
  const campaign = { id: 'c-late', name: 'Late', files: [] };
  assert.deepEqual(await call('campaigns_save', { campaigns: [campaign] }), { ok: null });
  const pid = (await call('probe_pid')).ok;
  try {
    for (let round = 0; round < 3; round += 1) {
      assert.deepEqual(await call('probe_arm', { boundary: 'command campaign_import_file', sleepMs: 22000 }), { ok: null });
      const file = await call('campaign_import_file', { path: note, ollamaUrl: fake.url, model: 'qwen2.5:3b' });
      assert.equal(typeof file.ok?.id, 'string', `round ${round}: ${JSON.stringify(file)}`);
      campaign.files.push(file.ok);
      for (let i = 0; i < 10; i += 1) {
        assert.deepEqual(await call('campaigns_save', { campaigns: [campaign] }), { ok: null }, `round ${round}, save ${i}`);
        assert.equal((await call('campaigns_load')).ok?.[0]?.files?.length, campaign.files.length, `round ${round}, load ${i}`);
      }
    }
  } catch (e) {
    if (e instanceof assert.AssertionError) throw e;
    // The session ended with the program: say how.
    const state = await fs.readFile(`/proc/${pid}/stat`, 'utf8').then((t) => t.split(') ')[1]?.[0], () => 'gone');
    const panic = driver.log().match(/pas panic[^\n]*/)?.[0] ?? 'no allocator panic';
    throw new Error(`${e.message}; the program: ${state === 'gone' || state === 'Z' ? `ended (${panic})` : 'running'}`);
  }
  assert.deepEqual(await call('campaigns_save', { campaigns: [] }), { ok: null });
});

test('a long message is parsed while every long-command thread is busy, and the calls after it answer', async () => {
  // Four hashes held inside their command hold the four threads of the long
  // commands; the calls after them answer while they are held.
  assert.deepEqual(await call('probe_arm', { boundary: 'command hash_source_file', hold: true, passes: 4 }), { ok: null });
  let hashed = false;
  const hashes = [0, 1, 2, 3].map(() => call('hash_source_file', { path: pdf }));
  Promise.all(hashes).then(() => { hashed = true; });
  assert.deepEqual(await call('probe_reached', { boundary: 'command hash_source_file', passes: 4 }), { ok: null });
  const long = call('check_paths', { paths: [path.join(tmp, 'x'.repeat(200000))] });
  const after = call('library_load', {});
  assert.deepEqual(await long, { ok: [false] });
  assert.deepEqual(await after, { ok: [] });
  assert.equal(hashed, false, 'the hashes were still held');
  assert.deepEqual(await call('probe_release', { boundary: 'command hash_source_file' }), { ok: null });
  const done = await Promise.all(hashes);
  for (const h of done) assert.match(h.ok ?? '', /^[0-9a-f]{64}$/, JSON.stringify(h));
  assert.equal(new Set(done.map((h) => h.ok)).size, 1);
});

test('a long command does not hold up the others', async () => {
  // The backup is held inside its command before it starts its file work.
  assert.deepEqual(await call('probe_arm', { boundary: 'command backup_create', hold: true }), { ok: null });
  let backedUp = false;
  const backup = call('backup_create', { destPath: path.join(tmp, 'backup.zip') });
  backup.then(() => { backedUp = true; });
  assert.deepEqual(await call('probe_reached', { boundary: 'command backup_create' }), { ok: null });
  assert.deepEqual(await call('library_load', {}, 60000), { ok: [] });
  assert.equal(backedUp, false, 'library_load answered while the backup ran');
  assert.deepEqual(await call('probe_release', { boundary: 'command backup_create' }), { ok: null });
  const done = await backup;
  assert.equal(typeof done.ok, 'number', JSON.stringify(done));
  assert.ok((await fs.stat(path.join(tmp, 'backup.zip'))).size > 0);
});

test('a chosen file whose name is not valid UTF-8 is refused at the dialog, named as the system shows it', async () => {
  const dir = path.join(tmp, 'odd');
  await fs.mkdir(dir);
  await fs.writeFile(Buffer.concat([Buffer.from(`${dir}/b`), Buffer.from([0xff]), Buffer.from('.pdf')]), '%PDF-1.4\n');
  // (A PDF filter would hide it: GTK matches patterns against the shown name.)
  const chosen = call('plugin:dialog|open', { options: {} });
  const { stdout } = await run('xdotool', ['search', '--sync', '--name', '^Open$'], { timeout: GUARD });
  // Into the folder through the location entry (dropping its completion),
  // then the one file of the list. Keys that come before the chooser is
  // ready for them are lost on a busy machine: until the dialog answers,
  // the same keys again.
  let answered = false;
  chosen.then(() => { answered = true; });
  for (const end = Date.now() + GUARD; !answered; ) {
    assert.ok(Date.now() < end, 'the chooser did not answer');
    await run('xdotool', ['windowfocus', '--sync', stdout.trim().split('\n')[0]], { timeout: GUARD });
    await run('xdotool', ['key', 'ctrl+l'], { timeout: GUARD });
    await pause(300);
    await run('xdotool', ['type', '--delay', '20', `${dir}/`], { timeout: GUARD });
    await pause(500);
    for (const key of ['Delete', 'Return', 'Down', 'Return']) {
      await run('xdotool', ['key', key], { timeout: GUARD });
      await pause(500);
    }
    await Promise.race([chosen, pause(10000)]);
    // A chooser that has closed answers in its own time.
    if (!(await run('xdotool', ['search', '--onlyvisible', '--name', '^Open$'], { timeout: GUARD }).then(() => true, () => false))) break;
  }
  assert.deepEqual(await chosen, { ok: null });
  await waitUntil(() => logged(`[dialog] refused a file name that is not valid UTF-8: ${dir}/b\u{FFFD}.pdf`), 'the refusal', GUARD);
  // The message box that names the file; its OK closes it.
  const boxes = await findWindows('--onlyvisible', '--name', '^Tomeva$');
  await run('xdotool', ['windowfocus', '--sync', boxes[boxes.length - 1]], { timeout: 10000 });
  await run('xdotool', ['key', 'Return'], { timeout: 10000 });
  assert.deepEqual(await call('library_load'), { ok: [] });
});

test('closing while a backup is written asks first; cancelled, the backup ends as usual', async () => {
  // The backup is held in its command until the question is answered.
  assert.deepEqual(await call('probe_arm', { boundary: 'command backup_create', hold: true }), { ok: null });
  const dest = path.join(tmp, 'closing.tomevabak');
  const made = call('backup_create', { destPath: dest });
  assert.deepEqual(await call('probe_reached', { boundary: 'command backup_create' }), { ok: null });
  assert.deepEqual(await call('probe_close'), { ok: null });
  const wins = await findWindows('--onlyvisible', '--name', '^Tomeva$');
  assert.ok(wins.length > 0, 'the question box');
  await run('xdotool', ['windowfocus', '--sync', wins[wins.length - 1]], { timeout: GUARD });
  await run('xdotool', ['key', 'Escape'], { timeout: GUARD });
  await until(async () => (await boxes()).length === 0, 'the question box to close');
  assert.deepEqual(await call('probe_release', { boundary: 'command backup_create' }), { ok: null });
  assert.ok(Number.isInteger((await made).ok), 'the backup answered its count');
  await fs.access(dest);
  assert.deepEqual(await call('library_load'), { ok: [] });
});

const xdo = (...args) => run('xdotool', args, { timeout: GUARD });
async function until(check, what) {
  for (const end = Date.now() + GUARD; !(await check()); await pause(100)) if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
}
const q = (css) => `document.querySelector(${JSON.stringify(css)})`;
const { focusWindow, key } = windowKeys(() => driver, xdo);
const focused = () => driver.execute(`const el = document.activeElement; return { text: (el.innerText ?? '').trim(), cls: String(el.className) };`);
async function tabTo(match, what) {
  for (let n = 0; n < 30; n += 1) {
    await key('Tab');
    if (match(await focused())) return;
  }
  throw new Error(`no stop for ${what} in 30 presses of Tab`);
}
// The Settings dialog by its button and Enter, on the named tab (a dialog
// left open is closed first).
async function openSettingsTab(name) {
  await focusWindow();
  if (await driver.execute(`return ${q('[role="dialog"]')} !== null`)) {
    await key('Escape');
    await driver.until(`return ${q('[role="dialog"]')} === null`, 'no dialog');
  }
  await driver.execute(`${q('.settings-btn')}.focus()`);
  await key('Return');
  await driver.until(`return ${q('.settings-dialog')}?.contains(document.activeElement)`, 'the Settings dialog');
  if (name !== 'Connection') {
    await tabTo((f) => f.text === name, `the ${name} tab`);
    await key('Return');
  }
}
// Enter on a button of the open tab.
async function press(cls) {
  await tabTo((f) => f.cls.split(' ').includes(cls), cls);
  await key('Return');
}
// A path typed into the native file chooser titled `title`, then Enter; answers once it has closed.
async function choose(title, file, beforeEnter = async () => {}) {
  const [win] = await findWindows('--onlyvisible', '--name', `^${title}$`);
  await xdo('windowfocus', '--sync', win);
  await xdo('key', title === 'Save' ? 'ctrl+a' : 'ctrl+l');
  await pause(300);
  await xdo('type', '--delay', '20', file);
  await pause(300);
  await beforeEnter();
  await xdo('key', 'Return');
  for (const end = Date.now() + GUARD; Date.now() < end; await pause(20)) {
    const open = await xdo('search', '--onlyvisible', '--name', `^${title}$`).then(() => true, () => false);
    if (!open) return;
  }
  throw new Error(`the ${title} chooser stayed open (${file})`);
}
// The visible message boxes of the program (titled "Tomeva").
async function boxes() {
  const { stdout } = await xdo('search', '--onlyvisible', '--name', '^Tomeva$').catch(() => ({ stdout: '' }));
  return stdout.trim().split('\n').filter(Boolean);
}
async function answerBox(keyName) {
  const wins = await findWindows('--onlyvisible', '--name', '^Tomeva$');
  assert.ok(wins.length > 0, 'a message box');
  await xdo('windowfocus', '--sync', wins[wins.length - 1]);
  await xdo('key', keyName);
  await until(async () => (await boxes()).length === 0, 'the message box to close');
}
const line = (css) => driver.execute(`return ${q(css)}?.innerText ?? null`);

test('the last backup\'s or OCR reset\'s line shows at every opening of Settings and goes when the next one starts', async () => {
  const gone = path.join(tmp, 'gone');
  await fs.mkdir(gone);
  const rows = [
    {
      name: 'an OCR reset', tab: 'Indexing', css: '.ocr-msg',
      act: async () => press('ocr-reset'),
      seen: /^OCR models deleted — they will re-download on the next OCR scan\.$/,
    },
    {
      name: 'a backup', tab: 'Storage', css: '.backup-msg',
      act: async () => {
        await press('backup-btn');
        await choose('Save', path.join(tmp, 'kept.tomevabak'));
      },
      seen: /^Backed up \d+ files\. Keep this file safe/,
    },
    {
      // Its folder goes while the backup waits in its command, and the
      // dialog is closed before it fails.
      name: 'a backup that fails while the dialog is closed', tab: 'Storage', css: '.backup-msg',
      act: async () => {
        assert.deepEqual(await call('probe_arm', { boundary: 'command backup_create', hold: true }), { ok: null });
        await press('backup-btn');
        await choose('Save', path.join(gone, 'lost.tomevabak'));
        await driver.until(`return ${q('.backup-btn')}?.innerText === 'Working…'`, 'the running backup');
        await fs.rm(gone, { recursive: true });
        await focusWindow();
        await key('Escape');
        await driver.until(`return ${q('.settings-dialog')} === null`, 'the dialog closed');
        assert.deepEqual(await call('probe_release', { boundary: 'command backup_create' }), { ok: null });
        // Its end, seen in a dialog opened and closed again before the opening that is checked.
        await openSettingsTab('Storage');
        await driver.until(`return ${q('.backup-btn')}?.innerText !== 'Working…'`, 'the failed backup to end');
        await key('Escape');
      },
      seen: /^Backup failed: /,
    },
  ];
  const missed = [];
  for (const r of rows) {
    await openSettingsTab(r.tab);
    await r.act();
    await focusWindow();
    if (await driver.execute(`return ${q('.settings-dialog')} !== null`)) {
      await driver.until(`return ${q(r.css)} !== null`, `the line of ${r.name}`);
      await key('Escape');
    }
    await driver.until(`return ${q('.settings-dialog')} === null`, 'the dialog closed');
    await openSettingsTab(r.tab);
    const shown = (await line(r.css)) ?? '(no line)';
    if (!r.seen.test(shown)) missed.push(`${r.name}: ${shown}`);
    await key('Escape');
  }
  assert.deepEqual(missed, [], 'the lines at the next opening');
  // The next backup clears the line when it starts.
  assert.deepEqual(await call('probe_arm', { boundary: 'command backup_create', hold: true }), { ok: null });
  await openSettingsTab('Storage');
  await press('backup-btn');
  await choose('Save', path.join(tmp, 'next.tomevabak'));
  await driver.until(`return ${q('.backup-btn')}?.innerText === 'Working…'`, 'the next backup');
  assert.equal(await line('.backup-msg'), null, 'no line while the next backup runs');
  assert.deepEqual(await call('probe_release', { boundary: 'command backup_create' }), { ok: null });
  await driver.until(`return /^Backed up/.test(${q('.backup-msg')}?.innerText ?? '')`, 'its own line');
  await focusWindow();
  await key('Escape');
});

// The close of a window manager, from outside the program: nothing orders
// it after the page's calls.
async function mainWindow() {
  const { stdout } = await xdo('search', '--onlyvisible', '--name', '^Tomeva — Velmarith$');
  return stdout.trim().split('\n')[0];
}
const closeFromOutside = (win) => run(path.join(binDir, 'x_close'), [win], { timeout: GUARD });

test('a close while the backup\'s save chooser is open or just after it closed asks as for any backup', async () => {
  const rows = [
    { when: 'while the chooser is open', before: true },
    { when: 'as the chooser closes', after: 0 },
    { when: '150 ms after the chooser closed', after: 150 },
    // The page takes the chooser's answer, and starts the backup, seconds late.
    { when: '150 ms after the chooser closed, the page busy', after: 150, busyMs: 4000 },
  ];
  const missed = [];
  const pid = (await call('probe_pid')).ok;
  const alive = () => { try { process.kill(pid, 0); return true; } catch { return false; } };
  const win = await mainWindow();
  let tries = 0;
  for (const [i, r] of rows.entries()) {
    // The backup is held until its question has been answered.
    assert.deepEqual(await call('probe_arm', { boundary: 'command backup_create', hold: true }), { ok: null });
    const dest = path.join(tmp, `close-${i}-${tries}.tomevabak`);
    await openSettingsTab('Storage');
    await press('backup-btn');
    if (r.before) {
      await xdo('search', '--sync', '--onlyvisible', '--name', '^Save$');
      await closeFromOutside(win);
      await pause(300);
    }
    let busySince = 0;
    await choose('Save', dest, async () => {
      if (!r.busyMs) return;
      await driver.execute(`setTimeout(() => { const end = performance.now() + ${r.busyMs}; while (performance.now() < end); }, 100);`);
      busySince = Date.now() + 100;
    });
    let late = false;
    if (!r.before) {
      await pause(r.after);
      await closeFromOutside(win);
      late = r.busyMs && Date.now() - busySince > r.busyMs - 500;
    }
    // The question, or the program gone while its backup is held.
    let wins = [];
    await until(async () => (wins = await boxes()).length > 0 || !alive(), `the question of the close ${r.when}`);
    if (wins.length === 0) {
      missed.push(`${r.when}: no question, and the program quit with its backup unwritten`);
      break;
    }
    // Cancelled: the backup ends as usual and the window stays.
    await answerBox('Escape');
    assert.deepEqual(await call('probe_release', { boundary: 'command backup_create' }), { ok: null });
    await driver.until(`return /^Backed up/.test(${q('.backup-msg')}?.innerText ?? '')`, `the backup of the close ${r.when}`);
    await fs.access(dest);
    await focusWindow();
    await key('Escape');
    // On a loaded machine the close may come after the page's busy spell: once more.
    if (late && (tries += 1) < 3) rows.splice(i + 1, 0, r);
  }
  assert.deepEqual(missed, [], 'every close asks');
});

// A backup of the data folder `dir`, made by another program; answers its path.
function backupOf(dir) {
  const archive = `${dir}.tomevabak`;
  const made = execFileSync(path.join(binDir, 'tomeva_cmd'), ['--data-dir', dir], {
    input: `${JSON.stringify({ cmd: 'backup_create', args: { destPath: archive } })}\n`, encoding: 'utf8', timeout: 60000,
  });
  assert.match(made, /"ok":\d+/);
  return archive;
}

// Settings → Storage → Restore by keys, the archive chosen and the restore confirmed.
async function restoreByKeys(archive) {
  await openSettingsTab('Storage');
  await press('restore-btn');
  await choose('Open', archive);
  await answerBox('Return');
}

test('a restore checks the models again with the restored settings: the stale server banner goes', async () => {
  const banner = await driver.execute(`return ${q('.banner-server')}?.innerText ?? document.querySelector('.main').innerText`);
  assert.match(banner, /^⚡?\s*Ollama isn't running at http:\/\/localhost:11434\./, 'the banner of the default address');
  // A backup of a data folder whose settings name the running server.
  const other = path.join(tmp, 'other');
  await fs.mkdir(other);
  await fs.writeFile(path.join(other, 'library.json'), JSON.stringify({ books: [] }));
  await fs.writeFile(path.join(other, 'settings.json'), JSON.stringify({
    ollama_url: fake.url, llm_model: 'qwen3:latest', index_model: 'qwen2.5:3b', embed_model: 'nomic-embed-text',
    scratchpad_dir: null, template_directives: {},
  }));
  await restoreByKeys(backupOf(other));
  await driver.until(`return /^Restored \\d+ files/.test(${q('.backup-msg')}?.innerText ?? '')`, 'the restore');
  await focusWindow();
  await key('Escape');
  await driver.until(`return ${q('.banner-server')} === null`, 'the server banner to go');
  assert.equal(await driver.execute(`return document.body.innerText.includes("Ollama isn't running")`), false);
});

test('a restore whose notes cannot be written reloads the page all the same: a later save keeps the restored library', async (t) => {
  // The notes folder in force takes no new file (the immutable flag), which
  // nothing shows before the swap.
  const notes = path.join(appDir, 'scratchpad');
  await fs.mkdir(notes, { recursive: true });
  try {
    execFileSync('chattr', ['+i', notes], { stdio: 'ignore' });
  } catch {
    t.skip('the immutable flag needs root and a file system that has it');
    return;
  }
  try {
    const other = path.join(tmp, 'other-with-note');
    await fs.mkdir(path.join(other, 'scratchpad'), { recursive: true });
    await fs.writeFile(path.join(other, 'library.json'), JSON.stringify({ books: [{
      id: 'b-restored', name: 'Restored Rules', path: path.join(other, 'indexes', 'b-restored.db'),
      pdf_path: pdf, chunks: 3, indexed: true,
    }] }));
    await fs.writeFile(path.join(other, 'settings.json'), JSON.stringify({
      ollama_url: fake.url, llm_model: 'qwen3:latest', index_model: 'qwen2.5:3b', embed_model: 'nomic-embed-text',
      scratchpad_dir: null, template_directives: {},
    }));
    await fs.writeFile(path.join(other, 'scratchpad', 'lost-note.md'), '# A note\n\nThe dragon sleeps.\n');
    await restoreByKeys(backupOf(other));
    await driver.until(`return /^Restore/.test(${q('.backup-msg')}?.innerText ?? '')`, 'the restore');
    assert.match(await line('.backup-msg'), /^Restored \d+ files.* could not be written into the notes folder: lost-note\.md/);
    await focusWindow();
    await key('Escape');
    await driver.until(`return [...document.querySelectorAll('.book-row')].some((r) => r.innerText.includes('Restored Rules'))`,
      'the restored book in the sidebar');

    // A rename saves the page's list: the restored book, renamed, is all it holds.
    await driver.execute(`${q('.book-row .rename-btn')}.click()`);
    await driver.until(`return document.activeElement === ${q('#rename-book')}`, 'the rename box');
    await focusWindow();
    await key('ctrl+a');
    await xdo('type', '--delay', '20', 'Renamed Rules');
    await driver.until(`return ${q('#rename-book')}?.value === 'Renamed Rules'`, 'the typed name');
    await focusWindow();
    await key('Return');
    await driver.until(`return ${q('#rename-book')} === null`, 'the rename dialog to close');
    const saved = JSON.parse(await fs.readFile(path.join(appDir, 'library.json'), 'utf8'));
    assert.deepEqual(saved.books.map((b) => [b.id, b.name]), [['b-restored', 'Renamed Rules']]);
  } finally {
    execFileSync('chattr', ['-i', notes], { stdio: 'ignore' });
  }
});

test('closing while indexing cancels the job and quits once it stopped, the loop running meanwhile', async () => {
  // Once cancelled, the job stops only when released.
  assert.deepEqual(await call('probe_slow_stop', { hold: true }), { ok: null });
  const pid = (await call('probe_pid')).ok;
  const booksBefore = JSON.parse(await fs.readFile(path.join(appDir, 'library.json'), 'utf8')).books;
  const started = await call('index_book', {
    pdfPath: pdf, ollamaUrl: fake.url, embedModel: 'nomic-embed-text', llmModel: 'qwen3:latest', indexModel: 'qwen2.5:3b',
  });
  assert.equal(started.ok?.kind, 'started', JSON.stringify(started));
  await waitUntil(async () => (await call('job_active_count')).ok === 1, 'the running job', GUARD);

  await call('probe_heartbeat');
  assert.deepEqual(await call('probe_close'), { ok: null });
  // The confirmation box: its default button is OK.
  await answerBox('Return');

  // The cancelled job is held as it stops: the window still answers a
  // call that goes through its main loop, whose heartbeat went on.
  assert.deepEqual(await call('probe_reached', { boundary: 'job stop' }), { ok: null });
  const alive = () => { try { process.kill(pid, 0); return true; } catch { return false; } };
  // (The close quits all the same 5 s after it cancelled the job.)
  const beat = await call('probe_heartbeat', {}, 60000);
  assert.ok(beat.ok?.beats > 0, JSON.stringify(beat));
  assert.ok(alive(), 'the program waits for its job');

  // The program may end before the release's answer reaches the page.
  await call('probe_release', { boundary: 'job stop' }).catch(() => null);
  await until(() => !alive(), 'the program to end');
  const lib = JSON.parse(await fs.readFile(path.join(appDir, 'library.json'), 'utf8'));
  assert.deepEqual(lib.books, booksBefore, 'the cancelled book is not recorded');
});
