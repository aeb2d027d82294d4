// The page's web process killed under the real window while a book indexes:
// the window loads the page again, which starts from the back end's state
// (library, campaigns, the running job, and what the window kept of this
// run: the Scratchpad history, the template, the question and the answer on
// show), says what was lost, and gets the job's events again. Questions are
// typed and asked with real key presses (xdotool).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Driver, GUARD, waitFor } from './webdriver.mjs';
import { startFake } from './fake.mjs';
import { windowKeys } from './keys.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const binDir = process.env.TOMEVA_BIN_DIR ?? path.join(repo, 'build/bin');
const outputDir = process.env.TOMEVA_TEST_OUTPUT ?? path.join(os.tmpdir(), 'tomeva-window-output');
const pdf = path.join(repo, 'tests/fixtures/srd-sample.pdf');
const REPLY = Array.from({ length: 30 }, (_, i) => `word${i + 1}`).join(' ');
const RELOADED = 'The page stopped and was reloaded.';
const ANSWER_LOST = 'The page stopped and was reloaded; the answer in progress was lost.';
const RELOADING = "[window] the page's web process crashed; loading the page again";
const HELD_QUESTION = 'Where is the hidden door?';
const run = promisify(execFile);
const xdo = (...args) => run('xdotool', args, { timeout: 60000 });

let tmp;
let fake;
let driver;
let again;
// The program outlives the driver whose session ended with the web process.
let programPid;

const q = (css) => `document.querySelector(${JSON.stringify(css)})`;

before(async () => {
  tmp = await fs.mkdtemp(path.join(os.tmpdir(), 'tomeva-crash-'));
  const appDir = path.join(tmp, 'data', 'app.tomeva.tomeva');
  await fs.mkdir(appDir, { recursive: true });
  await fs.mkdir(outputDir, { recursive: true });
  // The two books' stores, indexed by a quick model server.
  await fs.mkdir(path.join(appDir, 'indexes'), { recursive: true });
  const quick = await startFake(binDir, []);
  try {
    await run(path.join(binDir, 'tomeva_index'), ['--pdf', pdf, '--db', path.join(appDir, 'indexes', 'b1.db'), '--ollama', quick.url],
      { timeout: 240000 });
  } finally {
    quick.proc.kill('SIGTERM');
  }
  await fs.copyFile(path.join(appDir, 'indexes', 'b1.db'), path.join(appDir, 'indexes', 'b2.db'));
  // The job's embeddings are held while the page is reloaded; the answer to
  // the held question stops half way, so that only the reload ends it.
  fake = await startFake(binDir, ['--piece-delay-ms', '40', '--reply', REPLY, '--hold-on', HELD_QUESTION,
    '--models', 'qwen3:latest,qwen2.5:3b,nomic-embed-text']);
  const book = (id, name) => ({ id, name, path: path.join(appDir, 'indexes', `${id}.db`), pdf_path: '', chunks: 1, indexed: true });
  await fs.writeFile(path.join(appDir, 'library.json'), JSON.stringify({ books: [book('b1', 'Core Rules'), book('b2', 'Monster Manual')] }));
  await fs.writeFile(path.join(appDir, 'campaigns.json'), JSON.stringify({ campaigns: [{ id: 'c1', name: 'Ashes of Velm', files: [] }] }));
  await fs.writeFile(path.join(appDir, 'settings.json'), JSON.stringify({
    ollama_url: fake.url, llm_model: 'qwen3:latest', index_model: 'qwen2.5:3b', embed_model: 'nomic-embed-text',
    scratchpad_dir: null, template_directives: {},
  }));
  driver = await Driver.start({ env: { ...process.env, XDG_DATA_HOME: path.join(tmp, 'data'), HOME: tmp, GSETTINGS_BACKEND: 'memory' } });
  await driver.open(path.join(binDir, 'tomeva'), ['--automation']);
  await driver.until(`return document.querySelectorAll('.book-row').length === 2 && ${q('.version')} !== null`, 'the page');
});

