// Export of the shown output as an A4 PDF, laid out line by line from its
// Markdown. The PDF writer is loaded on the first export only.
import { invoke, saveDialog } from './bridge.js';
import { ui } from './state.svelte.js';
import { joinSources } from './asking.svelte.js';
import { templateRecord } from './templates.js';
import { FOOTER_TEXT, PRODUCT_SUBTITLE } from './product.js';

const MARGIN = 20;
const TOP = 20;
const BOTTOM_LIMIT = 297 - 18;

const STYLE = {
  label: ['normal', 8, [120, 120, 120], 0],
  question: ['bold', 13, [0, 0, 0], 1],
  sources: ['italic', 9, [80, 80, 80], 0],
  date: ['normal', 9, [120, 120, 120], 0],
  h2: ['bold', 13, [0, 0, 0], 1],
  h3: ['bold', 12, [50, 50, 50], 1],
  text: ['normal', 11, [30, 30, 30], 1.2],
};

/** The question as a file-name slug: a–z and 0–9, single hyphens between. */
export function exportSlug(question) {
  return question.toLowerCase().slice(0, 30).replace(/[^a-z0-9]/g, '-').replace(/-+/g, '-').replace(/^-/, '').replace(/-$/, '');
}

export const exportFileName = (question, now = new Date()) => `tomeva_${now.toISOString().slice(0, 10)}_${exportSlug(question)}.pdf`;

/** Bold, italic and code marks removed, each pair around at least one character. */
export const stripInline = (s) => s.replace(/\*\*(.+?)\*\*/g, '$1').replace(/\*(.+?)\*/g, '$1').replace(/`(.+?)`/g, '$1');

