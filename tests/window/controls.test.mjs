// Controls as the user sees them in the real window under Xvfb: the
// drop-downs and their open (native) lists measured in screenshots of the
// screen, every glyph the page shows, and a run by keys only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Driver, GUARD } from './webdriver.mjs';
import { startFake } from './fake.mjs';
import { windowKeys } from './keys.mjs';
import { readImage, pixels, textContrast, samePixels } from './pixels.mjs';

const run = promisify(execFile);
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const binDir = process.env.TOMEVA_BIN_DIR ?? path.join(repo, 'build/bin');
const outputDir = process.env.TOMEVA_TEST_OUTPUT ?? path.join(os.tmpdir(), 'tomeva-window-output');
const MODELS = 'qwen3:latest,qwen2.5:3b,mistral:7b,nomic-embed-text';

let tmp;
let fake;
let driver;

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const q = (css) => `document.querySelector(${JSON.stringify(css)})`;
const xdo = (...args) => run('xdotool', args, { timeout: GUARD });
// Polls `check` until it answers a truthy value; a hang ends at the guard.
async function until(check, what) {
  for (const end = Date.now() + GUARD; ; await pause(100)) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
  }
}
// Fonts loaded and two frames painted since the call.
const painted = () =>
  driver.executeAsync(`const done = arguments[0];
    document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));`);


before(async () => {
  tmp = await fs.mkdtemp(path.join(os.tmpdir(), 'tomeva-controls-'));
  const appDir = path.join(tmp, 'data', 'app.tomeva.tomeva');
  await fs.mkdir(appDir, { recursive: true });
  await fs.mkdir(outputDir, { recursive: true });
  fake = await startFake(binDir, ['--models', MODELS]);
  const book = (id, name) => ({ id, name, path: path.join(appDir, 'indexes', `${id}.db`), pdf_path: '', chunks: 1, indexed: true });
  await fs.writeFile(path.join(appDir, 'library.json'), JSON.stringify({ books: [book('b1', 'Core Rules'), book('b2', 'Monster Manual')] }));
  const file = { id: 'f1', name: 'session-notes.md', kind: 'md', source_path: '', enabled: true, word_count: 120, summarized: false, content_hash: '' };
  await fs.writeFile(path.join(appDir, 'campaigns.json'), JSON.stringify({
    campaigns: [{ id: 'c1', name: 'Ashes of Velm', files: [file] }, { id: 'c2', name: 'The Drowned Crown', files: [] }],
  }));
  await fs.writeFile(path.join(appDir, 'settings.json'), JSON.stringify({
    ollama_url: fake.url, llm_model: 'qwen3:latest', index_model: 'qwen2.5:3b', embed_model: 'nomic-embed-text',
    scratchpad_dir: null, template_directives: {},
  }));
  driver = await Driver.start({ env: { ...process.env, XDG_DATA_HOME: path.join(tmp, 'data'), HOME: tmp, GSETTINGS_BACKEND: 'memory' } });
  await driver.open(path.join(binDir, 'tomeva'), ['--automation']);
  await driver.until(`return ${q('.model-picker select')} !== null && ${q('.camp-select')} !== null`, 'the drop-downs');
});

after(async () => {
  await driver?.close();
  fake?.proc.kill('SIGTERM');
  if (tmp) await fs.rm(tmp, { recursive: true, force: true });
});

// The screen as X shows it, native popups included.
async function screen(name) {
  await driver.screenshot();
  const file = path.join(outputDir, `${name}.png`);
  await run('import', ['-window', 'root', file], { timeout: GUARD });
  return readImage(file);
}

// The viewable override-redirect windows whose left edge is the box's: the
// open list of a drop-down (a tooltip shows elsewhere).
async function popups(box) {
  const { stdout } = await run('xwininfo', ['-root', '-children']);
  const found = [];
  for (const id of stdout.match(/^\s+(0x[0-9a-f]+)/gm) ?? []) {
    // A tooltip may be gone by the time it is asked about.
    const info = await run('xwininfo', ['-id', id.trim()]).then((r) => r.stdout, () => '');
    if (!/Map State: IsViewable/.test(info) || !/Override Redirect State: yes/.test(info)) continue;
    const n = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
    const g = { x: n('Absolute upper-left X'), y: n('Absolute upper-left Y'), width: n('Width'), height: n('Height') };
    if (g.width > 1 && g.height > 1 && Math.abs(g.x - box.x) <= 6) found.push(g);
  }
  return found;
}

