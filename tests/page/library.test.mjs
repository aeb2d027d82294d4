// The library and campaigns sidebars, adding books, the jobs panel, model
// checks, pulls and banners, against the fake bridge in Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, calls, screenshot } from './harness.mjs';

const session = pageSession();

const book = (id, name, extra = {}) => ({ id, name, path: `/idx/${id}.db`, pdf_path: `/pdf/${id}.pdf`, chunks: 10, indexed: true, ...extra });
const job = (id, status, extra = {}) => ({
  id, pdf_path: `/pdf/${id}.pdf`, book_name: `Book ${id}`, kind: 'index', status,
  progress: { stage: 'queued', done: 0, total: 1, message: 'Waiting…' }, started_at: 1, finished_at: null,
  result: null, error: null, error_kind: 'generic', ...extra,
});
const file = (id, extra = {}) => ({
  id, name: `${id}.md`, kind: 'md', source_path: `/notes/${id}.md`, enabled: true, word_count: 100,
  summarized: false, content_hash: `hash-${id}`, ...extra,
});
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__FAKE__.emit(e, p), [event, payload]);
const banner = (page) => page.locator('.banner-error .banner-text');

test('books: sort, filter from five books, selection, deselect, rename', async () => {
  const books = [book('b1', 'Delta'), book('b2', 'alpha'), book('b3', 'Charlie'), book('b4', 'Bravo')];
  let page = await session.open({ library_load: books, rename_book: null });
  const names = () => page.locator('.book-name').allTextContents();
  assert.deepEqual(await names(), ['alpha', 'Bravo', 'Charlie', 'Delta']);
  assert.equal(await page.locator('.lib-filter').count(), 0, 'four books show no filter');
  await page.getByTitle('Sorted A→Z').click();
  assert.deepEqual(await names(), ['Delta', 'Charlie', 'Bravo', 'alpha']);
  assert.equal(await page.locator('.book-row.selected').count(), 4, 'every book selected at start-up');
  await page.getByTitle('Deselect all').click();
  assert.equal(await page.locator('.book-row.selected').count(), 0);
  await page.locator('.book-row', { hasText: 'Bravo' }).click();
  assert.equal(await page.locator('.book-row.selected').count(), 1);
  // A double click on the name opens the rename dialog and leaves the selection as it was.
  await page.locator('.book-name', { hasText: 'Bravo' }).dblclick();
  assert.equal(await page.locator('.book-row.selected').count(), 1);
  await page.locator('#rename-book').fill('   ');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  assert.equal(await page.locator('#rename-book').count(), 1, 'a blank name keeps the dialog open');
  assert.equal((await calls(page, 'rename_book')).length, 0);
  await page.locator('#rename-book').fill('  Bravo Rules  ');
  await page.locator('#rename-book').press('Enter');
  await page.locator('.book-name', { hasText: 'Bravo Rules' }).waitFor();
  assert.deepEqual((await calls(page, 'rename_book'))[0].args, { bookId: 'b4', newName: 'Bravo Rules' });
  assert.equal((await calls(page, 'library_save')).at(-1).args.books.find((b) => b.id === 'b4').name, 'Bravo Rules');
  await page.close();

  page = await session.open({ library_load: [...books, book('b5', 'Echo')] });
  await page.locator('.lib-filter').fill('   ');
  assert.equal(await page.locator('.book-row').count(), 5, 'a blank filter shows every book');
  await page.locator('.lib-filter').fill('ECH');
  assert.deepEqual(await names(), ['Echo']);
  await page.locator('.lib-filter').fill(' echo');
  assert.equal(await page.locator('.book-row').count(), 0, 'leading spaces take part in the match');
  await page.close();
});

test('remove: a failed deletion keeps the book; locate asks before linking other content', async () => {
  const books = [book('b1', 'Core'), book('b2', 'Monsters')];
  const page = await session.open({
    library_load: books,
    check_paths: [true, false],
    delete_book: { seq: [{ error: 'disk full' }, null] },
    'plugin:dialog|open': '/moved/monsters.pdf',
    relink_book_check: false,
    relink_book: false,
    'plugin:dialog|confirm': { seq: [false, true] },
  });
  const row = page.locator('.book-row', { hasText: 'Core' });
  await row.getByTitle('Remove').click();
  await page.getByRole('button', { name: 'Remove', exact: true }).click();
  assert.equal(await banner(page).textContent(), 'Failed to delete index: disk full');
  assert.equal(await page.locator('.book-row').count(), 2);
  assert.equal((await calls(page, 'library_save')).length, 0, 'nothing saved after a failed deletion');
  await row.getByTitle('Remove').click();
  await page.getByRole('button', { name: 'Remove', exact: true }).click();
  await page.locator('.book-row').nth(1).waitFor({ state: 'detached' });
  assert.deepEqual((await calls(page, 'delete_book'))[1].args, { bookId: 'b1', dbPath: '/idx/b1.db' });

  // The missing book shows its mark and Locate; a "no" records nothing anywhere.
  const missing = page.locator('.book-row.missing');
  await missing.getByTitle('Locate moved file').click();
  await page.waitForFunction(() => window.__FAKE__.calls.some((c) => c.cmd === 'plugin:dialog|confirm'));
  const question = (await calls(page, 'plugin:dialog|confirm'))[0].args.message;
  assert.ok(question.startsWith('This file\'s contents don\'t match the originally indexed “Monsters”'));
  assert.ok(question.includes('?\n\nThe existing index is unchanged'));
  assert.equal((await calls(page, 'relink_book')).length, 0);
  await missing.getByTitle('Locate moved file').click();
  await page.waitForFunction(() => window.__FAKE__.calls.some((c) => c.cmd === 'relink_book'));
  await page.waitForFunction(() => window.__FAKE__.calls.filter((c) => c.cmd === 'library_save').length === 2);
  const saved = (await calls(page, 'library_save')).at(-1).args.books;
  assert.equal(saved[0].pdf_path, '/moved/monsters.pdf');
  await page.close();
});

