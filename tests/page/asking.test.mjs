import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageSession, calls, screenshot, repo } from './harness.mjs';

const DIRECTIVES = JSON.parse(fs.readFileSync(path.join(repo, 'frontend/src/lib/directives.json'), 'utf8'));

const session = pageSession();

const BOOKS = [
  { id: 'b1', name: 'Core Rules', path: '/idx/b1.db', pdf_path: '/pdf/core.pdf', indexed: true },
  { id: 'b2', name: 'Bestiary', path: '/idx/b2.db', pdf_path: '/pdf/best.pdf', indexed: true },
];
const CAMPAIGNS = [{
  id: 'c1', name: 'Ashfall',
  files: [
    { id: 'f1', name: 'session-1.md', source_path: '/c/s1.md', enabled: true },
    { id: 'f2', name: 'npcs.pdf', source_path: '/c/npcs.pdf', enabled: false },
    { id: 'f3', name: 'world.txt', source_path: '/c/world.txt', enabled: true },
  ],
}];

const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__FAKE__.emit(e, p), [event, payload]);
const settle = (page, cmd, value) => page.evaluate(([c, v]) => window.__FAKE__.settle(c, v), [cmd, value]);
const fail = (page, cmd, error) => page.evaluate(([c, v]) => window.__FAKE__.fail(c, v), [cmd, error]);
const held = (page, cmd) => page.evaluate((c) => window.__FAKE__.held(c), cmd);
const content = (page) => page.locator('.output-content').innerText();
const historyRows = (page) => page.locator('.history-row').allTextContents();

async function ask(page, question) {
  await page.locator('textarea.question').fill(question);
  await page.getByRole('button', { name: /^Ask Tomeva/ }).click();
  await page.waitForFunction(() => window.__FAKE__.held('query_books') > 0);
}

async function fresh(answers = {}) {
  return session.open({ library_load: BOOKS, campaigns_load: CAMPAIGNS, ...answers });
}

test('the request of a normal question, and Ask refusing blanks or no books', async () => {
  const page = await fresh({ list_ollama_models: [
    { name: 'qwen3:8b' }, { name: 'nomic-embed-text:latest' }, { name: 'llama3.1:8b' },
  ] });
  const askBtn = page.getByRole('button', { name: /^Ask Tomeva Ctrl↵$/ });
  await page.locator('textarea.question').fill('   \n ');
  assert.equal(await askBtn.isDisabled(), true);
  await page.locator('textarea.question').press('Control+Enter');
  assert.equal((await calls(page, 'query_books')).length, 0);

  // The picker leaves out embedding models; a choice is in memory only.
  assert.deepEqual(await page.locator('.model-picker option').allInnerTexts(), ['qwen3:8b', 'llama3.1:8b']);
  await page.locator('.model-picker select').selectOption('llama3.1:8b');
  await page.getByLabel('Deep Thinking').check();
  await page.locator('input.depth').fill('25');

  const question = '  a goblin shaman boss ';
  await page.locator('textarea.question').fill(question);
  await page.locator('textarea.question').press('Control+Enter');
  await page.waitForFunction(() => window.__FAKE__.held('query_books') === 1);
  const [{ args }] = await calls(page, 'query_books');
  assert.deepEqual(args, { req: {
    db_paths: ['/idx/b1.db', '/idx/b2.db'],
    db_names: ['Core Rules', 'Bestiary'],
    query: question,
    top_k: 25,
    use_hyde: true,
    llm_model: 'llama3.1:8b',
    embed_model: 'nomic-embed-text',
    ollama_url: 'http://127.0.0.1:11434',
    personality: 'lorekeeper',
    directive: `${DIRECTIVES.generic.freeform.full}\n\nQuery: ${question}`,
    rules_mode: false,
    template: 'freeform',
    campaign_files: [{ id: 'f1', name: 'session-1.md' }, { id: 'f3', name: 'world.txt' }],
  } });
  assert.equal((await calls(page, 'settings_save')).length, 0);
  // While answering, the other templates are locked.
  const npc = page.locator('.tab[data-template="npc"]');
  assert.equal(await npc.isDisabled(), true);
  assert.equal(await npc.getAttribute('title'), 'Generation in progress…');
  await page.close();
});

test('an emptied Search Depth is sent as null and the refusal shows unchanged in the banner', async () => {
  const page = await fresh();
  await page.locator('input.depth').fill('');
  await ask(page, 'orcs');
  assert.equal((await calls(page, 'query_books'))[0].args.req.top_k, null);
  const error = 'invalid args `req` for command `query_books`: invalid type: null, expected u64';
  await fail(page, 'query_books', error);
  await page.locator('.banner-error').getByText(error, { exact: true }).waitFor();
  assert.deepEqual(await historyRows(page), []);
  // The next Ask clears the banner.
  await page.locator('input.depth').fill('9');
  await ask(page, 'orcs');
  assert.equal(await page.locator('.banner-error').count(), 0);
  await page.close();
});