// The element's box on the screen (the window has no frame without a window manager).
const screenBox = (css) =>
  driver.execute(
    `const el = document.querySelector(arguments[0]);
     el.scrollIntoView({ block: 'center' });
     const r = el.getBoundingClientRect();
     return { x: window.screenX + r.x, y: window.screenY + r.y, width: r.width, height: r.height };`,
    [css],
  );
const inset = (b, d) => ({ x: b.x + d, y: b.y + d, width: b.width - 2 * d, height: b.height - 2 * d });

// The pixels of a region once the screen has settled: the same in two shots
// in a row, the element (when given) in the same place.
async function settled(name, where) {
  let last;
  for (const end = Date.now() + GUARD; Date.now() < end;) {
    await painted();
    const box = await where();
    const px = pixels(await screen(name), inset(box, 2));
    const again = await where();
    if (last && samePixels(px, last, 0) && JSON.stringify(box) === JSON.stringify(again)) return { box, px };
    last = px;
  }
  throw new Error(`the screen did not settle for ${name}`);
}

async function measureDropDown(name, css, closedBackground) {
  const { box, px } = await settled(`dropdown-${name}`, () => screenBox(css));
  const closed = textContrast(px);
  assert.equal(closed.background, closedBackground, `${name}: the closed drop-down's background`);

  // The pointer on the drop-down as the page sees it, then the click.
  await xdo('mousemove', String(Math.round(box.x + box.width / 2)), String(Math.round(box.y + box.height / 2)));
  await driver.until(`return ${q(css)}.matches(':hover')`, `${name}: the pointer on the drop-down`);
  await xdo('click', '1');
  const [list] = await until(async () => {
    const found = await popups(box);
    return found.length > 0 && found;
  }, `${name}: the open list`);
  const open = textContrast((await settled(`dropdown-${name}-open`, async () => list)).px);
  // The list holds the keyboard (the page has lost it) before Escape, and gives it back.
  await driver.until('return !document.hasFocus()', `${name}: the open list with the keyboard`);
  await xdo('key', 'Escape');
  await until(async () => (await popups(box)).length === 0, `${name}: the open list to close`);
  await driver.until('return document.hasFocus()', `${name}: the page with the keyboard again`);
  assert.equal(open.background, '#2e2920', `${name}: the open list's background`);
  return { name, closed, open };
}

test('every drop-down and its open list read at 4.5:1 or more', async (t) => {
  const figures = [];
  figures.push(await measureDropDown('model-picker', '.model-picker select', '#2e2920'));
  figures.push(await measureDropDown('campaign', '.camp-select', '#2e2920'));
  await driver.click(await driver.find('.settings-btn'));
  await driver.until(`return ${q('.settings-dialog')} !== null`, 'the Settings dialog');
  await driver.execute(`[...document.querySelectorAll('.settings-tab')].find((b) => b.innerText === 'Generation').click()`);
  await driver.until(`return ${q('select#llm-model')} !== null && !/Fetching models/.test(${q('.settings-dialog')}.innerText)`,
    'the Generation tab with the installed models');
  figures.push(await measureDropDown('settings-generation', 'select#llm-model', '#24201a'));
  await driver.execute(`[...document.querySelectorAll('.settings-tab')].find((b) => b.innerText === 'Indexing').click()`);
  await driver.until(`return ${q('select#index-model')} !== null`, 'the Indexing tab');
  figures.push(await measureDropDown('settings-indexing', 'select#index-model', '#24201a'));
  assert.equal(await driver.execute(`return ${q('.settings-dialog')} !== null`), true, 'Escape closed only the open list');
  await driver.execute(`[...document.querySelectorAll('.settings-dialog .btn-dismiss')].find((b) => b.innerText === 'Cancel').click()`);

  for (const f of figures) {
    t.diagnostic(`${f.name}: closed ${f.closed.text} on ${f.closed.background} ${f.closed.ratio}:1, ` +
      `open ${f.open.text} on ${f.open.background} ${f.open.ratio}:1`);
    assert.ok(f.closed.ratio >= 4.5, `${f.name} closed: ${f.closed.ratio}:1`);
    assert.ok(f.open.ratio >= 4.5, `${f.name} open: ${f.open.ratio}:1`);
  }
});

