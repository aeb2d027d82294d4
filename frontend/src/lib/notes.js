// Saved notes: saving the shown output, opening and deleting a note.
import { invoke } from './bridge.js';
import { ui } from './state.svelte.js';
import { joinSources, saveTemplateState } from './asking.svelte.js';
import { FOOTER_TEXT } from './product.js';

const SAVED_LABEL_MS = 2000;

export async function saveOutputAsNote() {
  const out = ui.currentOutput;
  if (!out) return;
  const savedAt = new Date().toISOString();
  try {
    const note = await invoke('scratchpad_save', {
      settings: ui.settings, query: out.query, output: out.output, sources: joinSources(out.sources),
      template: out.template, savedAt,
    });
    ui.savedNotes = [note, ...ui.savedNotes];
    ui.saveLabel = '✓ Saved';
    setTimeout(() => (ui.saveLabel = 'Save'), SAVED_LABEL_MS);
  } catch (e) {
    ui.errorText = `Failed to save: ${e}`;
  }
}

/** The shown body of a note file: no header comment, footer or title. */
export function noteBody(text) {
  let body = text;
  const head = body.indexOf('--->\n\n');
  if (head >= 0) body = body.slice(head + '--->\n\n'.length);
  const footer = `\n\n---\n*${FOOTER_TEXT}*\n`;
  if (body.endsWith(footer)) body = body.slice(0, -footer.length);
  const lines = body.split('\n');
  if (lines[0].startsWith('# ')) body = lines.slice(2).join('\n');
  return body.trim();
}

/** Names of a note's sources text, as sources without pages. */
export const noteSources = (text) => (text ? text.split(' · ').map((source) => ({ source, page: 0 })) : []);

export async function openNote(note) {
  try {
    const text = await invoke('scratchpad_load', { settings: ui.settings, filename: note.filename });
    ui.currentOutput = {
      id: note.filename, query: note.query, template: note.template, sources: noteSources(note.sources),
      campaignPieces: [], output: noteBody(text),
    };
    ui.queryText = note.query;
    ui.currentTemplate = note.template;
    saveTemplateState();
  } catch (e) {
    ui.errorText = `Failed to load saved entry: ${e}`;
  }
}

export async function deleteNote(note) {
  try {
    await invoke('scratchpad_delete', { settings: ui.settings, filename: note.filename });
    ui.savedNotes = ui.savedNotes.filter((n) => n.filename !== note.filename);
  } catch (e) {
    ui.errorText = `Failed to delete: ${e}`;
  }
}

/** The title cut to 36 UTF-16 code units. */
export const shortTitle = (t) => (t.length > 36 ? `${t.slice(0, 36)}…` : t);

const DATE_FORMAT = { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' };
export const noteDate = (savedAt) => (savedAt ? new Date(savedAt).toLocaleString(undefined, DATE_FORMAT) : '');
