// Markdown of answers and notes turned into safe HTML.
//
// Raw HTML is written as text; links keep only http, https and mailto
// targets, images only data: URLs; the result is sanitised before use.
import { Marked } from 'marked';
import DOMPurify from 'dompurify';

const escapeHtml = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const escapeAttr = (s) => escapeHtml(s).replace(/"/g, '&quot;');

const LINK_TARGET = /^(?:https?:|mailto:)/i;
const IMAGE_SOURCE = /^data:image\//i;

const marked = new Marked({
  renderer: {
    html({ text }) {
      return escapeHtml(text);
    },
    link({ href, title, tokens }) {
      const label = this.parser.parseInline(tokens);
      const target = String(href ?? '').trim();
      if (!LINK_TARGET.test(target)) return label;
      const t = title ? ` title="${escapeAttr(title)}"` : '';
      return `<a href="${escapeAttr(target)}"${t} rel="noreferrer">${label}</a>`;
    },
    image({ href, title, text }) {
      const src = String(href ?? '').trim();
      if (!IMAGE_SOURCE.test(src)) return escapeHtml(text ?? '');
      const t = title ? ` title="${escapeAttr(title)}"` : '';
      return `<img src="${escapeAttr(src)}" alt="${escapeAttr(text ?? '')}"${t}>`;
    },
  },
});

let purifier = null;
function purify(html) {
  if (!purifier) {
    purifier = DOMPurify(window);
    purifier.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A' && !LINK_TARGET.test(node.getAttribute('href') ?? '')) {
        node.removeAttribute('href');
      }
      if (node.tagName === 'IMG' && !IMAGE_SOURCE.test(node.getAttribute('src') ?? '')) {
        node.removeAttribute('src');
      }
    });
  }
  return purifier.sanitize(html, { ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|data:image\/)/i });
}

/** The HTML of a Markdown text before sanitising. */
export function markdownToHtml(text) {
  return marked.parse(text ?? '', { async: false });
}

/** The sanitised HTML of a Markdown text. */
export function renderMarkdown(text) {
  return purify(markdownToHtml(text));
}

/**
 * Splits a growing Markdown text into finished blocks and the open tail,
 * so a streamed answer re-renders only its last block per piece. A block is
 * finished once another top-level block follows it.
 */
export class StreamSplitter {
  committed = 0; // characters of the text already turned into blocks

  reset() {
    this.committed = 0;
  }

  /** Answers the text of the blocks finished since the last call ('' for none) and the open tail. */
  feed(text) {
    if (this.committed > text.length) this.committed = 0;
    const tail = text.slice(this.committed);
    const tokens = marked.lexer(tail);
    let last = tokens.length - 1;
    while (last >= 0 && tokens[last].type === 'space') last--;
    let finished = '';
    for (let i = 0; i < last; i++) finished += tokens[i].raw;
    // Only a prefix the lexer kept unchanged can be cut off safely.
    if (finished === '' || !tail.startsWith(finished)) return { finished: '', tail };
    this.committed += finished.length;
    return { finished, tail: tail.slice(finished.length) };
  }
}