test('adding books: three PDFs with two duplicates, queue errors, the jobs panel', async () => {
  const page = await session.open({
    'plugin:dialog|open': ['/in/a.pdf', '/in/b.pdf', '/in/c.pdf', 'C:\\in\\d.pdf'],
    index_book: {
      seq: [
        { kind: 'started', job_id: 'j1' },
        { kind: 'duplicate', existing_id: 'b9', existing_name: 'Old Tome' },
        { kind: 'duplicate', existing_id: 'b8', existing_name: 'Other' },
        { error: 'Cannot hash' },
      ],
    },
    index_book_force: null,
  });
  await page.getByRole('button', { name: 'Add Book' }).click();
  await page.getByRole('heading', { name: 'Already in Your Library' }).waitFor();
  assert.equal((await calls(page, 'index_book')).length, 4);
  assert.deepEqual(Object.keys((await calls(page, 'index_book'))[0].args),
    ['pdfPath', 'ollamaUrl', 'embedModel', 'llmModel', 'indexModel']);
  assert.equal(await banner(page).textContent(),
    'Could not queue: C:\\in\\d.pdf: Cannot hash — Already in your library: c.pdf');
  await page.getByRole('button', { name: 'Re-index' }).click();
  await page.getByText('No active or recent jobs.').waitFor();
  const force = (await calls(page, 'index_book_force'))[0].args;
  assert.equal(force.pdfPath, '/in/b.pdf');
  assert.equal(force.existingBookId, 'b9');
  await page.close();
});

test('jobs: progress labels, a rejected cancel, a scanned failure opens the OCR offer', async () => {
  const running = job('j1', 'running', { progress: { stage: 'embed', done: 0, total: 120, message: 'Embedding' } });
  const page = await session.open({
    job_list: { seq: [[running], [job('j1', 'running')], [job('j1', 'failed', { error: 'No text layer', error_kind: 'scanned' })]] },
    job_cancel: { error: 'already finished' },
    job_dismiss: null,
    index_book_ocr: null,
  });
  await page.getByRole('button', { name: '1 job running…' }).click();
  await page.getByText('1 active job').waitFor();
  await emit(page, 'job_progress', { job_id: 'j1', stage: 'embed', done: 40, total: 120, message: 'Embedding 40' });
  await emit(page, 'job_progress', { job_id: 'nobody', stage: 'embed', done: 1, total: 2, message: 'x' });
  await page.getByText('Indexing 40/120').waitFor();
  assert.equal(await page.locator('.job-pct').textContent(), '33%');
  // A reload that still shows the queued start keeps what the page saw.
  await emit(page, 'job_updated', 'j1');
  await page.waitForFunction(() => window.__FAKE__.calls.filter((c) => c.cmd === 'job_list').length === 2);
  assert.equal(await page.locator('.job-pct').textContent(), '33%');
  await screenshot(page, 'jobs-dialog');

  await page.getByRole('button', { name: 'Cancel' }).click();
  await page.getByText('Failed to cancel: already finished').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Cancel' }).isEnabled(), true);

  await emit(page, 'job_finished', 'j1');
  await page.getByText('Scanned PDF Detected').waitFor();
  await page.getByText('The first run will download the OCR models').waitFor();
  assert.deepEqual((await calls(page, 'job_dismiss')).map((c) => c.args), [{ jobId: 'j1' }]);
  await screenshot(page, 'scanned-dialog');
  await page.getByRole('button', { name: /Use OCR & Index/ }).click();
  await page.waitForFunction(() => window.__FAKE__.calls.some((c) => c.cmd === 'index_book_ocr'));
  assert.equal((await calls(page, 'index_book_ocr'))[0].args.pdfPath, '/pdf/j1.pdf');
  await page.close();
});

