// The window under faults and long work: the test build's probe throws at a
// chosen C boundary or sleeps inside a command, and keeps a main-loop
// heartbeat. The program must keep answering, a close while a backup is
// written asks first, and a close while indexing must keep the loop running
// until the cancelled job has stopped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Driver } from './webdriver.mjs';
import { startFake } from './fake.mjs';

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
// within `ms`.
const call = (cmd, args = {}, ms = 10000) =>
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
    const armed = await call('probe_arm', { boundary: c.boundary }, 1500);
    assert.deepEqual(armed, c.armed ?? { ok: null }, c.boundary);
    assert.deepEqual(await c.trigger(), c.seen, c.boundary);
    await waitUntil(() => logged(`[fault] ${c.boundary}: injected fault at ${c.boundary}`), `the log line of ${c.boundary}`, 5000);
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
  for (const c of cases) assert.deepEqual(await call(c.cmd, c.args, 20000), c.seen, c.cmd);
  assert.deepEqual([...(await fs.readFile(out))], bytes);
});

test('messages over a MiB go in parts: text comes whole, pairs across the cuts included, and calls keep their order', async () => {
  // Every unit of the directive is half of a pair, so that one of the two
  // variants has a pair across each cut of the message.
  const loaded = await call('settings_load');
  for (const lead of ['', 'x']) {
    const full = lead + '\u{1F409}'.repeat(1_300_000) + ' ends here';
    const settings = { ...loaded.ok, template_directives: { npc: { full, light: 'short' } } };
    assert.deepEqual(await call('settings_save', { settings }, 60000), { ok: null }, `save with lead "${lead}"`);
    const back = await call('settings_load', {}, 60000);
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

test('a long message is parsed while every long-command thread is busy, and the calls after it answer', async () => {
  // Four hashes of pipes that nobody writes yet hold the four threads of
  // the long commands.
  const pipes = [0, 1, 2, 3].map((i) => path.join(tmp, `pipe${i}`));
  for (const p of pipes) await run('mkfifo', [p]);
  const hashes = pipes.map((p) => call('hash_source_file', { path: p }, 30000));
  try {
    await pause(300);
    const long = call('check_paths', { paths: [path.join(tmp, 'x'.repeat(200000))] }, 5000);
    const after = call('library_load', {}, 5000);
    assert.deepEqual(await long, { ok: [false] });
    assert.deepEqual(await after, { ok: [] });
  } finally {
    for (const p of pipes) await (await fs.open(p, 'w')).close();
  }
  for (const h of await Promise.all(hashes)) assert.equal(typeof h.ok, 'string', JSON.stringify(h));
});

test('a long command does not hold up the others', async () => {
  // The backup spends 3 s inside its command before it starts its file work.
  assert.deepEqual(await call('probe_arm', { boundary: 'command backup_create', sleepMs: 3000 }), { ok: null });
  const started = Date.now();
  const backup = call('backup_create', { destPath: path.join(tmp, 'backup.zip') }, 20000);
  await pause(200);
  assert.deepEqual(await call('library_load', {}, 2000), { ok: [] });
  assert.ok(Date.now() - started < 2500, 'library_load answered while the backup ran');
  const done = await backup;
  assert.equal(typeof done.ok, 'number', JSON.stringify(done));
  assert.ok((await fs.stat(path.join(tmp, 'backup.zip'))).size > 0);
});

test('a chosen file whose name is not valid UTF-8 is refused at the dialog, named as the system shows it', async () => {
  const dir = path.join(tmp, 'odd');
  await fs.mkdir(dir);
  await fs.writeFile(Buffer.concat([Buffer.from(`${dir}/b`), Buffer.from([0xff]), Buffer.from('.pdf')]), '%PDF-1.4\n');
  // (A PDF filter would hide it: GTK matches patterns against the shown name.)
  const chosen = call('plugin:dialog|open', { options: {} }, 20000);
  const { stdout } = await run('xdotool', ['search', '--sync', '--name', '^Open$'], { timeout: 10000 });
  await run('xdotool', ['windowfocus', '--sync', stdout.trim().split('\n')[0]], { timeout: 10000 });
  // Into the folder through the location entry (dropping its completion), then the one file of the list.
  await run('xdotool', ['key', 'ctrl+l'], { timeout: 10000 });
  await pause(300);
  await run('xdotool', ['type', '--delay', '20', `${dir}/`], { timeout: 30000 });
  await pause(500);
  for (const key of ['Delete', 'Return', 'Down', 'Return']) {
    await run('xdotool', ['key', key], { timeout: 10000 });
    await pause(500);
  }
  assert.deepEqual(await chosen, { ok: null });
  await waitUntil(() => logged(`[dialog] refused a file name that is not valid UTF-8: ${dir}/b\u{FFFD}.pdf`), 'the refusal', 5000);
  // The message box that names the file; its OK closes it.
  const boxes = (await run('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^Tomeva$'], { timeout: 10000 })).stdout.trim().split('\n');
  await run('xdotool', ['windowfocus', '--sync', boxes[boxes.length - 1]], { timeout: 10000 });
  await run('xdotool', ['key', 'Return'], { timeout: 10000 });
  assert.deepEqual(await call('library_load'), { ok: [] });
});

test('closing while a backup is written asks first; cancelled, the backup ends as usual', async () => {
  // The backup takes 1.5 s more than its work.
  assert.deepEqual(await call('probe_arm', { boundary: 'command backup_create', sleepMs: 1500 }), { ok: null });
  const dest = path.join(tmp, 'closing.tomevabak');
  const made = call('backup_create', { destPath: dest }, 20000);
  await pause(300);
  assert.deepEqual(await call('probe_close'), { ok: null });
  let wins = [];
  for (const end = Date.now() + 5000; wins.length === 0 && Date.now() < end; await pause(100)) {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Tomeva$'], { timeout: 10000 }).catch(() => ({ stdout: '' }));
    wins = stdout.trim().split('\n').filter(Boolean);
  }
  assert.ok(wins.length > 0, 'the question box');
  await run('xdotool', ['windowfocus', '--sync', wins[wins.length - 1]], { timeout: 10000 });
  await pause(300);
  await run('xdotool', ['key', 'Escape'], { timeout: 10000 });
  assert.ok(Number.isInteger((await made).ok), 'the backup answered its count');
  await fs.access(dest);
  assert.deepEqual(await call('library_load'), { ok: [] });
});

test('closing while indexing cancels the job and quits once it stopped, the loop running meanwhile', async () => {
  // Once cancelled, the job takes 1.5 s to stop.
  assert.deepEqual(await call('probe_slow_stop', { ms: 1500 }), { ok: null });
  const pid = (await call('probe_pid')).ok;
  const started = await call('index_book', {
    pdfPath: pdf, ollamaUrl: fake.url, embedModel: 'nomic-embed-text', llmModel: 'qwen3:latest', indexModel: 'qwen2.5:3b',
  });
  assert.equal(started.ok?.kind, 'started', JSON.stringify(started));
  await waitUntil(async () => (await call('job_active_count')).ok === 1, 'the running job', 10000);

  await call('probe_heartbeat');
  assert.deepEqual(await call('probe_close'), { ok: null });
  // The confirmation box: its default button is OK.
  const { stdout } = await run('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^Tomeva$'], { timeout: 10000 });
  const wins = stdout.trim().split('\n');
  await run('xdotool', ['windowfocus', '--sync', wins[wins.length - 1]], { timeout: 10000 });
  await pause(300);
  await run('xdotool', ['key', 'Return'], { timeout: 10000 });

  // The job is stopping: the window still answers, and its loop never stood still.
  await pause(700);
  const beat = await call('probe_heartbeat', {}, 3000);
  assert.ok(beat.ok, JSON.stringify(beat));
  assert.ok(beat.ok.longestMs < 500, `longest main-loop gap ${beat.ok.longestMs} ms`);

  const end = Date.now() + 10000;
  const alive = () => { try { process.kill(pid, 0); return true; } catch { return false; } };
  while (alive() && Date.now() < end) await pause(100);
  assert.ok(!alive(), 'the program ended');
  const lib = JSON.parse(await fs.readFile(path.join(appDir, 'library.json'), 'utf8'));
  assert.deepEqual(lib.books, [], 'the cancelled book is not recorded');
});