/** The body's blocks and spaces, in order: ['h2'|'h3'|'text', text] or ['space', mm]. */
export function layoutBody(markdown) {
  const out = [];
  let para = [];
  const finish = () => {
    const text = para.join(' ').trim();
    if (para.length > 0 && text !== '') out.push(['text', text], ['space', 2]);
    para = [];
  };
  for (const raw of markdown.split('\n')) {
    const line = raw.replace(/\s+$/, '');
    let m;
    if ((m = /^##\s+(.*)$/.exec(line))) {
      finish();
      out.push(['space', 2], ['h2', m[1]], ['space', 1.5]);
    } else if ((m = /^###\s+(.*)$/.exec(line))) {
      finish();
      out.push(['space', 1], ['h3', m[1]], ['space', 1]);
    } else if ((m = /^[-*•]\s+(.*)$/.exec(line))) {
      finish();
      out.push(['text', `•  ${stripInline(m[1])}`], ['space', 1.5]);
    } else if (/^\d+\.\s/.test(line)) {
      finish();
      out.push(['text', stripInline(line)], ['space', 1.5]);
    } else if (line === '') {
      finish();
    } else {
      para.push(stripInline(line));
    }
  }
  finish();
  return out;
}

// Helvetica's one-byte encoding (WinAnsi): the printable characters of
// Latin-1 (but the soft hyphen, which it prints) and these.
const WIN_ANSI_EXTRA = new Set('€‚ƒ„…†‡ˆ‰Š‹ŒŽ‘’“”•–—˜™š›œžŸ');
const shown = (c) => {
  const n = c.codePointAt(0);
  return (n >= 0x20 && n < 0x7f) || (n >= 0xa0 && n <= 0xff && n !== 0xad) || WIN_ANSI_EXTRA.has(c);
};
// The nearest that Helvetica shows, for characters that no decomposition gives.
const NEAREST = {
  '\t': ' ', '−': '-', '‐': '-', '‑': '-', '‒': '–', '―': '—', '⁃': '-', '⁄': '/', '′': "'", '″': '"', '‛': "'", '‟': '"',
  '≤': '<=', '≥': '>=', '≠': '!=', '≈': '~', '∼': '~', '∙': '·', '⋅': '·', '⋯': '…', '◦': '•', '‣': '•', '★': '*', '☆': '*',
  '→': '->', '←': '<-', '↔': '<->', '⇒': '=>', '⇐': '<=', '⇔': '<=>', '⟶': '->', '⟵': '<-',
  '✓': '+', '✔': '+', '☑': '+', '✅': '+', '✗': 'x', '✘': 'x', '☒': 'x', '❌': 'x',
};
// Box-drawing and block pieces as drawn by hand: lines as "-" and "|" (a
// double one across as "="), diagonals as "/", "\" and "X", corners, tees and
// crosses as "+", shades and blocks as "#".
const ACROSS = new Set('─━┄┅┈┉╌╍╴╶╸╺╼╾');
const DOWN = new Set('│┃┆┇┊┋╎╏║╵╷╹╻╽╿');
const DIAGONAL = { '╱': '/', '╲': '\\', '╳': 'X' };
const drawn = (c) => {
  const n = c.codePointAt(0);
  if (n >= 0x2580 && n <= 0x259f) return '#';
  if (n < 0x2500 || n > 0x257f) return null;
  if (c === '═') return '=';
  if (ACROSS.has(c)) return '-';
  if (DOWN.has(c)) return '|';
  return DIAGONAL[c] ?? '+';
};
// One character as Helvetica shows it: itself, its nearest, nothing for a mark
// or an invisible control, or null when it has no form there.
const nearest = (c) => {
  if (shown(c) || c === '\n') return c;
  if (c in NEAREST) return NEAREST[c];
  const piece = drawn(c);
  if (piece) return piece;
  if (/[\p{M}\p{Cc}\p{Cf}]/u.test(c)) return '';
  // A letter goes without its accents; a symbol never loses a mark, which may
  // negate it (≮ is < with a stroke).
  const decomposed = c.normalize('NFKD');
  if (!/\p{L}/u.test(c) && /\p{M}/u.test(decomposed)) return null;
  const parts = [...decomposed.replace(/\p{M}/gu, '')];
  if (parts.join('') === c || !parts.every((p) => shown(p) || p in NEAREST)) return null;
  return parts.map((p) => NEAREST[p] ?? p).join('');
};
const graphemes = new Intl.Segmenter('en', { granularity: 'grapheme' });
// A run of superscripts with one Helvetica lacks prints after a caret (10⁴ as
// 10^4, not 104); a fraction it lacks after a digit, after a space (2⅓ as
// 2 1/3, not 21/3).
const SUPERSCRIPT = /^[⁰¹²³⁴-⁹⁺⁻⁼⁽⁾ⁱⁿ]$/u;
const FRACTION = /^[⅐-⅞↉]$/u;

/** The text in characters that Helvetica shows: each character it lacks as
 * the nearest one it has (a box piece as drawn by hand), else each such
 * letter or symbol as one "?". */
function helveticaText(text) {
  const segments = Array.from(graphemes.segment(text.normalize('NFC')), (s) => s.segment);
  let out = '';
  for (let i = 0; i < segments.length; i += 1) {
    const segment = segments[i];
    if (SUPERSCRIPT.test(segment)) {
      let end = i;
      while (end < segments.length && SUPERSCRIPT.test(segments[end])) end += 1;
      const run = segments.slice(i, end);
      if (!run.every(shown)) {
        if (out !== '' && !/\s$/.test(out)) out += '^';
        out += run.map((c) => NEAREST[c.normalize('NFKD')] ?? c.normalize('NFKD')).join('');
        i = end - 1;
        continue;
      }
    }
    if (FRACTION.test(segment) && /\d$/.test(out)) out += ' ';
    const parts = [...segment].map(nearest);
    out += parts.includes(null) ? '?' : parts.join('');
  }
  return out;
}

let writer = null;
const loadWriter = async () => (writer ??= (await import('jspdf')).jsPDF);

/** Draws the whole document for an output record; answers the writer's document. */
export function buildDocument(JsPDF, out, now = new Date()) {
  const doc = new JsPDF({ orientation: 'portrait', unit: 'mm', format: 'a4', putOnlyUsedFonts: true });
  const width = doc.internal.pageSize.getWidth();
  const height = doc.internal.pageSize.getHeight();
  const textWidth = width - 2 * MARGIN;
  let y = TOP;

  const footer = () => {
    doc.setFont('helvetica', 'normal');
    doc.setFontSize(8);
    doc.setTextColor(150, 150, 150);
    doc.text(FOOTER_TEXT, width / 2, height - 8, { align: 'center' });
    doc.setDrawColor(200, 200, 200);
    doc.line(MARGIN, height - 12, width - MARGIN, height - 12);
  };
  const newPage = () => {
    footer();
    doc.addPage('a4', 'portrait');
    y = TOP;
  };
  const block = (kind, text) => {
    const [style, size, colour, extra] = STYLE[kind];
    const setFont = () => {
      doc.setFont('helvetica', style);
      doc.setFontSize(size);
      doc.setTextColor(...colour);
    };
    setFont();
    const lineHeight = size * 0.4 + extra;
    for (const line of doc.splitTextToSize(helveticaText(text), textWidth)) {
      if (y + lineHeight > BOTTOM_LIMIT) {
        newPage();
        setFont();
      }
      doc.text(line, MARGIN, y);
      y += lineHeight;
    }
  };
  const space = (s) => {
    y += s;
    if (y > BOTTOM_LIMIT) newPage();
  };

  doc.setFont('helvetica', 'bold');
  doc.setFontSize(20);
  doc.setTextColor(0, 0, 0);
  doc.text(PRODUCT_SUBTITLE, MARGIN, y);
  y = 28;
  doc.setDrawColor(0, 0, 0);
  doc.setLineWidth(0.5);
  doc.line(MARGIN, y, MARGIN + textWidth, y);
  y = 33;
  block('label', (templateRecord(out.template)?.label ?? out.template).toUpperCase());
  space(1);
  block('question', out.query);
  space(2);
  const sources = joinSources(out.sources);
  if (sources !== '') {
    block('sources', `Sources: ${sources}`);
    space(1);
  }
  block('date', now.toLocaleDateString(undefined, { year: 'numeric', month: 'long', day: 'numeric' }));
  space(3);
  doc.setDrawColor(180, 180, 180);
  doc.setLineWidth(0.3);
  doc.line(MARGIN, y, MARGIN + textWidth, y);
  space(4);
  for (const [kind, value] of layoutBody(out.output)) {
    if (kind === 'space') space(value);
    else block(kind, value);
  }
  footer();
  return doc;
}

export async function exportPdf() {
  const out = ui.currentOutput;
  if (!out) return;
  try {
    const JsPDF = await loadWriter();
    const path = await saveDialog({ defaultPath: exportFileName(out.query), filters: [{ name: 'PDF', extensions: ['pdf'] }] });
    if (path == null) return;
    const doc = buildDocument(JsPDF, JSON.parse(JSON.stringify(out)));
    const bytes = Array.from(new Uint8Array(doc.output('arraybuffer')));
    await invoke('write_pdf_export', { path, data: bytes });
  } catch (e) {
    ui.errorText = `Failed to export PDF: ${e instanceof Error ? e.message : e}`;
  }
}
