// Library operations: saving the list, the missing-path check and the
// per-book actions of the Library section.
import { invoke, openDialog, confirm } from './bridge.js';
import { ui, computed } from './state.svelte.js';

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

/** The server address and the three model names every index command takes. */
export function effectiveModels() {
  return {
    ollamaUrl: computed.ollamaUrl,
    embedModel: computed.embedModel,
    llmModel: computed.llmModel,
    indexModel: computed.indexModel,
  };
}

/** The part of a path after its last "/" (the whole path without one). */
export const fileName = (path) => String(path).slice(String(path).lastIndexOf('/') + 1);

export function toggleBook(id) {
  const s = new Set(ui.selectedBookIds);
  if (s.has(id)) s.delete(id);
  else s.add(id);
  ui.selectedBookIds = s;
}

export function openRename(book) {
  ui.renameBookId = book.id;
  ui.renameText = book.name;
}

export function cancelRename() {
  ui.renameBookId = null;
  ui.renameText = '';
}

export async function saveRename() {
  const id = ui.renameBookId;
  const name = ui.renameText.trim();
  if (!id || name === '') return;
  try {
    await invoke('rename_book', { bookId: id, newName: name });
  } catch (e) {
    ui.errorText = `Failed to rename book: ${e}`;
    return;
  }
  ui.books = ui.books.map((b) => (b.id === id ? { ...b, name } : b));
  await saveLibrary();
  cancelRename();
}

export function askRemove(id) {
  const book = ui.books.find((b) => b.id === id);
  if (book) ui.bookToRemove = book;
}

/**
 * Deletes the book's store, then drops it from the list. A failed deletion
 * keeps the book listed, so the user can try again.
 */
export async function removeBook() {
  const book = ui.bookToRemove;
  ui.bookToRemove = null;
  if (!book) return;
  try {
    await invoke('delete_book', { bookId: book.id, dbPath: book.path });
  } catch (e) {
    console.error('Failed to delete index:', e);
    ui.errorText = `Failed to delete index: ${e}`;
    return;
  }
  ui.books = ui.books.filter((b) => b.id !== book.id);
  if (ui.selectedBookIds.has(book.id)) {
    const s = new Set(ui.selectedBookIds);
    s.delete(book.id);
    ui.selectedBookIds = s;
  }
  saveLibrary();
}

/**
 * Points a book at a moved PDF. The registry learns the new path only when
 * the contents match or the user agrees to link a different file.
 */
export async function locateBook(book) {
  let chosen;
  try {
    chosen = await openDialog({ multiple: false, filters: [{ name: 'PDF', extensions: ['pdf'] }] });
  } catch (e) {
    ui.errorText = `Could not relink “${book.name}”: ${e}`;
    return;
  }
  if (chosen == null || Array.isArray(chosen)) return;
  try {
    const matches = await invoke('relink_book_check', { bookId: book.id, newPath: chosen });
    if (matches !== true) {
      const yes = await confirm(
        `This file's contents don't match the originally indexed “${book.name}” (or the original hash isn't available). Link it anyway?\n\n` +
          'The existing index is unchanged — re-index afterward if you want it to reflect this file.',
      );
      if (yes !== true) return;
    }
    await invoke('relink_book', { bookId: book.id, newPath: chosen });
    ui.books = ui.books.map((b) => (b.id === book.id ? { ...b, pdf_path: chosen } : b));
    await saveLibrary();
    await checkMissingPaths();
  } catch (e) {
    ui.errorText = `Could not relink “${book.name}”: ${e}`;
  }
}

export function askReindex(id) {
  const book = ui.books.find((b) => b.id === id);
  if (book) ui.bookToReindex = book;
}

export async function reindexBook() {
  const book = ui.bookToReindex;
  ui.bookToReindex = null;
  if (!book) return;
  try {
    await invoke('reindex_book', { entry: book, ...effectiveModels() });
    ui.jobsOpen = true;
  } catch (e) {
    ui.errorText = `Failed to start re-index: ${e}`;
  }
}
