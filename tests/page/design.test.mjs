// Details of the visual design in Chromium against the fake bridge: the rows'
// small buttons, the book list's height, the raw colours and the template bar.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, screenshot } from './harness.mjs';

const session = pageSession();

const book = (i, extra = {}) => ({
  id: `b${i}`, name: `Book ${String(i).padStart(2, '0')}`, path: `/idx/b${i}.db`, pdf_path: `/pdf/b${i}.pdf`, chunks: 1, indexed: true, ...extra,
});
const style = (locator, prop) => locator.evaluate((el, p) => getComputedStyle(el)[p], prop);
const DANGER = 'rgb(224, 120, 88)';

test('row buttons show only under the pointer or with focus in the row; the book list scrolls at 320px', async () => {
  const books = Array.from({ length: 12 }, (_, i) => book(i + 1));
  const file = {
    id: 'f1', name: 'notes.md', kind: 'md', source_path: '/notes/notes.md', enabled: true, word_count: 10, summarized: false, content_hash: 'h',
  };
  const gone = { ...file, id: 'f2', name: 'gone.md', source_path: '/notes/gone.md' };
  const page = await session.open({
    library_load: books,
    campaigns_load: [{ id: 'c1', name: 'Velm', files: [file, gone] }],
    // Book 01's PDF and gone.md are missing.
    check_paths: [false, ...books.slice(1).map(() => true), true, false],
  });
  await page.locator('.book-row.missing').waitFor();
  await page.mouse.move(1300, 850);

  const cases = [
    { row: page.locator('.book-row').first(), buttons: ['Rename', 'Re-index', 'Remove'], remove: 'Remove' },
    { row: page.locator('.file-row').first(), buttons: ['Open source file in its default app', 'Re-read from source file', 'Remove file'], remove: 'Remove file' },
  ];
  for (const { row, buttons, remove } of cases) {
    for (const b of buttons) assert.equal(await style(row.getByTitle(b, { exact: true }), 'opacity'), '0', `${b} hidden at rest`);
    await row.hover();
    for (const b of buttons) assert.equal(await style(row.getByTitle(b, { exact: true }), 'opacity'), '1', `${b} shown under the pointer`);
    await row.getByTitle(remove, { exact: true }).hover();
    assert.equal(await style(row.getByTitle(remove, { exact: true }), 'color'), DANGER);
    await page.mouse.move(1300, 850);
    await row.getByTitle(buttons[0], { exact: true }).focus();
    for (const b of buttons) assert.equal(await style(row.getByTitle(b, { exact: true }), 'opacity'), '1', `${b} shown with focus in the row`);
    await page.locator('.question').focus();
  }
  // Locate, the campaign's own buttons and the missing marks show at all times.
  for (const locate of [page.locator('.book-row').first().getByText('Locate'), page.locator('.file-row').nth(1).getByText('Locate')]) {
    assert.equal(await style(locate, 'opacity'), '1');
    assert.equal(await style(locate, 'color'), 'rgb(192, 144, 80)');
  }
  assert.equal(await style(page.getByTitle('Delete campaign'), 'opacity'), '1');
  assert.equal(await style(page.locator('.book-row .missing-mark'), 'color'), 'rgb(224, 168, 77)');
  assert.equal(await style(page.locator('.file-row .missing-mark'), 'color'), 'rgb(224, 168, 77)');

  const list = await page.locator('.book-list').evaluate((el) => ({ client: el.clientHeight, scroll: el.scrollHeight }));
  assert.equal(list.client, 320);
  assert.ok(list.scroll > 320, 'twelve books scroll');
  await screenshot(page, 'design-rows');
  await page.close();
});

