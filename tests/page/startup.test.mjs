import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, calls, screenshot } from './harness.mjs';

const session = pageSession();

const EVENTS = [
  'generation_token', 'retrieval_sources', 'update_available', 'model_pull_progress',
  'job_created', 'job_updated', 'job_dismissed', 'job_progress', 'job_finished',
];

test('start-up runs its commands in order, then subscribes to the nine events', async () => {
  const books = [
    { id: 'b1', name: 'Core Rules', path: '/idx/b1.db', pdf_path: '/pdf/core.pdf', indexed: true },
    { id: 'b2', name: 'Bestiary', path: '/idx/b2.db', pdf_path: '/pdf/best.pdf', indexed: true },
  ];
  const page = await session.open({ library_load: books });
  const names = (await calls(page)).map((c) => c.cmd);
  assert.deepEqual(names, [
    'settings_load', 'scratchpad_get_dir', 'library_load', 'campaigns_load', 'check_paths',
    'scratchpad_list', 'list_ollama_models', 'job_list', 'list_ollama_models',
    'plugin:app|version', 'is_ocr_available', 'is_dev_build',
    ...EVENTS.map(() => 'plugin:event|listen'),
  ]);
  const listens = await calls(page, 'plugin:event|listen');
  assert.deepEqual(listens.map((c) => c.args.event), EVENTS);

  // The null notes folder of settings.json reads as empty and the settings go along whole.
  const dir = (await calls(page, 'scratchpad_get_dir'))[0].args.settings;
  assert.equal(dir.scratchpad_dir, '');
  assert.deepEqual(dir.template_directives, {});
  assert.deepEqual((await calls(page, 'check_paths'))[0].args, { paths: ['/pdf/core.pdf', '/pdf/best.pdf'] });
  // Every book is selected; the version shows beside the name.
  await page.getByText('2 books').waitFor();
  assert.equal(await page.locator('.version').textContent(), 'v1.0.2');
  await page.close();
});

test('failed loads do not stop the start-up and leave their defaults', async () => {
  const page = await session.open({
    settings_load: { error: 'settings.json: expected value at line 1 column 1' },
    library_load: { error: 'Cannot read library' },
    list_ollama_models: { error: 'Cannot connect to Ollama. Is it running?' },
    'plugin:app|version': { error: 'no version' },
    is_ocr_available: { error: 'x' },
  });
  assert.equal((await calls(page, 'plugin:event|listen')).length, 9);
  assert.equal(await page.locator('.version').count(), 0);
  await page.getByText('Add a book to get started').waitFor();
  // With the server down the picker shows the configured model as text.
  assert.equal(await page.locator('.model-name').textContent(), 'qwen3:latest');
  await page.close();
});

test('the empty page', async () => {
  const page = await session.open();
  await page.getByText('Select your books, choose a template, and ask Tomeva.').waitFor();
  assert.equal(await page.title(), 'Tomeva — Velmarith');
  await screenshot(page, 'empty-page');
  await page.close();
});

// A page loaded again after its web process ended: it takes back what the
// window kept of the run, and its notice names only what was lost.
test('a reloaded page takes back the kept history, template, question and answer, and names only what was lost', async () => {
  const entry = (id, query) => ({ id, query, template: 'npc', sources: [{ source: 'Core', page: 3 }], campaignPieces: [], output: `**${query}** answered.` });
  const kept = { history: [entry('e2', 'Who rules the warren?'), entry('e1', 'A goblin chief')], template: 'npc', query: 'typed, not asked', shown: entry('e1', 'A goblin chief'), selected: 'e1' };
  const rows = [
    { recall: kept, notice: 'The page stopped and was reloaded.', rows: 2 },
    { recall: { ...kept, answering: true }, notice: 'The page stopped and was reloaded; the answer in progress was lost.', rows: 2 },
    { recall: { error: 'plugin:page|recall not allowed' }, notice: "The page stopped and was reloaded; this run's Scratchpad history, template and question were lost.", rows: 0 },
  ];
  for (const r of rows) {
    const page = await session.open({ 'plugin:page|recall': r.recall }, { search: '?reloaded' });
    await page.locator('.banner-error', { hasText: r.notice }).waitFor();
    const seen = await page.evaluate(() => ({
      rows: document.querySelectorAll('.history-row').length,
      active: document.querySelector('.history-row.active')?.innerText.trim() ?? null,
      tab: document.querySelector('.template-bar .tab.active').innerText.trim(),
      question: document.querySelector('textarea.question').value,
      shown: document.querySelector('.output-content')?.innerText.trim() ?? null,
      search: location.search,
    }));
    const back = r.rows > 0;
    assert.deepEqual(seen, {
      rows: r.rows, active: back ? '◈\nA goblin chief' : null, tab: back ? '◈ NPC' : '◬ Freeform',
      question: back ? 'typed, not asked' : '', shown: back ? 'A goblin chief answered.' : null, search: '',
    }, r.notice);
    // What changes from here on is kept again.
    await page.locator('.template-bar .tab', { hasText: 'Encounter' }).click();
    await page.waitForFunction(() => window.__FAKE__.calls.some((c) => c.cmd === 'plugin:page|keep' && c.args.template === 'encounter'));
    await page.close();
  }
  const page = await session.open({ 'plugin:page|recall': kept }, { search: '?reloaded' });
  await page.locator('.history-row.active').waitFor();
  await screenshot(page, 'reloaded-page');
  await page.close();
});
