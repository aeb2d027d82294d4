// Library operations shared by several parts of the page.
import { invoke } from './bridge.js';
import { ui } from './state.svelte.js';

/** Writes the whole book list; a failure is only logged. */
export async function saveLibrary() {
  try {
    await invoke('library_save', { books: ui.books });
  } catch (e) {
    console.error('Failed to save library:', e);
  }
}

/** Marks the book PDFs and campaign source files that no longer exist. */
export async function checkMissingPaths() {
  const paths = [
    ...ui.books.map((b) => b.pdf_path),
    ...ui.campaigns.flatMap((c) => (c.files ?? []).map((f) => f.source_path)),
  ].filter((p) => typeof p === 'string' && p !== '');
  if (paths.length === 0) {
    ui.missingPaths = new Set();
    return;
  }
  try {
    const exists = await invoke('check_paths', { paths });
    ui.missingPaths = new Set(paths.filter((_, i) => exists[i] !== true));
  } catch (e) {
    console.error('check_paths failed:', e);
  }
}
