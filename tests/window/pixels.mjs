// Pixels of screenshots: decoding through imagemagick, regions, colours and
// contrast as WCAG 2 defines it.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

const run = promisify(execFile);

/** Decodes an image file into {width, height, data} with 3 bytes a pixel. */
export async function readImage(file) {
  const { stdout } = await run('convert', [file, '-depth', '8', 'ppm:-'], { encoding: 'buffer', maxBuffer: 1 << 28 });
  // P6 <w> <h> 255 and one white-space byte, then the pixels.
  let pos = 0;
  const fields = [];
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(stdout[pos]))) pos += 1;
    let start = pos;
    while (!/\s/.test(String.fromCharCode(stdout[pos]))) pos += 1;
    fields.push(stdout.subarray(start, pos).toString());
  }
  pos += 1;
  const [magic, w, h] = fields;
  if (magic !== 'P6') throw new Error(`unexpected image format ${magic}`);
  return { width: Number(w), height: Number(h), data: stdout.subarray(pos) };
}

/** The pixels of a rectangle (clamped to the image), as [r, g, b] arrays. */
export function pixels(img, { x, y, width, height }) {
  const out = [];
  const x0 = Math.max(0, Math.round(x));
  const y0 = Math.max(0, Math.round(y));
  const x1 = Math.min(img.width, Math.round(x + width));
  const y1 = Math.min(img.height, Math.round(y + height));
  for (let j = y0; j < y1; j += 1) {
    for (let i = x0; i < x1; i += 1) {
      const o = (j * img.width + i) * 3;
      out.push([img.data[o], img.data[o + 1], img.data[o + 2]]);
    }
  }
  return out;
}

const channel = (c) => {
  const s = c / 255;
  return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
};
export const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
export function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (hi + 0.05) / (lo + 0.05);
}
export const hex = ([r, g, b]) => `#${[r, g, b].map((c) => c.toString(16).padStart(2, '0')).join('')}`;

/**
 * The contrast of text in a region: the background is the region's most
 * frequent colour, the text colour the pixel that differs most from it.
 */
export function textContrast(px) {
  const counts = new Map();
  for (const p of px) {
    const k = hex(p);
    counts.set(k, (counts.get(k) ?? 0) + 1);
  }
  const [bgKey] = [...counts.entries()].sort((a, b) => b[1] - a[1])[0];
  const background = px.find((p) => hex(p) === bgKey);
  let text = background;
  let ratio = 1;
  for (const p of px) {
    const r = contrast(p, background);
    if (r > ratio) [text, ratio] = [p, r];
  }
  return { background: hex(background), text: hex(text), ratio: Math.round(ratio * 100) / 100 };
}

/** True when two regions of equal size hold the same pixels, give or take `tolerance` per channel. */
export function samePixels(a, b, tolerance = 8) {
  const near = (p, o) => Math.abs(p[0] - o[0]) <= tolerance && Math.abs(p[1] - o[1]) <= tolerance && Math.abs(p[2] - o[2]) <= tolerance;
  return a.length === b.length && a.every((p, i) => near(p, b[i]));
}