after(async () => {
  await again?.close();
  await driver?.close();
  try {
    if (programPid) process.kill(programPid, 'SIGKILL');
  } catch {
    // already ended
  }
  fake?.proc.kill('SIGTERM');
  if (tmp) await fs.rm(tmp, { recursive: true, force: true });
});

// The processes below `pid`, with their names as the kernel keeps them.
async function descendants(pid) {
  const all = [];
  for (const d of await fs.readdir('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const m = /^(\d+) \((.*)\) \S+ (\d+)/.exec(await fs.readFile(`/proc/${d}/stat`, 'utf8'));
      if (m) all.push({ pid: Number(m[1]), name: m[2], parent: Number(m[3]) });
    } catch {
      // ended meanwhile
    }
  }
  const found = [];
  const walk = (p) => {
    for (const c of all.filter((x) => x.parent === p)) {
      found.push(c);
      walk(c.pid);
    }
  };
  walk(pid);
  return found;
}

const webProcesses = async () => (await descendants(driver.proc.pid)).filter((p) => p.name.startsWith('WebKitWebProces')).map((p) => p.pid);

// The driver's session ends with the web process it drove: a second driver
// attaches to the running program through the inspector server that the
// first one gave it, once the window has seen the process end (a session
// begun before that ends with the page it found).
async function killPage() {
  const [web] = await webProcesses();
  assert.ok(web, 'the page has a web process');
  const reloads = () => driver.log().split(RELOADING).length - 1;
  const seen = reloads();
  process.kill(web, 'SIGKILL');
  await waitFor(() => reloads() > seen, GUARD, 'the window to see its page end');
  return { web, page: await reattach() };
}

async function reattach() {
  const program = (await descendants(driver.proc.pid)).find((p) => p.name === 'tomeva');
  programPid = program.pid;
  const env = (await fs.readFile(`/proc/${program.pid}/environ`, 'utf8')).split('\0');
  const address = env.find((e) => e.startsWith('WEBKIT_INSPECTOR_SERVER=')).split('=')[1];
  // One driver at a time on the program's inspector server.
  await again?.close();
  again = await Driver.start({ env: process.env });
  await again.attach(address);
  return again;
}

let page;
const call = (cmd, args = {}) =>
  page.executeAsync(
    `const [cmd, args, done] = arguments;
     window.__TOMEVA__.invoke(cmd, args).then((ok) => done({ ok }), (e) => done({ err: String(e) }));`,
    [cmd, args],
  );

const { focusWindow, key, type } = windowKeys(() => page, xdo);
// The question box emptied and the text typed.
async function typeQuestion(text) {
  await page.execute(`${q('textarea.question')}.focus()`);
  await key('ctrl+a');
  await key('BackSpace');
  await type(text);
  await page.until(`return ${q('textarea.question')}.value === ${JSON.stringify(text)}`, 'the typed question');
}
async function ask(text) {
  await typeQuestion(text);
  await key('ctrl+Return');
  await page.until(`return ${q('.stop-btn')} !== null`, 'the answer to start');
}
const history = () => page.execute(`return [...document.querySelectorAll('.history-row')].map((r) => r.innerText.trim())`);
const shown = () => page.execute(
  `return { template: ${q('.template-bar .tab.active')}?.innerText.trim(), question: ${q('textarea.question')}?.value,
            output: ${q('.output-content')}?.innerText.trim() ?? null, notice: ${q('.banner-error .banner-text')}?.innerText ?? null }`);

