// The window while long work runs, through the test build's probe: the
// answer time of library_load while a backup of about 1 GB of book stores
// runs, and the longest main-loop gap (a 10 ms heartbeat) while idle, during
// a 20 MB PDF export, during that backup, during indexing and during a close
// while indexing. Exits 1 when the export, the backup or the index job
// failed.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/window_stall.mjs [megabytes=1024] [export-megabytes=20]
// Needs a build in build/ (tomeva_loopback, fake_ollama).
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Driver } from '../tests/window/webdriver.mjs';
import { startFake } from '../tests/window/fake.mjs';
import { readArgs } from './args.mjs';

const run = promisify(execFile);
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const binDir = process.env.TOMEVA_BIN_DIR ?? path.join(repo, 'build/bin');
const [MB = 1024, exportMB = 20] = readArgs(
  'usage: xvfb-run -a -s "-screen 0 1920x1080x24" node bench/window_stall.mjs [megabytes=1024] [export-megabytes=20]',
  { operands: ['megabytes', 'export-megabytes'] },
).rest;
const pdf = path.join(repo, 'tests/fixtures/srd-sample.pdf');
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Store-like databases (the backup packs only sound ones): rows of half
// random bytes, half repeated text, 1 MiB each.
async function writeStores(dir) {
  const stores = 8;
  const rows = Math.max(1, Math.round(MB / stores));
  for (let i = 0; i < stores; i += 1) {
    await run('sqlite3', [
      path.join(dir, `book${i}.db`),
      `PRAGMA page_size=65536; CREATE TABLE chunks(b BLOB);
       WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${rows})
       INSERT INTO chunks SELECT randomblob(524288) || CAST(replace(hex(zeroblob(262144)), '00', 'ab') AS BLOB) FROM n;`,
    ]);
  }
}

const tmp = await fs.mkdtemp(path.join(os.tmpdir(), 'tomeva-stall-'));
const appDir = path.join(tmp, 'data', 'app.tomeva.tomeva');
await fs.mkdir(path.join(appDir, 'indexes'), { recursive: true });
await fs.writeFile(path.join(appDir, 'library.json'), JSON.stringify({ books: [] }));
await writeStores(path.join(appDir, 'indexes'));
const fake = await startFake(binDir, ['--embed-delay-ms', '300']);
const driver = await Driver.start({
  env: { ...process.env, XDG_DATA_HOME: path.join(tmp, 'data'), HOME: tmp, GSETTINGS_BACKEND: 'memory' },
});

// The answer time of one call, measured in the page.
const timed = (cmd, args = {}) =>
  driver.executeAsync(
    `const [cmd, args, done] = arguments; const t = performance.now();
     window.__TOMEVA__.invoke(cmd, args).then((ok) => done({ ok, ms: performance.now() - t }), (e) => done({ err: String(e), ms: performance.now() - t }));`,
    [cmd, args],
  );
const heartbeat = async () => (await timed('probe_heartbeat')).ok;
const gaps = (h) => `longest main-loop gap ${h.longestMs.toFixed(1)} ms, ${h.over50Ms} of ${h.beats} beats after a gap over 50 ms`;
const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  if (s.length === 0) return 'no call made while it ran';
  return `median ${s[Math.floor(s.length / 2)].toFixed(1)} ms, max ${s[s.length - 1].toFixed(1)} ms over ${s.length} calls`;
};
const indexArgs = { pdfPath: pdf, ollamaUrl: fake.url, embedModel: 'nomic-embed-text', llmModel: 'qwen3:latest', indexModel: 'qwen2.5:3b' };

try {
  await driver.open(path.join(binDir, 'tomeva_loopback'), ['--automation']);
  await driver.until(`return document.querySelector('.version')?.innerText === 'v1.0.2'`, 'the page start-up');

  await heartbeat();
  await pause(2000);
  console.log(`idle: ${gaps(await heartbeat())}`);

  // The export as the page sends it: the PDF's bytes as an array of numbers.
  // (The array is built first, apart from the measured call.)
  await driver.execute(`window.__bytes = Array.from({ length: arguments[0] }, (_, i) => (i * 131) & 255);`, [exportMB * 1e6]);
  await heartbeat();
  await driver.execute(
    `window.__export = null; const t = performance.now();
     window.__TOMEVA__.invoke('write_pdf_export', { path: arguments[0], data: window.__bytes }).then((ok) => (window.__export = { ok, ms: performance.now() - t }), (e) => (window.__export = { err: String(e), ms: performance.now() - t }));`,
    [path.join(tmp, 'export.pdf')],
  );
  let exported = null;
  while (!(exported = await driver.execute('return window.__export'))) await pause(100);
  const exportGaps = await heartbeat();
  await driver.execute('window.__bytes = null;');
  console.log(`export of ${exportMB} MB: answered in ${exported.ms.toFixed(0)} ms, ${exported.err ?? 'ok'}; ${gaps(exportGaps)}`);
  if (exported.err) process.exitCode = 1;

  // The backup, with library_load every 100 ms while it runs.
  // (Started from a plain script: it takes longer than WebDriver waits for one.)
  const started = Date.now();
  await driver.execute(
    `window.__backup = null;
     window.__TOMEVA__.invoke('backup_create', { destPath: arguments[0] }).then((ok) => (window.__backup = { ok }), (e) => (window.__backup = { err: String(e) }));`,
    [path.join(tmp, 'backup.zip')],
  );
  const loads = [];
  let finished = null;
  while (!(finished = await driver.execute('return window.__backup'))) {
    loads.push((await timed('library_load')).ms);
    await pause(100);
  }
  const size = (await fs.stat(path.join(tmp, 'backup.zip'))).size;
  console.log(`backup of ${MB} MB: ${((Date.now() - started) / 1000).toFixed(1)} s, archive ${(size / 2 ** 20).toFixed(0)} MiB, ${finished.err ?? 'ok'}`);
  if (finished.err) process.exitCode = 1;
  console.log(`  library_load during the backup: ${stats(loads)}`);
  console.log(`  ${gaps(await heartbeat())}`);

  // A whole index job.
  const job = await timed('index_book', indexArgs);
  const jobStart = Date.now();
  const during = [];
  while ((await timed('job_active_count')).ok > 0) {
    during.push((await timed('library_load')).ms);
    await pause(100);
  }
  console.log(`indexing (${job.ok?.kind}): ${((Date.now() - jobStart) / 1000).toFixed(1)} s; library_load ${stats(during)}`);
  if (job.ok?.kind !== 'started') process.exitCode = 1;
  console.log(`  ${gaps(await heartbeat())}`);

  // A close while a job runs: the job takes 3 s to stop once cancelled.
  const book = (await timed('library_load')).ok[0];
  await timed('probe_slow_stop', { ms: 3000 });
  await timed('index_book_force', { ...indexArgs, existingBookId: book.id });
  while ((await timed('job_active_count')).ok === 0) await pause(50);
  await heartbeat();
  await timed('probe_close');
  const { stdout } = await run('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^Tomeva$']);
  const wins = stdout.trim().split('\n');
  await run('xdotool', ['windowfocus', '--sync', wins[wins.length - 1]]);
  await pause(200);
  await run('xdotool', ['key', 'Return']);
  await pause(700);
  console.log(`close while indexing (the confirmation box and the wait for the job): ${gaps(await heartbeat())}`);
} finally {
  await driver.close();
  fake.proc.kill('SIGTERM');
  await fs.rm(tmp, { recursive: true, force: true });
}
