// The test build of the window under a memory checker. WebKit allocates
// with the system's malloc when Malloc=1 is set, so that an AddressSanitizer
// build (or valgrind, with --valgrind) sees every allocation and free of the
// view's own memory as well as the program's. The run adds campaign files,
// some through the real Open dialog with pointer moves, clicks and key
// presses (the file's row then hovered until its tooltip shows) and the rest
// as the page calls them, saving the whole campaign list after each, with an
// index job streaming its events and large messages (parsed on the parse
// thread, and over a MiB in parts) between the adds; some imports answer
// 25 s late, as a model condensing a long file does, with the view idle all
// that time. Then it reports what the checker found.
//
//   cmake -S . -B build-asan -G Ninja -DTOMEVA_BENCH=OFF -DTOMEVA_SANITIZE=address
//   cmake --build build-asan --target tomeva_loopback fake_ollama
//   TOMEVA_BIN_DIR=build-asan/bin xvfb-run -a -s "-screen 0 1920x1080x24" node bench/window_alloc.mjs [adds=60] [dialog-adds=30]
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/window_alloc.mjs --asan-preload [adds=60] [dialog-adds=30]
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/window_alloc.mjs --valgrind [adds=20] [dialog-adds=2]
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/window_alloc.mjs --pas [adds=60] [dialog-adds=30]
// --pas runs a plain build with the view on its own allocator, as the
// program runs: no checker, but the allocator's own panic on a free of memory
// it did not give out, which Malloc=1 hides when the two allocators are
// mixed up (both are then malloc). --late=N makes every Nth import answer
// 25 s late (default 20; 0: none).
// Exits 1 when the checker reported an error, a call was answered otherwise
// than expected or the window ended.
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
const binDir = path.resolve(process.env.TOMEVA_BIN_DIR ?? path.join(repo, 'build/bin'));
const args = readArgs(
  'usage: xvfb-run -a -s "-screen 0 1920x1080x24" node bench/window_alloc.mjs\n' +
    '         [--asan-preload | --valgrind | --pas] [--late=N] [adds=60] [dialog-adds=30]',
  { flags: ['asan-preload', 'valgrind', 'pas'], counts: ['late'], operands: ['adds', 'dialog-adds'] },
);
if (args['asan-preload'] + args.valgrind + args.pas > 1) args.fail('--asan-preload, --valgrind and --pas go one at a time');
const { valgrind, pas: ownAllocator } = args;
// The AddressSanitizer run time preloaded into a plain build: it sees every
// free of every library, though not the reads and writes of code built
// without it.
const preload = args['asan-preload'] ? '/usr/lib/x86_64-linux-gnu/libasan.so.8' : '';
const [adds = valgrind ? 20 : 60, dialogAdds = valgrind ? 2 : 30] = args.rest;
const lateEvery = args.late ?? 20;
const pdf = path.join(repo, 'tests/fixtures/srd-sample.pdf');
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const xdo = (...args) => run('xdotool', args, { timeout: 60000 });

const tmp = await fs.mkdtemp(path.join(os.tmpdir(), 'tomeva-alloc-'));
const appDir = path.join(tmp, 'data', 'app.tomeva.tomeva');
await fs.mkdir(appDir, { recursive: true });
await fs.writeFile(path.join(appDir, 'library.json'), JSON.stringify({ books: [] }));
await fs.writeFile(path.join(appDir, 'campaigns.json'), JSON.stringify({ campaigns: [{ id: 'c1', name: 'Ashes', files: [] }] }));

// Sources: short notes cached whole, long ones condensed by the fake model
// (over 2000 words), and the rulebook PDF.
const sources = [];
for (let i = 0; i < adds; i += 1) {
  const file = path.join(tmp, 'files', `note_${i}.${i % 7 === 3 ? 'pdf' : 'md'}`);
  await fs.mkdir(path.dirname(file), { recursive: true });
  if (file.endsWith('.pdf')) await fs.copyFile(pdf, file);
  else await fs.writeFile(file, Array.from({ length: i % 3 === 0 ? 2500 : 300 }, (_, k) => `w${(k * 7919 + i) % 10007}`).join(' '));
  sources.push(file);
}

const fake = await startFake(binDir, ['--embed-delay-ms', '50', '--reply', 'A condensed campaign text.']);
let program = path.join(binDir, 'tomeva_loopback');
// WebDriver starts a program by its path: under a checker, a script that
// starts it there.
const under = valgrind
  ? `valgrind --error-limit=no --num-callers=30 --smc-check=all-non-file --log-file=${tmp}/valgrind.%p.log`
  : preload ? `env LD_PRELOAD=${preload}` : '';
