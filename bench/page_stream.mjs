// Streams a long answer into the built page (fake bridge, headless Chromium)
// and reports main-thread load, render cost per piece and first paint.
//
//   node bench/page_stream.mjs [tokens=4000] [rate=200]   (rate: tokens a second)
// Needs a page build in frontend/build.
import { serveBuild, launch, openPage } from '../tests/page/harness.mjs';
import { readArgs } from './args.mjs';

const args = readArgs('usage: node bench/page_stream.mjs [tokens=4000] [rate=200]', { operands: ['tokens', 'rate'] });
const [PIECES = 4000, RATE = 200] = args.rest;
if (PIECES < 1 || RATE < 1) args.fail('tokens and rate must be at least 1');

// Answer-like Markdown cut into model-sized pieces of a few characters.
function answerPieces(n) {
  const words = 'the warden keeps her oath of ash and iron while the river runs red below the keep'.split(' ');
  const out = [];
  let i = 0;
  while (out.length < n) {
    const k = out.length;
    if (k % 400 === 0) out.push(`\n\n## Part ${k / 400 + 1}\n\n`);
    else if (k % 120 === 0) out.push('\n\n- **Trait**');
    else if (k % 60 === 0) out.push('\n\n');
    else out.push(` ${words[i++ % words.length]}`);
  }
  return out;
}

const server = await serveBuild();
const browser = await launch();
try {
  const page = await openPage(browser.context, server.url, {
    library_load: [{ id: 'b1', name: 'Core Rules', path: '/idx/b1.db', pdf_path: '/pdf/b1.pdf', indexed: true }],
  });
  const firstPaint = await page.evaluate(() => {
    const p = performance.getEntriesByType('paint');
    return (p.find((e) => e.name === 'first-contentful-paint') ?? p[0])?.startTime ?? null;
  });

  await page.locator('textarea.question').fill('Describe the Ash Warden');
  await page.getByRole('button', { name: /^Ask Tomeva/ }).click();
  await page.waitForFunction(() => window.__FAKE__.held('query_books') > 0);

  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
  const metrics = async () =>
    Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const busy = async () => (await metrics()).TaskDuration;

  // Pieces are emitted from inside the page on a steady clock; the run is cut
  // into segments so the cost per piece at the start and at the end show.
  const SEGMENTS = 8;
  const per = Math.ceil(PIECES / SEGMENTS);
  const pieces = answerPieces(PIECES);
  const segments = [];
  const t0 = Date.now();
  const b0 = await busy();
  for (let s = 0; s < SEGMENTS; s++) {
    const chunk = pieces.slice(s * per, (s + 1) * per);
    if (chunk.length === 0) break;
    const m0 = await metrics();
    const before = m0.TaskDuration;
    const wall = await page.evaluate(
      ([chunk, rate]) =>
        new Promise((resolve) => {
          // One task per piece, each at its due time, as the shell delivers events.
          const start = performance.now();
          let i = 0;
          const next = () => {
            window.__FAKE__.emit('generation_token', chunk[i++]);
            if (i === chunk.length) {
              requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - start)));
              return;
            }
            setTimeout(next, Math.max(0, start + (i * 1000) / rate - performance.now()));
          };
          next();
        }),
      [chunk, RATE],
    );
    const m1 = await metrics();
    const after = m1.TaskDuration;
    const ms = (k) => (m1[k] - m0[k]) * 1000;
    segments.push({
      pieces: chunk.length, busyMs: (after - before) * 1000, wallMs: wall,
      scriptMs: ms('ScriptDuration'), layoutMs: ms('LayoutDuration'), styleMs: ms('RecalcStyleDuration'),
    });
  }
  const totalBusy = ((await busy()) - b0) * 1000;
  const totalWall = Date.now() - t0;
  const shown = await page.locator('.output-content').innerText();

  const perPiece = (seg) => seg.busyMs / seg.pieces;
  const first = segments[0];
  const last = segments.at(-1);
  console.log(`pieces ${PIECES} at ${RATE}/s, answer ${pieces.join('').length} characters, shown ${shown.length}`);
  console.log(`first paint of the page: ${firstPaint?.toFixed(0)} ms`);
  console.log(`main thread busy: ${((100 * totalBusy) / totalWall).toFixed(1)} % (${totalBusy.toFixed(0)} ms of ${totalWall} ms)`);
  for (const [i, seg] of segments.entries()) {
    console.log(`  segment ${i + 1}: ${perPiece(seg).toFixed(3)} ms per piece, busy ${((100 * seg.busyMs) / seg.wallMs).toFixed(1)} % ` +
      `(script ${seg.scriptMs.toFixed(0)} ms, layout ${seg.layoutMs.toFixed(0)} ms, style ${seg.styleMs.toFixed(0)} ms)`);
  }
  console.log(`render cost per piece: start ${perPiece(first).toFixed(3)} ms, end ${perPiece(last).toFixed(3)} ms`);
} finally {
  await browser.close();
  await server.close();
}