test('a killed web process: the page comes back with the library, the running job, this run\'s history, template and question, and a notice', async () => {
  page = driver;
  await focusWindow();
  for (const question of ['Who guards the bridge?', 'What does the shaman carry?']) {
    await ask(question);
    await page.until(`return ${q('.ask-btn')} !== null && ${q('.output-footer')} !== null`, 'the answer');
  }
  assert.equal((await history()).length, 2);
  // Another template, and a question typed but not asked.
  await page.execute(`[...document.querySelectorAll('.template-bar .tab')].find((t) => /NPC/.test(t.innerText)).click()`);
  await typeQuestion('typed before the crash');
  const before = { history: await history(), shown: await shown() };
  assert.equal(before.shown.template.includes('NPC'), true, JSON.stringify(before));

  assert.equal(await fake.say('hold'), 'holding embeddings');
  const started = await call('index_book', {
    pdfPath: pdf, ollamaUrl: fake.url, embedModel: 'nomic-embed-text', llmModel: 'qwen3:latest', indexModel: 'qwen2.5:3b',
  });
  assert.equal(started.ok?.kind, 'started', JSON.stringify(started));
  await driver.until(`return /1 job running/.test(${q('.add-book')}.innerText)`, 'the running job on the Add Book button');

  const killed = await killPage();
  page = killed.page;

  // A new page: it starts from the back end's state and from what the window kept.
  await page.until(
    `return document.readyState === 'complete' && document.querySelectorAll('.book-row').length === 2 &&
       /1 job running/.test(${q('.add-book')}?.innerText)`,
    'the page again',
  );
  await page.until(`return ${q('.banner-error .banner-text')} !== null`, 'the notice');
  await fs.writeFile(path.join(outputDir, 'page-reloaded.png'), await page.screenshot());
  assert.deepEqual({ history: await history(), shown: await shown() }, { ...before, shown: { ...before.shown, notice: RELOADED } });
  assert.equal(await page.execute(`return ${q('.camp-label')}.innerText`), 'Ashes of Velm');
  assert.equal(await page.execute('return location.search'), '', 'the mark of the reload is gone from the address');
  const now = await webProcesses();
  assert.ok(now.length > 0 && !now.includes(killed.web), `a new web process: ${now}`);

  // The running job in the Jobs dialog; the new page gets its events: once
  // it finishes, its book joins the library.
  await page.execute(`${q('.add-book')}.click()`);
  await page.until(`return /Srd Sample/.test(${q('.jobs-dialog .job-row')}?.innerText)`, 'the Jobs dialog with the job');
  await fs.writeFile(path.join(outputDir, 'page-reloaded-jobs.png'), await page.screenshot());
  assert.equal(await fake.say('release'), 'released embeddings');
  await page.until(`return /Done/.test(${q('.jobs-dialog .job-row')}?.innerText) && document.querySelectorAll('.book-row').length === 3`,
    'the finished job and its book');
  await page.execute(`[...document.querySelectorAll('.jobs-dialog button')].find((b) => b.innerText === 'Close').click()`);
});

test('killed while an answer streams: the answer on show comes back and the notice names the lost answer', async () => {
  await focusWindow();
  // The first answer on show again, then a new question asked over it.
  await page.execute(`[...document.querySelectorAll('.history-row')].at(-1).click()`);
  await page.until(`return ${q('.template-bar .tab.active')}.innerText.includes('Freeform')`, 'the first entry on show');
  const entries = await history();
  await ask(HELD_QUESTION);
  await page.until(`return /word3/.test(${q('.output-content')}?.innerText ?? '')`, 'the answer streaming');
  const before = await shown();

  page = (await killPage()).page;
  await page.until(`return document.readyState === 'complete' && ${q('.banner-error .banner-text')} !== null && ${q('.ask-btn')} !== null`,
    'the page again with its notice');
  await fs.writeFile(path.join(outputDir, 'page-reloaded-answer-lost.png'), await page.screenshot());
  const after = await shown();
  // The entry that was on show while the new answer streamed is shown again, its text whole.
  assert.deepEqual({ ...after, output: after.output?.includes(REPLY) }, { ...before, output: true, notice: ANSWER_LOST });
  assert.deepEqual(await history(), entries, 'the stopped answer made no entry');
  assert.equal(await page.execute(`return ${q('.stop-btn')} === null && ${q('.ask-btn')} !== null`), true, 'nothing streams');
});