if (under) {
  const wrapper = path.join(tmp, 'tomeva_checked');
  await fs.writeFile(wrapper, `#!/bin/sh\nexec ${under} ${program} "$@"\n`);
  await fs.chmod(wrapper, 0o755);
  program = wrapper;
}
const driver = await Driver.start({
  env: {
    ...process.env, ...(ownAllocator ? {} : { Malloc: '1' }), XDG_DATA_HOME: path.join(tmp, 'data'), HOME: tmp, GSETTINGS_BACKEND: 'memory',
    ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0:verify_asan_link_order=0',
  },
});

// Invokes a command; answers {ok}, {err} or {late}. (Under valgrind a call
// may take minutes: WebDriver's script time-out is raised to match.)
const callMs = valgrind ? 300000 : 60000;
const call = (cmd, args = {}) =>
  driver.call('POST', driver.s('/execute/async'), {
    script: `const [cmd, args, ms, done] = arguments;
     const late = new Promise((r) => setTimeout(() => r({ late: true }), ms));
     Promise.race([window.__TOMEVA__.invoke(cmd, args).then((ok) => ({ ok }), (e) => ({ err: String(e) })), late]).then(done);`,
    args: [cmd, args, callMs],
  }, callMs + 30000);
const counts = { added: 0, viaDialog: 0, missedKeys: 0, failed: 0, large: 0, parted: 0, late: 0 };
const failures = [];
const expect = (what, got, ok) => {
  if (!ok) {
    counts.failed += 1;
    failures.push(`${what}: ${JSON.stringify(got).slice(0, 200)}`);
  }
};

// The pointer on the middle of an element of the page, through X.
async function pointAt(css) {
  const { stdout } = await xdo('search', '--onlyvisible', '--name', '^Tomeva — Velmarith$');
  const geometry = (await xdo('getwindowgeometry', '--shell', stdout.trim().split('\n')[0])).stdout;
  const at = (k) => Number(geometry.match(new RegExp(`^${k}=(-?\\d+)`, 'm'))[1]);
  const r = await driver.execute(`const el = document.querySelector(${JSON.stringify(css)});
    el.scrollIntoView({ block: 'center' });
    const r = el.getBoundingClientRect();
    return { x: r.x + Math.min(r.width / 2, 40), y: r.y + r.height / 2 };`);
  await xdo('mousemove', String(Math.round(at('X') + r.x)), String(Math.round(at('Y') + r.y)));
}

// The Add File button clicked with the pointer, the Open dialog and the path
// typed into it; then the pointer on the new row until its tooltip shows.
async function addThroughDialog(file) {
  const before = await driver.execute(`return document.querySelectorAll('.file-row').length`);
  try {
    await pointAt('.add-file');
    await pause(150);
    await xdo('click', '1');
    const { stdout } = await run('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^Open$'], { timeout: valgrind ? 600000 : 20000 });
    await xdo('windowfocus', '--sync', stdout.trim().split('\n')[0]);
    await xdo('key', 'ctrl+l');
    await pause(300);
    await xdo('type', '--delay', '20', file);
    await pause(300);
    await xdo('key', 'Return');
    await driver.until(`return document.querySelectorAll('.file-row').length > ${before}`, 'the added file', valgrind ? 600000 : 30000);
    await pointAt('.file-row:last-child .file-name');
    await pause(valgrind ? 3000 : 1000);
    return true;
  } catch {
    // A click or key press lost on a loaded machine: the dialog goes, the run goes on.
    const open = await xdo('search', '--name', '^Open$').catch(() => ({ stdout: '' }));
    for (const win of open.stdout.trim().split('\n').filter(Boolean)) {
      await xdo('windowfocus', '--sync', win).catch(() => {});
      await xdo('key', 'Escape').catch(() => {});
    }
    return false;
  }
}

