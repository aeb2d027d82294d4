import { describe, test, expect } from 'vitest';
import { markdownToHtml, StreamSplitter } from '$lib/markdown.js';

// What the sanitiser removes is checked in the browser tests: the test DOM
// here does not run it faithfully.
describe('markdownToHtml', () => {
  test('raw HTML is written as text, block and inline alike; quotes stay', () => {
    expect(markdownToHtml('<script>alert(1)</script>\n\nA <b onclick="x()">bold</b> "word" & more')).toBe(
      '&lt;script&gt;alert(1)&lt;/script&gt;<p>A &lt;b onclick="x()"&gt;bold&lt;/b&gt; &quot;word&quot; &amp; more</p>\n',
    );
  });

  test.each([
    ['[x](javascript:alert(1))', null],
    ['[x](JavaScript:alert(1))', null],
    ['[x](data:text/html,hi)', null],
    ['[x](file:///etc/passwd)', null],
    ['[x](/relative)', null],
    ['[x](https://example.org/a?b=1)', 'https://example.org/a?b=1'],
    ['[x](http://example.org)', 'http://example.org'],
    ['[x](mailto:gm@example.org)', 'mailto:gm@example.org'],
    ['<https://example.org>', 'https://example.org'],
  ])('link %s keeps href %s', (md, href) => {
    const html = markdownToHtml(md);
    if (href === null) expect(html).toBe('<p>x</p>\n');
    else expect(html).toContain(`href="${href}"`);
  });

  test('images only from data: URLs', () => {
    const png = 'data:image/png;base64,iVBORw0KGgo=';
    const html = markdownToHtml(`![map](${png}) ![track](https://example.org/p.png) ![s](javascript:x)`);
    expect(html).toBe(`<p><img src="${png}" alt="map"> track s</p>\n`);
  });

  test('GitHub-flavoured tables; single line breaks are not breaks', () => {
    const html = markdownToHtml('| a | b |\n|---|---|\n| 1 | 2 |\n\nline one\nline two');
    expect(html).toContain('<td>1</td>');
    expect(html).not.toContain('<br>');
  });
});

describe('StreamSplitter', () => {
  const answer = [
    '## The Ash Warden\n\n',
    'A tall figure in *soot-black* plate.\nShe speaks rarely.\n\n',
    '- **AC** 18\n- **HP** 95\n\n  continued item text\n\n',
    '```\ncode block\n\nwith a blank line\n```\n\n',
    '| a | b |\n|---|---|\n| 1 | 2 |\n',
    'Setext heading\n===\n\n',
    '1. one\n2. two\n\n> quoted\n> lines\n\nLast <i>raw</i> paragraph.',
  ].join('');

  test('pieces of any size render like the whole text', () => {
    const whole = markdownToHtml(answer);
    for (const step of [1, 3, 7, 40]) {
      const splitter = new StreamSplitter();
      let html = '';
      let tail = '';
      for (let i = step; i < answer.length + step; i += step) {
        const r = splitter.feed(answer.slice(0, Math.min(i, answer.length)));
        if (r.finished) html += markdownToHtml(r.finished);
        tail = r.tail;
      }
      expect(html + markdownToHtml(tail), `step ${step}`).toBe(whole);
      expect(tail.length).toBeLessThan(answer.length / 4);
    }
  });

  test('a text that starts again resets the split', () => {
    const splitter = new StreamSplitter();
    splitter.feed('para one\n\npara two\n\npara three');
    expect(splitter.feed('new').tail).toBe('new');
  });
});