test('the raw colours: dialog error text, warning border, progress glow and the cancelling bar', async () => {
  const running = {
    id: 'j1', pdf_path: '/pdf/a.pdf', book_name: 'Atlas', kind: 'index', status: 'running',
    progress: { stage: 'embedding', done: 1, total: 4, message: 'Embedding…' }, started_at: 1, finished_at: null,
    result: null, error: null, error_kind: 'generic',
  };
  const page = await session.open({
    list_ollama_models: { error: 'connection refused' },
    job_list: [running, { ...running, id: 'j2', book_name: 'Bestiary' }],
    job_cancel: { hold: true },
    'plugin:dialog|save': '/backups/all.tomevabak',
    backup_create: { error: 'disk full' },
  });
  const warn = page.locator('.banner-warn').first();
  await warn.waitFor();
  assert.equal(await style(warn, 'borderBottomColor'), 'rgba(200, 130, 58, 0.4)');

  await page.locator('.add-book').click();
  const fill = page.locator('.job-row[data-job="j1"] .job-fill');
  assert.match(await style(fill, 'boxShadow'), /rgba\(240, 208, 128, 0\.4\)/);
  await page.locator('.job-row[data-job="j1"]').getByRole('button', { name: 'Cancel' }).click();
  await page.locator('.job-row.cancelling').waitFor();
  assert.equal(await style(fill, 'backgroundImage'), 'linear-gradient(90deg, rgb(200, 130, 58), rgba(200, 130, 58, 0.6))');
  assert.match(await style(fill, 'boxShadow'), /rgba\(200, 130, 58, 0\.3\)/);
  await screenshot(page, 'design-jobs-cancelling');
  await page.getByRole('button', { name: 'Close', exact: true }).click();

  await page.getByTitle('Settings').first().click();
  await page.getByRole('tab', { name: 'Storage' }).click();
  await page.getByRole('button', { name: '↓ Back Up Everything' }).click();
  const msg = page.locator('.backup-msg');
  await msg.waitFor();
  assert.equal(await msg.textContent(), 'Backup failed: disk full');
  assert.equal(await style(msg, 'color'), 'rgb(224, 128, 90)');
  assert.equal(await style(msg, 'fontStyle'), 'italic');
  await page.close();
});

test('the template bar has no scroll bar at 1400×900 and 1100×700, and its active tab stands on its line', async () => {
  const page = await session.open({});
  for (const [width, height] of [[1400, 900], [1100, 700]]) {
    await page.setViewportSize({ width, height });
    const bar = await page.locator('.template-bar').evaluate((el) => {
      const tab = el.querySelector('.tab.active').getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return {
        overflowX: el.scrollWidth - el.clientWidth, overflowY: el.scrollHeight - el.clientHeight,
        scrollbar: el.offsetHeight - el.clientHeight, tabBottom: tab.bottom, barBottom: r.bottom,
      };
    });
    assert.deepEqual([bar.overflowX, bar.overflowY, bar.scrollbar], [0, 0, 0], `${width}×${height}`);
    assert.equal(bar.tabBottom, bar.barBottom, 'the active tab covers the line');
    await screenshot(page, `design-template-bar-${width}`);
  }
  await page.close();
});

// Names longer than the sidebar: each is cut with an ellipsis on its line and
// shows whole in its tooltip, and nothing makes the sidebar scroll sideways.
const LONG = {
  book: 'The Complete Compendium of Forgotten Dungeons and Their Keepers',
  campaign: 'The Sunken Citadel of the Amber Prince, Book I',
  file: 'session-notes-from-the-sunken-citadel-chapter-one.md',
  note: 'Grukk the Unbowed, Warlord of the Ashen Warrens and the Salt Roads',
};

