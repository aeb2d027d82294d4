// The page in the real window, driven through WebKitWebDriver under Xvfb,
// against a book indexed through the fake model server.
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

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const binDir = process.env.TOMEVA_BIN_DIR ?? path.join(repo, 'build/bin');
const outputDir = process.env.TOMEVA_TEST_OUTPUT ?? path.join(os.tmpdir(), 'tomeva-window-output');
const REPLY = 'The goblin shaman **Grek** keeps the fire totem. Her warband strikes at dusk, and she flees when wounded.';

let tmp;
let fake;
let driver;


before(async () => {
  tmp = await fs.mkdtemp(path.join(os.tmpdir(), 'tomeva-window-'));
  const appDir = path.join(tmp, 'data', 'app.tomeva.tomeva');
  await fs.mkdir(path.join(appDir, 'indexes'), { recursive: true });
  fake = await startFake(binDir, ['--reply', REPLY, '--piece-delay-ms', '150']);

  const pdf = path.join(repo, 'tests/fixtures/srd-sample.pdf');
  const db = path.join(appDir, 'indexes', 'srd-sample.db');
  await promisify(execFile)(path.join(binDir, 'tomeva_index'), ['--pdf', pdf, '--db', db, '--ollama', fake.url], {
    timeout: 600000,
  });
  const book = { id: '6f1c2a8e-0d7b-4c55-9a3e-2b1d4e5f6a70', name: 'SRD Sample', path: db, pdf_path: pdf, chunks: 0, indexed: true };
  await fs.writeFile(path.join(appDir, 'library.json'), JSON.stringify({ books: [book] }, null, 2));
  await fs.writeFile(path.join(appDir, 'settings.json'), JSON.stringify({
    ollama_url: fake.url, llm_model: 'qwen3:latest', index_model: 'qwen2.5:3b', embed_model: 'nomic-embed-text',
    scratchpad_dir: null, template_directives: {},
  }, null, 2));

  driver = await Driver.start({
    env: { ...process.env, XDG_DATA_HOME: path.join(tmp, 'data'), HOME: tmp, GSETTINGS_BACKEND: 'memory' },
  });
  await driver.open(path.join(binDir, 'tomeva'), ['--automation']);
});

after(async () => {
  await driver?.close();
  fake?.proc.kill('SIGTERM');
  if (tmp) await fs.rm(tmp, { recursive: true, force: true });
});

const has = (cmd) =>
  driver.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.__TOMEVA__.invoke(arguments[0], {}).then(() => done(true), (e) => done(!/not found/.test(String(e))));`,
    [cmd],
  );

test('the page starts in the window and shows the library and the version', async () => {
  assert.equal(await driver.execute('return document.title'), 'Tomeva — Velmarith');
  await driver.until(`return document.querySelector('.books-summary')?.innerText === '1 book'`, 'the library');
  await driver.until(`return document.querySelector('.version')?.innerText === 'v1.0.2'`, 'the version');
  await driver.until(`return document.querySelector('.empty-line') !== null`, 'the empty output');
  await fs.mkdir(outputDir, { recursive: true });
  await fs.writeFile(path.join(outputDir, 'window-start.png'), await driver.screenshot());
});

test('a question streams its answer and shows its sources', async (t) => {
  const missing = [];
  for (const cmd of ['settings_load', 'query_books']) if (!(await has(cmd))) missing.push(cmd);
  if (missing.length > 0) {
    t.skip(`the command table has no ${missing.join(', ')} yet`);
    return;
  }
  await driver.until(`return document.querySelector('.model-picker select, .model-name') !== null`, 'the footer');
  const box = await driver.find('textarea.question');
  await driver.type(box, 'What does the goblin shaman do?');
  // Part of the answer shows while the Stop button is still there.
  const partial = await driver.watch(
    `const c = document.querySelector('.output-content');
     return !!document.querySelector('.stop-btn') && !!c && /goblin shaman/.test(c.innerText) && !/flees when wounded/.test(c.innerText);`,
    'the first pieces of the answer',
  );
  await driver.click(await driver.find('.ask-btn'));
  await partial();
  await driver.until(`return document.querySelector('.output-footer') !== null`, 'the settled answer');
  const content = await driver.text(await driver.find('.output-content'));
  assert.match(content, /The goblin shaman Grek keeps the fire totem\. .*flees when wounded\./s);
  assert.equal(await driver.text(await driver.find('.output-content strong')), 'Grek');
  // The store's recorded source name (tomeva_index records the file name) wins over the book name.
  assert.equal(await driver.text(await driver.find('.output-sources')), 'srd-sample.pdf');
  assert.match(await driver.text(await driver.find('.history-row')), /What does the goblin shaman do\?/);
  await fs.writeFile(path.join(outputDir, 'window-answer.png'), await driver.screenshot());
});