test('campaigns: word marks, refresh keeps enabled, imports with one failure, a missing source', async () => {
  const campaigns = [{ id: 'c1', name: 'Saltmarsh', files: [
    file('f1', { word_count: 2500 }), file('f2', { word_count: 2501, enabled: false }), file('f3'),
  ] }];
  const page = await session.open({
    campaigns_load: campaigns,
    check_paths: { seq: [[true, true, true], [false], [true, true, true, true, true]] },
    campaign_refresh_file: { ...file('f2', { word_count: 10, enabled: true }) },
    'plugin:dialog|open': ['/n/a.md', '/n/b.txt', '/n/c.pdf'],
    campaign_import_file: { seq: [file('n1'), { error: 'boom' }, file('n3')] },
    campaigns_save: null,
  });
  assert.equal(await page.locator('[data-file="f1"] .long-mark').count(), 0);
  assert.equal(await page.locator('[data-file="f2"] .long-mark').count(), 1);
  await page.locator('[data-file="f2"]').getByTitle('Re-read from source file').click();
  await page.locator('[data-file="f2"].refreshed').waitFor();
  const afterRefresh = (await calls(page, 'campaigns_save')).at(-1).args.campaigns[0].files[1];
  assert.equal(afterRefresh.enabled, false, 'a refreshed disabled file stays disabled');
  assert.equal(afterRefresh.word_count, 10);

  await page.locator('[data-file="f3"]').getByTitle('Open source file in its default app').click();
  await page.getByText('Couldn’t open “f3.md” — the source file has moved or been deleted.', { exact: false }).or(
    page.getByText('Couldn\'t open “f3.md” — the source file has moved or been deleted. Use Locate to point Tomeva at it.')).waitFor();
  assert.equal(await page.locator('[data-file="f3"].missing').count(), 1);
  assert.equal((await calls(page, 'plugin:opener|open_path')).length, 0);

  await page.getByRole('button', { name: 'Add File' }).click();
  await page.getByText('Could not add: b.txt: boom').waitFor();
  await page.locator('[data-file="n3"]').waitFor();
  const saved = (await calls(page, 'campaigns_save')).at(-1).args.campaigns[0].files.map((f) => f.id);
  assert.deepEqual(saved, ['f1', 'f2', 'f3', 'n1', 'n3']);
  await screenshot(page, 'campaigns');
  await page.close();
});

test('models: server banner, missing models with them/it, a pull with progress then cancelled', async () => {
  let page = await session.open({
    list_ollama_models: { error: 'Failed to connect to Ollama' },
  });
  await page.getByText('Ollama isn\'t running at http://127.0.0.1:11434. Tomeva needs Ollama to index books and generate content — see the setup guide to get started.').waitFor();
  await page.close();

  // qwen3:8b does not stand in for qwen3:latest; nomic-embed-text is nomic-embed-text:latest.
  const installed = [{ name: 'qwen3:8b' }, { name: 'nomic-embed-text:latest' }];
  page = await session.open({
    list_ollama_models: installed,
    pull_ollama_model: { hold: true },
    cancel_pull_model: null,
  });
  await page.getByText('Tomeva needs qwen3:latest, qwen2.5:3b — Ollama is running but doesn\'t have them yet.').waitFor();
  await page.getByRole('button', { name: 'Pull now' }).click();
  await page.getByText('Pulling qwen3:latest…').waitFor();
  await emit(page, 'model_pull_progress', { model: 'qwen3:latest', completed: 0, total: 0, status: 'pulling manifest' });
  await page.getByText('Pulling qwen3:latest… pulling manifest').waitFor();
  await emit(page, 'model_pull_progress', { model: 'other', completed: 1, total: 2, status: 'x' });
  await emit(page, 'model_pull_progress', { model: 'qwen3:latest', completed: 25, total: 100, status: 'downloading' });
  await page.getByText('Pulling qwen3:latest… 25%').waitFor();
  await screenshot(page, 'pull-banner');
  await page.getByRole('button', { name: 'Cancel' }).click();
  await page.waitForFunction(() => window.__FAKE__.calls.some((c) => c.cmd === 'cancel_pull_model'));
  await page.evaluate(() => window.__FAKE__.fail('pull_ollama_model', 'Cancelled'));
  // The missing-models banner stands before the outcome; closing it shows the outcome.
  await page.locator('.banner-missing').getByTitle('Dismiss').click();
  await page.getByText('Pull of qwen3:latest cancelled.').waitFor();
  assert.equal((await calls(page, 'pull_ollama_model')).length, 1, 'the second model is not pulled');
  await page.close();

  page = await session.open({ list_ollama_models: [{ name: 'qwen3:latest' }, { name: 'nomic-embed-text' }] });
  await page.getByText('Tomeva needs qwen2.5:3b — Ollama is running but doesn\'t have it yet.').waitFor();
  await page.getByTitle('Dismiss').first().click();
  assert.equal(await page.locator('.banner-missing').count(), 0);
  await page.close();
});