// The glyphs of the design's icon table and the page's other non-ASCII texts.
const GLYPHS = [
  '⬡', '⚙', '▾', '⇓', '⇑', '□', '●', '○', '⚠', '✎', '↺', '✕', '✗', '◌', '＋', '∑', '⇱', '◈', '⚔', '◉', '◎', '◍',
  '◬', '◫', '⧊', '⚡', '⬇', '◼', '▌', '⌁', '↓', '↑', '▶', '✓', '⌘', '↵', '•', '→', '—', '…', '·', '“', '”',
];
// Unassigned: every font draws its missing-glyph box for it.
const NO_GLYPH = '\u0378';
const CELL = 40;
const PER_ROW = 30;

test('every glyph the page shows renders in each of its faces', async () => {
  const stacks = await driver.execute(
    `const s = getComputedStyle(document.documentElement);
     return ['--font-serif', '--font-display', '--font-mono'].map((v) => s.getPropertyValue(v).trim());`,
  );
  // A table over the page: per face a reference cell with the missing-glyph
  // box, then one cell per glyph, each at a whole-pixel place.
  const cells = ['', ...GLYPHS];
  const rowsPerStack = Math.ceil(cells.length / PER_ROW);
  await driver.execute(
    `const [stacks, cells, cell, perRow, rows, none] = arguments;
     const table = document.createElement('div');
     table.id = 'glyph-table';
     table.style.cssText = 'position:fixed;left:0;top:0;z-index:100000;background:#14120f;' +
       'width:' + cell * perRow + 'px;height:' + cell * rows * stacks.length + 'px';
     stacks.forEach((stack, s) => cells.forEach((g, i) => {
       const c = document.createElement('div');
       c.textContent = g === '' ? none : g;
       c.style.cssText = 'position:absolute;overflow:hidden;white-space:pre;color:#f5efe0;padding-left:8px;' +
         'font-family:' + stack + ';font-size:24px;line-height:' + cell + 'px;width:' + cell + 'px;height:' + cell + 'px;' +
         'left:' + (i % perRow) * cell + 'px;top:' + (s * rows + Math.floor(i / perRow)) * cell + 'px';
       table.append(c);
     }));
     document.body.append(table);`,
    [stacks, cells, CELL, PER_ROW, rowsPerStack, NO_GLYPH],
  );
  // Shots, each after two painted frames, until two in a row agree: the table is then painted whole.
  const file = path.join(outputDir, 'glyph-table.png');
  await painted();
  let shot = await driver.screenshot();
  for (let next; ; shot = next) {
    await painted();
    next = await driver.screenshot();
    if (next.equals(shot)) break;
  }
  await fs.writeFile(file, shot);
  await driver.execute(`document.getElementById('glyph-table').remove()`);

  const img = await readImage(file);
  const at = (s, i) => pixels(img, {
    x: (i % PER_ROW) * CELL, y: (s * rowsPerStack + Math.floor(i / PER_ROW)) * CELL, width: CELL, height: CELL,
  });
  const boxes = [];
  stacks.forEach((stack, s) => {
    const box = at(s, 0);
    const blank = box.map(() => [0x14, 0x12, 0x0f]);
    assert.ok(!samePixels(box, blank), `the missing-glyph box draws in ${stack}`);
    GLYPHS.forEach((g, k) => {
      const px = at(s, k + 1);
      if (samePixels(px, box) || samePixels(px, blank)) boxes.push(`${g} U+${g.codePointAt(0).toString(16).toUpperCase()} in ${stack}`);
    });
  });
  assert.deepEqual(boxes, [], 'glyphs without a font');
});