const started = Date.now();
let ended = null;
try {
  await driver.open(program, ['--automation'], valgrind ? 900000 : 90000);
  await driver.call('POST', driver.s('/timeouts'), { script: callMs + 10000 });
  await driver.until(`return document.querySelector('.version')?.innerText === 'v1.0.2'`, 'the page start-up', valgrind ? 600000 : 60000);
  const index = await call('index_book', { pdfPath: pdf, ollamaUrl: fake.url, embedModel: 'nomic-embed-text', llmModel: 'qwen3:latest', indexModel: 'qwen2.5:3b' });
  expect('index_book', index, index.ok?.kind === 'started');

  for (let i = 0; i < adds; i += 1) {
    if (i < dialogAdds) {
      if (await addThroughDialog(sources[i])) {
        counts.viaDialog += 1;
        counts.added += 1;
      } else {
        counts.missedKeys += 1;
      }
    } else {
      // Each third import takes 1.5 s, as a short condensing does; each late
      // one 25 s, with no other call meanwhile.
      const late = lateEvery > 0 && i % lateEvery === lateEvery - 1;
      if (late || i % 3 === 0) await call('probe_arm', { boundary: 'command campaign_import_file', sleepMs: late ? 25000 : 1500 });
      if (late) counts.late += 1;
      const file = await call('campaign_import_file', { path: sources[i], ollamaUrl: fake.url, model: 'qwen2.5:3b' });
      expect(`campaign_import_file ${i}`, file, file.ok?.id);
      if (file.ok) {
        const campaigns = (await call('campaigns_load')).ok;
        campaigns[0].files.push(file.ok);
        const saved = await call('campaigns_save', { campaigns });
        expect(`campaigns_save ${i}`, saved, saved.ok === null);
        counts.added += 1;
      }
    }
    // Between the adds: a large message each 4th, one over a MiB each 10th.
    if (i % 4 === 1) {
      const r = await call('check_paths', { paths: [path.join(tmp, 'y'.repeat(70000 + i * 1000))] });
      expect(`large check_paths ${i}`, r, JSON.stringify(r.ok) === '[false]');
      counts.large += 1;
    }
    if (i % 10 === 5) {
      const loaded = (await call('settings_load')).ok;
      const full = `${'\u{1F409}'.repeat(700000)} ${i}`;
      const saved = await call('settings_save', { settings: { ...loaded, template_directives: { npc: { full, light: 'x' } } } });
      const back = await call('settings_load');
      expect(`parted settings ${i}`, saved, saved.ok === null && back.ok?.template_directives?.npc?.full === full);
      await call('settings_save', { settings: loaded });
      counts.parted += 1;
    }
  }
  const listed = (await call('campaigns_load')).ok;
  expect('the campaign list', listed?.[0]?.files?.length, listed?.[0]?.files?.length === counts.added);
} catch (e) {
  ended = String(e);
} finally {
  await driver.close();
  fake.proc.kill('SIGTERM');
}

const seconds = ((Date.now() - started) / 1000).toFixed(0);
let log = driver.log();
for (const f of await fs.readdir(tmp)) if (f.startsWith('valgrind.')) log += await fs.readFile(path.join(tmp, f), 'utf8');
const asan = (log.match(/ERROR: AddressSanitizer: [^\n]*/g) ?? []);
const pas = (log.match(/pas panic[^\n]*/g) ?? []);
// Of valgrind's findings, the ones about memory that was freed or never
// given out (its reports of uninitialised values are mostly the script
// engine's conservative stack scan).
const vg = valgrind ? (log.match(/^==\d+== (Invalid (read|write|free)|Mismatched free)[^\n]*/gm) ?? []) : [];
const vgErrors = vg.length;
const checker = valgrind ? 'valgrind, Malloc=1' : preload ? 'AddressSanitizer run time preloaded, Malloc=1'
  : ownAllocator ? 'the view\'s own allocator, no checker' : 'AddressSanitizer build, Malloc=1';
console.log(`${checker}: ${counts.added} campaign files added (${counts.viaDialog} through the Open dialog, ${counts.missedKeys} dialog adds lost to missed clicks or key presses, ${counts.late} answered 25 s late), ${counts.large} large and ${counts.parted} parted messages, in ${seconds} s`);
console.log(`  checker: ${asan.length} AddressSanitizer reports, ${pas.length} allocator panics${valgrind ? `, ${vgErrors} valgrind errors` : ''}`);
for (const line of [...new Set([...asan, ...pas, ...vg])]) console.log(`  ${line}`);
if (failures.length) console.log(`  ${counts.failed} calls answered otherwise than expected:\n    ${failures.join('\n    ')}`);
if (ended) console.log(`  the run ended early: ${ended}`);
const kept = path.join(os.tmpdir(), `tomeva-alloc-${process.pid}.log`);
await fs.writeFile(kept, log);
console.log(`  the program's standard error: ${kept}`);
await fs.rm(tmp, { recursive: true, force: true });
process.exit(asan.length || pas.length || vgErrors || counts.failed || ended ? 1 : 0);
