// The page by keys only, in Chromium against the fake bridge: the way to the
// question box, rows that act as buttons, and dialogs that hold the focus.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, calls, screenshot } from './harness.mjs';

const session = pageSession();

const book = (id, name) => ({ id, name, path: `/idx/${id}.db`, pdf_path: `/pdf/${id}.pdf`, chunks: 1, indexed: true });
const NOTE = {
  filename: '2026-01-01_10-00_npc.md', title: 'A goblin shaman', query: 'A goblin shaman', template: 'npc',
  sources: 'Core', saved_at: '2026-01-01T10:00:00.000Z',
};

// What has the focus: its class, title or text, enough to tell the stops apart.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return { id: el.id, cls: el.className, title: el.title, text: el.innerText?.trim() ?? '', inDialog: !!el.closest('[role="dialog"]') };
  });

// Presses Tab (or Shift+Tab) until `match` holds for the focused element; at most `limit` presses.
async function tabTo(page, match, { limit = 40, back = false } = {}) {
  for (let n = 1; n <= limit; n += 1) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    if (match(await focused(page))) return n;
  }
  throw new Error(`no such stop in ${limit} presses`);
}

test('the question box is labelled and two keys away; the focus ring shows and is not cut off', async () => {
  const page = await session.open({ library_load: [book('b1', 'Core')] });
  assert.equal(await tabTo(page, (f) => f.text === 'Skip to question', { limit: 1 }), 1);
  const skip = await page.locator('.skip-link').boundingBox();
  assert.ok(skip.y >= 0, 'the skip link shows while it has the focus');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('textarea.question')), true);
  assert.equal(await page.getByRole('textbox', { name: 'Question' }).count(), 1);

  // A book row in the scrolling list draws its ring inside itself.
  await tabTo(page, (f) => f.cls.includes('book-row'), { back: true });
  const ring = await page.locator('.book-row').evaluate((el) => {
    const s = getComputedStyle(el);
    return [s.outlineStyle, s.outlineWidth, s.outlineOffset];
  });
  assert.deepEqual(ring, ['solid', '2px', '-2px']);
  await screenshot(page, 'keys-focus-ring');
  await page.close();
});

test('book rows toggle on Space and Enter, note rows open on Enter, row buttons keep their own keys', async () => {
  const page = await session.open({
    library_load: [book('b1', 'Core'), book('b2', 'Monsters')],
    scratchpad_list: [NOTE],
    scratchpad_load: '# A goblin shaman\n\nGrek keeps the fire totem.',
    rename_book: null,
  });
  const pressed = () => page.locator('.book-row').evaluateAll((rows) => rows.map((r) => r.getAttribute('aria-pressed')));
  await tabTo(page, (f) => f.cls.includes('book-row'));
  assert.deepEqual(await pressed(), ['true', 'true']);
  await page.keyboard.press('Space');
  assert.deepEqual(await pressed(), ['false', 'true']);
  await page.keyboard.press('Enter');
  assert.deepEqual(await pressed(), ['true', 'true']);
  assert.equal(await page.evaluate(() => document.querySelector('.book-list').scrollTop), 0, 'Space does not scroll');

  // Enter on the row's rename button opens the dialog and leaves the selection alone.
  await tabTo(page, (f) => f.title === 'Rename', { limit: 1 });
  await page.keyboard.press('Enter');
  await page.locator('#rename-book').waitFor();
  assert.deepEqual(await pressed(), ['true', 'true']);
  await page.keyboard.press('Escape');
  await page.locator('#rename-book').waitFor({ state: 'detached' });

  await tabTo(page, (f) => f.cls.includes('note-row'));
  await page.keyboard.press('Enter');
  await page.locator('.output-content', { hasText: 'Grek keeps the fire totem.' }).waitFor();
  assert.deepEqual((await calls(page, 'scratchpad_load')).map((c) => c.args.filename), [NOTE.filename]);
  await page.close();
});

// Each dialog: how the keys open it, what takes the focus, and that Escape
// does what its Cancel does.
// In the order of their openers on the page.
const DIALOGS = [
  { name: 'Settings', opener: (f) => f.title === 'Settings', box: '.settings-dialog', first: (f) => f.text === 'Connection' },
  { name: 'Re-index', opener: (f) => f.title === 'Re-index', box: '.confirm-dialog', first: (f) => f.text === 'Cancel' },
  { name: 'Remove from Library', opener: (f) => f.title === 'Remove', box: '.confirm-dialog', first: (f) => f.text === 'Keep It' },
  { name: 'Jobs', opener: (f) => f.cls.includes('add-book'), box: '.jobs-dialog', first: (f) => f.text === 'Close' },
  { name: 'Instructions', opener: (f) => f.cls.includes('instructions-btn'), box: '.instructions-dialog', first: (f) => f.id === 'instr-full' },
];