test('a row shows its small buttons under the real pointer only; the template bar does not scroll', async () => {
  const box = await screenBox('.book-row');
  await xdo('mousemove', String(Math.round(box.x + 20)), String(Math.round(box.y + box.height / 2)));
  await driver.until(
    `const rows = document.querySelectorAll('.book-row');
     const o = (r) => getComputedStyle(r.querySelector('.remove-btn')).opacity;
     return o(rows[0]) === '1' && o(rows[1]) === '0';`,
    'the buttons of the row under the pointer alone',
  );
  const bar = await driver.execute(`const b = ${q('.template-bar')}; return [b.scrollWidth - b.clientWidth, b.scrollHeight - b.clientHeight];`);
  assert.deepEqual(bar, [0, 0]);
  await fs.writeFile(path.join(outputDir, 'rows-under-pointer.png'), await driver.screenshot());
  await xdo('mousemove', '5', '5');
});

// What has the focus in the page.
const focusedEl = () =>
  driver.execute(`const el = document.activeElement;
    return { cls: String(el.className), title: el.title ?? '', text: (el.innerText ?? '').trim(), id: el.id,
             inDialog: !!el.closest('[role="dialog"]'), pressed: el.getAttribute('aria-pressed') };`);

const { count: countKeys, key: keys, type } = windowKeys(() => driver, xdo);

async function keyTo(key, match, limit = 40) {
  for (let n = 0; n < limit; n += 1) {
    await keys(key);
    if (match(await focusedEl())) return;
  }
  throw new Error(`no such stop in ${limit} presses of ${key}`);
}

test('by keys only: the skip link, a book row, the rename and Settings dialogs', async () => {
  // The page loaded again: a new document, with its rows, drawn, and with the keyboard focus.
  await driver.execute('window.__before_reload = true; location.reload()');
  await driver.until(`return !window.__before_reload && document.readyState === 'complete' && document.querySelectorAll('.book-row').length === 2`,
    'the page again');
  await painted();
  const { stdout } = await xdo('search', '--onlyvisible', '--name', '^Tomeva — Velmarith$');
  await xdo('windowfocus', '--sync', stdout.trim().split('\n')[0]);
  await driver.until('return document.hasFocus()', 'the page with the keyboard focus');
  await countKeys();

  await keys('Tab');
  assert.equal((await focusedEl()).text, 'Skip to question');
  await keys('Return');
  assert.equal((await focusedEl()).cls.includes('question'), true, 'the question box has the focus');
  await type('goblin', 40);
  await driver.until(`return ${q('textarea.question')}.value === 'goblin'`, 'the typed question');

  await keyTo('shift+Tab', (f) => f.cls.includes('book-row'));
  assert.equal((await focusedEl()).pressed, 'true');
  await keys('space');
  assert.equal((await focusedEl()).pressed, 'false', 'Space toggles the row');
  await keys('Return');
  assert.equal((await focusedEl()).pressed, 'true', 'Enter toggles it back');
  await fs.writeFile(path.join(outputDir, 'keys-book-row.png'), await driver.screenshot());

  await keys('Tab');
  assert.equal((await focusedEl()).title, 'Rename');
  await keys('Return');
  await driver.until(`return document.activeElement === ${q('#rename-book')}`, 'the rename box with the focus');
  await fs.writeFile(path.join(outputDir, 'keys-rename-dialog.png'), await driver.screenshot());
  await keys('Escape');
  await driver.until(`return ${q('#rename-book')} === null`, 'the rename dialog to close');
  assert.equal((await focusedEl()).title, 'Rename', 'the focus is back on the rename button');

  await keyTo('shift+Tab', (f) => f.title === 'Settings');
  await keys('Return');
  await driver.until(`return ${q('.settings-dialog')} !== null`, 'the Settings dialog');
  for (let i = 0; i < 10; i += 1) {
    await keys(i % 4 === 3 ? 'shift+Tab' : 'Tab');
    assert.ok((await focusedEl()).inDialog, 'Tab stays in the dialog');
  }
  await keys('Escape');
  await driver.until(`return ${q('.settings-dialog')} === null`, 'the Settings dialog to close');
  assert.equal((await focusedEl()).title, 'Settings', 'the focus is back on the Settings button');
});