test('streamed pieces appear live, then the answer becomes the newest history entry', async () => {
  const page = await fresh();
  await ask(page, 'Tell me of the Ash Warden');
  await emit(page, 'retrieval_sources', [
    { source: 'Core Rules', page: 3 }, { source: 'Bestiary', page: 1 }, { source: 'Core Rules', page: 9 },
  ]);
  await page.locator('.output-sources').getByText('Core Rules · Bestiary', { exact: true }).waitFor();
  const pieces = [
    ['## The Ash', 'The Ash'],
    [' Warden\n\nA tall', 'The Ash Warden A tall'],
    [' figure in **soot-black** plate', 'A tall figure in soot-black plate'],
    ['.\n\n- AC 18', 'AC 18'],
  ];
  let sofar = '';
  for (const [piece, shown] of pieces) {
    sofar += piece;
    await emit(page, 'generation_token', piece);
    await page.waitForFunction((t) => document.querySelector('.output-content').innerText.replace(/\s+/g, ' ').includes(t), shown);
  }
  assert.match(await content(page), /▌/);
  assert.equal(await page.locator('.output-content h2').innerText(), 'The Ash Warden');
  assert.equal(await page.getByRole('button', { name: 'Copy' }).count(), 0);

  // The entry keeps the question asked, not the one typed meanwhile.
  await page.locator('textarea.question').fill('something else entirely');
  const output = `${sofar}\n- HP 95`;
  await settle(page, 'query_books', { output, sources: [{ source: 'Bestiary', page: 2 }, { source: 'Core Rules', page: 4 }] });
  await page.getByRole('button', { name: 'Copy' }).waitFor();
  assert.equal(await page.locator('.output-sources').innerText(), 'Bestiary · Core Rules');
  assert.equal(await page.locator('.output-campaign').innerText(), '⬡ session-1.md · world.txt');
  assert.doesNotMatch(await content(page), /▌/);
  assert.equal(await page.locator('.output-content li').count(), 2);
  assert.match(await page.locator('.output-footer').innerText(), /^Generated by Tomeva — Velmarith · /);
  assert.deepEqual(await historyRows(page), ['◬Tell me of the Ash Warden']);
  await screenshot(page, 'answer');
  await page.close();
});

test('Stop after pieces keeps them with a stopped mark; later pieces and the late answer are dropped', async () => {
  const page = await fresh();
  await ask(page, 'the bridge of sighs');
  await emit(page, 'generation_token', 'The bridge spans');
  await page.getByText('The bridge spans').waitFor();
  await page.getByRole('button', { name: '◼ Stop Generation' }).click();
  assert.equal((await calls(page, 'cancel_generation')).length, 1);
  await emit(page, 'generation_token', ' LATE PIECE');
  await page.locator('.output-content em').getByText('(generation stopped)', { exact: true }).waitFor();
  assert.equal(await content(page), 'The bridge spans\n\n(generation stopped)');
  assert.equal(await page.locator('.output-sources').count(), 0);

  // Ask waits until the stopped call has settled; its late answer is dropped.
  await page.locator('textarea.question').fill('next question');
  const askBtn = page.getByRole('button', { name: /^Ask Tomeva/ });
  assert.equal(await askBtn.isDisabled(), true);
  await settle(page, 'query_books', { output: 'The bridge spans LATE PIECE and more', sources: [{ source: 'Core Rules', page: 1 }] });
  await page.waitForFunction(() => !document.querySelector('.ask-btn').disabled);
  assert.deepEqual(await historyRows(page), ['◬the bridge of sighs']);
  assert.equal(await content(page), 'The bridge spans\n\n(generation stopped)');
  await page.close();
});

test('Stop before any piece leaves no entry, and a late failure shows nothing', async () => {
  const page = await fresh();
  await ask(page, 'quiet question');
  await emit(page, 'generation_token', '   ');
  await page.getByRole('button', { name: '◼ Stop Generation' }).click();
  await page.getByText('Select your books, choose a template, and ask Tomeva.').waitFor();
  await fail(page, 'query_books', 'Generation failed: stream closed');
  await page.waitForFunction(() => !document.querySelector('.ask-btn').disabled);
  assert.equal(await page.locator('.banner-error').count(), 0);
  assert.deepEqual(await historyRows(page), []);
  assert.equal(await page.getByText('No generations yet').count(), 1);
  await page.close();
});

test('Clear while streaming empties the box and the shown text; the answer streams on and lands', async () => {
  const page = await fresh();
  await ask(page, 'the drowned bell');
  await emit(page, 'generation_token', 'First paragraph here.\n\nSecond');
  await page.getByText('First paragraph here.').waitFor();
  await page.getByRole('button', { name: 'Clear', exact: true }).click();
  assert.equal(await page.locator('textarea.question').inputValue(), '');
  await page.waitForFunction(() => !document.querySelector('.output-content').innerText.includes('First'));
  await emit(page, 'generation_token', 'Third part');
  await page.getByText('Third part').waitFor();
  assert.doesNotMatch(await content(page), /First|Second/);
  await settle(page, 'query_books', { output: 'The whole answer.', sources: [] });
  await page.getByRole('button', { name: 'Copy' }).waitFor();
  assert.equal(await content(page), 'The whole answer.');
  assert.deepEqual(await historyRows(page), ['◬the drowned bell']);
  await page.close();
});