test('long names are cut with an ellipsis and show whole in their tooltips; the sidebar never scrolls sideways', async () => {
  const file = {
    id: 'f1', name: LONG.file, kind: 'md', source_path: '', enabled: true, word_count: 420, summarized: false, content_hash: '',
  };
  const page = await session.open({
    library_load: [book(1, { name: LONG.book }), book(2, { name: 'Worlds Apart' })],
    campaigns_load: [{ id: 'c1', name: LONG.campaign, files: [file] }, { id: 'c2', name: 'Velm', files: [] }],
    scratchpad_list: [{ filename: 'n.md', title: LONG.note, query: 'q', sources: '', template: 'npc', saved_at: '', size: 1 }],
  });
  await page.setViewportSize({ width: 1100, height: 700 });
  await page.locator('.note-row').waitFor();
  const shown = (css) =>
    page.locator(css).first().evaluate((el) => {
      const s = getComputedStyle(el);
      const side = el.closest('.sidebar').getBoundingClientRect();
      return {
        text: el.textContent, cut: el.scrollWidth > el.clientWidth, ellipsis: s.textOverflow, nowrap: s.whiteSpace,
        inside: el.getBoundingClientRect().right <= side.right,
      };
    });
  const cases = [
    { css: '.book-name', text: LONG.book, tip: '.book-name', title: LONG.book },
    { css: '.camp-label', text: LONG.campaign, tip: '.camp-select', title: LONG.campaign },
    { css: '.file-name', text: LONG.file, tip: '.file-name', title: `${LONG.file}\nmd · 420 words` },
    { css: '.note-title', text: `${LONG.note.slice(0, 36)}…`, tip: '.note-title', title: LONG.note },
  ];
  for (const c of cases) {
    assert.deepEqual(await shown(c.css), { text: c.text, cut: true, ellipsis: 'ellipsis', nowrap: 'nowrap', inside: true }, c.css);
    assert.equal(await page.locator(c.tip).first().getAttribute('title'), c.title, `${c.css}: the tooltip`);
  }
  const sidebar = page.locator('.sidebar');
  const sideways = () => sidebar.evaluate((el) => {
    el.scrollLeft = 100;
    return [el.scrollWidth - el.clientWidth, el.scrollLeft];
  });
  assert.deepEqual(await sideways(), [0, 0]);
  await screenshot(page, 'design-long-names');
  // The picker follows the choice, and the short name shows uncut.
  await page.locator('.camp-select').selectOption('c2');
  assert.deepEqual(await shown('.camp-label'), { text: 'Velm', cut: false, ellipsis: 'ellipsis', nowrap: 'nowrap', inside: true });
  assert.deepEqual(await sideways(), [0, 0]);
  await page.close();
});

// A fenced block of an answer: a box drawn with box-drawing characters and
// one with ASCII, as a map in an answer would be.
const MAP = ['┌──┬──┐', '│  │  │', '├──┼──┤', '│  │  │', '└──┴──┘', '+--+--+', '|  |  |', '+--+--+'];

test('code blocks keep a code line height: the lines of a fenced block touch; the Settings tab bar stays put across tabs', async () => {
  const page = await session.open({
    scratchpad_list: [{ filename: 'm.md', title: 'Map', query: 'A map', sources: '', template: 'location', saved_at: '', size: 1 }],
    scratchpad_load: `# Map\n\nThe keep:\n\n\`\`\`\n${MAP.join('\n')}\n\`\`\`\n\nInline \`code\` too.\n`,
  });
  await page.locator('.note-row').first().click();
  const code = await page.locator('.md pre code').evaluate((el) => {
    const s = getComputedStyle(el);
    // The ink of the side piece, from the face that draws it, against the step
    // from line to line: the sides join when the ink is at least the step.
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = `${s.fontSize} ${s.fontFamily}`;
    const ink = ctx.measureText('│');
    const glyph = ink.actualBoundingBoxAscent + ink.actualBoundingBoxDescent;
    const lines = el.textContent.replace(/\n$/, '').split('\n').length;
    const pre = getComputedStyle(el.parentElement);
    const inner = el.parentElement.clientHeight - parseFloat(pre.paddingTop) - parseFloat(pre.paddingBottom);
    return { fontSize: s.fontSize, lines, step: inner / lines, glyph };
  });
  await screenshot(page, 'design-code-block');

  await page.getByTitle('Settings').first().click();
  const bar = page.locator('.settings-tabs');
  const tops = [];
  for (const [width, height] of [[1400, 900], [1100, 700]]) {
    await page.setViewportSize({ width, height });
    for (const name of ['Connection', 'Generation', 'Indexing', 'Storage', 'Connection']) {
      await page.getByRole('tab', { name }).click();
      tops.push(`${width}×${height} ${name} ${(await bar.boundingBox()).y}`);
    }
  }
  await screenshot(page, 'design-settings-storage');
  const heights = (size) => [...new Set(tops.filter((t) => t.startsWith(size)).map((t) => t.split(' ').at(-1)))].length;
  const step = `${code.step.toFixed(2)}px apart for ${code.glyph.toFixed(2)}px of ink`;
  assert.deepEqual(
    { font: code.fontSize, lines: code.lines, touching: code.step <= code.glyph && code.step >= 13, barHeights: [heights('1400×900'), heights('1100×700')] },
    { font: '13px', lines: MAP.length, touching: true, barHeights: [1, 1] },
    `lines ${step}; tab bar at ${tops.join(', ')}`,
  );
  await page.close();
});