test('every dialog takes the focus, keeps Tab inside, closes on Escape and gives the focus back', async () => {
  const done = {
    id: 'j1', pdf_path: '/pdf/a.pdf', book_name: 'Atlas', kind: 'index', status: 'done', progress: null,
    started_at: 1, finished_at: 2, result: null, error: null, error_kind: 'generic',
  };
  const page = await session.open({ library_load: [book('b1', 'Core')], job_list: [done] });
  for (const d of DIALOGS) {
    await tabTo(page, d.opener);
    const opener = await focused(page);
    await page.keyboard.press('Enter');
    await page.locator(d.box).waitFor();
    const first = await focused(page);
    assert.ok(first.inDialog, `${d.name}: the dialog has the focus`);
    assert.ok(d.first(first), `${d.name}: the first stop`);
    for (let i = 0; i < 12; i += 1) {
      await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
      assert.ok((await focused(page)).inDialog, `${d.name}: Tab stays inside`);
    }
    await screenshot(page, `keys-dialog-${d.name.toLowerCase().replaceAll(' ', '-')}`);
    await page.keyboard.press('Escape');
    await page.locator(d.box).waitFor({ state: 'detached' });
    assert.deepEqual(await focused(page), opener, `${d.name}: the focus is back on its opener`);
  }
  // Escape is Cancel: nothing was removed, re-indexed or saved.
  assert.equal(await page.locator('.book-row').count(), 1);
  for (const cmd of ['delete_book', 'reindex_book', 'settings_save', 'library_save']) assert.equal((await calls(page, cmd)).length, 0, cmd);
  await page.close();
});

test('Escape in Settings discards the edits as Cancel does', async () => {
  const page = await session.open({});
  await tabTo(page, (f) => f.title === 'Settings');
  await page.keyboard.press('Enter');
  await tabTo(page, (f) => f.id === 'ollama-url', { limit: 6 });
  await page.keyboard.type('http://elsewhere:1');
  await page.keyboard.press('Escape');
  await page.locator('.settings-dialog').waitFor({ state: 'detached' });
  await page.keyboard.press('Enter');
  await page.locator('.settings-dialog').waitFor();
  assert.equal(await page.locator('#ollama-url').inputValue(), 'http://127.0.0.1:11434');
  await page.close();
});

test('a campaign rename ended by Escape or Enter gives the focus back to the rename button', async () => {
  const page = await session.open({ campaigns_load: [{ id: 'c1', name: 'Velm', files: [] }] });
  const renameBtn = page.getByTitle('Rename campaign');
  for (const [key, name] of [['Escape', 'Velm'], ['Enter', 'Velm Reborn']]) {
    await renameBtn.focus();
    await page.keyboard.press('Enter');
    await page.locator('.camp-input').waitFor();
    await page.keyboard.type(' Reborn');
    await page.keyboard.press(key);
    await page.locator('.camp-input').waitFor({ state: 'detached' });
    assert.equal((await focused(page)).title, 'Rename campaign', `${key}: the focus is on the rename button`);
    assert.equal(await page.locator('.camp-label').textContent(), name, key);
  }
  assert.equal((await calls(page, 'campaigns_save')).length, 1, 'Escape saved nothing');
  await page.close();
});

test('the Instructions dialog opens with the caret and the view at the start of its first box', async () => {
  const full = Array.from({ length: 60 }, (_, i) => `Line ${i + 1} of the directive.`).join('\n');
  const page = await session.open({
    settings_load: {
      ollama_url: 'http://127.0.0.1:11434', llm_model: 'qwen3:latest', index_model: 'qwen2.5:3b', embed_model: 'nomic-embed-text',
      scratchpad_dir: null, template_directives: { freeform: { full, light: 'Short.' } },
    },
  });
  await page.locator('.instructions-btn').click();
  const box = page.locator('#instr-full');
  await box.waitFor();
  const at = await box.evaluate((el) => ({
    focused: document.activeElement === el, caret: [el.selectionStart, el.selectionEnd], top: el.scrollTop, long: el.scrollHeight > el.clientHeight,
  }));
  assert.deepEqual(at, { focused: true, caret: [0, 0], top: 0, long: true });
  await page.close();
});