test('history rows are cut at 40 characters; reopening brings back template, question and output', async () => {
  const page = await fresh();
  const q40 = 'x'.repeat(38) + 'é!';
  const q41 = 'Where does the river Ashen meet the sea?!';
  assert.equal(q41.length, 41);
  await ask(page, q40);
  await settle(page, 'query_books', { output: 'forty', sources: [] });
  await page.locator('.tab[data-template="npc"]').click();
  await page.getByLabel('Deep Thinking').check();
  await ask(page, q41);
  await settle(page, 'query_books', { output: 'forty-one', sources: [] });
  assert.deepEqual(await historyRows(page), [`◈${q41.slice(0, 40)}…`, `◬${q40}`]);

  await page.locator('.history-row').nth(1).click();
  assert.equal(await page.locator('.tab.active').getAttribute('data-template'), 'freeform');
  assert.equal(await page.locator('textarea.question').inputValue(), q40);
  assert.equal(await content(page), 'forty');
  assert.equal(await page.getByLabel('Deep Thinking').isChecked(), true);
  assert.match(await page.locator('.history-row').nth(1).getAttribute('class'), /active/);

  // The NPC template kept what was left there.
  await page.locator('.tab[data-template="npc"]').click();
  assert.equal(await page.locator('textarea.question').inputValue(), q41);
  assert.equal(await content(page), 'forty-one');
  // A first visit shows an empty template with the defaults.
  await page.locator('.tab[data-template="hook"]').click();
  assert.equal(await page.locator('textarea.question').inputValue(), '');
  assert.equal(await page.locator('input.depth').inputValue(), '15');
  assert.equal(await page.getByLabel('Deep Thinking').isChecked(), false);
  await page.close();
});

test('raw HTML and unsafe links in an answer stay inert, live and settled', async () => {
  const page = await fresh();
  const evil = [
    '<script>window.__pwned = 1</script>',
    '',
    'Click [here](javascript:window.__pwned=2) or [there](https://example.org/rules).',
    '',
    '<img src="x" onerror="window.__pwned = 3"> and ![pic](https://example.org/t.png)',
  ].join('\n');
  await ask(page, 'show me');
  await emit(page, 'generation_token', evil);
  await page.getByText('or there').waitFor();
  await settle(page, 'query_books', { output: evil, sources: [] });
  await page.getByRole('button', { name: 'Copy' }).waitFor();

  const box = page.locator('.output-content');
  assert.equal(await box.locator('script, img').count(), 0);
  assert.match(await box.innerText(), /<script>window.__pwned = 1<\/script>/);
  assert.match(await box.innerText(), /<img src="x" onerror="window.__pwned = 3">/);
  assert.match(await box.innerText(), /Click here or there\./);
  assert.deepEqual(await box.locator('a').allTextContents(), ['there']);
  await box.getByText('Click here', { exact: false }).click({ position: { x: 60, y: 10 } });
  await box.getByRole('link', { name: 'there' }).click();
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(page.url(), session.url);
  assert.deepEqual((await calls(page, 'plugin:opener|open_url')).map((c) => c.args), [{ url: 'https://example.org/rules' }]);
  await page.close();
});

test('the Instructions dialog saves and resets a pair, and the pair steers the directive', async () => {
  const page = await fresh();
  await page.locator('.tab[data-template="npc"]').click();
  await page.getByRole('button', { name: '✎ Instructions' }).click();
  const full = page.locator('#instr-full');
  assert.equal(await full.inputValue(), DIRECTIVES.generic.npc.full);
  await full.fill('  Make a memorable NPC:  ');
  await page.locator('#instr-light').fill('');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  const [saved] = await calls(page, 'settings_save');
  assert.deepEqual(saved.args.settings.template_directives, { npc: { full: 'Make a memorable NPC:', light: '' } });
  await page.getByRole('button', { name: '✎ Instructions*' }).waitFor();

  await ask(page, 'a goblin shaman boss');
  assert.equal((await calls(page, 'query_books'))[0].args.req.directive, 'Make a memorable NPC:a goblin shaman boss');
  await settle(page, 'query_books', { output: 'ok', sources: [] });

  await page.getByRole('button', { name: '✎ Instructions*' }).click();
  await page.locator('.dialog').getByText('custom', { exact: true }).waitFor();
  await page.getByRole('button', { name: 'Reset to Default' }).click();
  assert.deepEqual((await calls(page, 'settings_save'))[1].args.settings.template_directives, {});
  assert.equal(await full.inputValue(), DIRECTIVES.generic.npc.full);
  // The backdrop is Cancel.
  await page.locator('.backdrop').click({ position: { x: 5, y: 5 } });
  assert.equal(await page.locator('.dialog').count(), 0);
  await page.getByRole('button', { name: '✎ Instructions', exact: true }).waitFor();
  await page.close();
});
