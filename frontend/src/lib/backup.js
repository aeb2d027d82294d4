// Backup and restore from the Settings dialog's Storage tab.
import { invoke, openDialog, saveDialog, confirm } from './bridge.js';
import { ui } from './state.svelte.js';
import { loadSettings, loadLibrary, loadCampaigns, loadSavedNotes } from './loaders.js';
import { checkMissingPaths } from './library.js';
import { checkModelsAgain } from './models.js';

const utcDate = () => new Date().toISOString().slice(0, 10);

export const backupMessage = (n) => `Backed up ${n} ${n === 1 ? 'file' : 'files'}. Keep this file safe — it's all a restore needs.`;

export function restoreMessage({ data_files: d, note_files: m, app_version: v, notes_not_written: missed = [] }) {
  const notes = m === 0 ? '' : ` and ${m} saved ${m === 1 ? 'note' : 'notes'}`;
  const text = `Restored ${d} ${d === 1 ? 'file' : 'files'}${notes} (from Tomeva v${v}).`;
  if (missed.length === 0) return text;
  return `${text} ${missed.length === 1 ? 'This note' : 'These notes'} could not be written into the notes folder: ${missed.join(', ')}.`;
}

// The error answers after which the data folder may hold restored files:
// the swap had begun, or an interrupted restore was finished first.
const FOLDER_CHANGED = ['The restore of the backup is not finished', 'A restore that was interrupted earlier has now been finished'];

// Everything a restore may have replaced, read again so that no later save
// writes the old state back; the models are checked again with the restored
// settings.
export async function reloadAfterRestore() {
  await loadSettings();
  await loadLibrary();
  await loadCampaigns();
  await checkMissingPaths();
  await loadSavedNotes();
  await checkModelsAgain();
}

export async function backupEverything() {
  if (ui.backupBusy) return;
  let dest;
  try {
    dest = await saveDialog({
      defaultPath: `tomeva_backup_${utcDate()}.tomevabak`,
      filters: [{ name: 'Tomeva Backup', extensions: ['tomevabak'] }],
    });
  } catch (e) {
    ui.backupMsg = { kind: 'err', text: `Backup failed: ${e}` };
    return;
  }
  if (dest == null) return;
  ui.backupBusy = true;
  ui.backupMsg = null;
  try {
    const n = await invoke('backup_create', { destPath: dest });
    ui.backupMsg = { kind: 'ok', text: backupMessage(n) };
  } catch (e) {
    ui.backupMsg = { kind: 'err', text: `Backup failed: ${e}` };
  } finally {
    ui.backupBusy = false;
  }
}

export async function restoreFromBackup() {
  if (ui.backupBusy) return;
  let src;
  try {
    src = await openDialog({ multiple: false, filters: [{ name: 'Tomeva Backup', extensions: ['tomevabak', 'zip'] }] });
  } catch (e) {
    ui.backupMsg = { kind: 'err', text: `Restore failed: ${e}` };
    return;
  }
  if (src == null || Array.isArray(src)) return;
  let yes = false;
  try {
    yes = await confirm(
      'Restore will overwrite your current library, campaigns, indexes, saved notes, and settings with the contents of this backup. This cannot be undone.\n\nContinue?',
    );
  } catch {
    return;
  }
  if (yes !== true) return;
  ui.backupBusy = true;
  ui.backupMsg = null;
  try {
    const result = await invoke('backup_restore', { srcPath: src });
    await reloadAfterRestore();
    ui.backupMsg = { kind: result.notes_not_written?.length ? 'err' : 'ok', text: restoreMessage(result) };
  } catch (e) {
    if (FOLDER_CHANGED.some((start) => String(e).startsWith(start))) await reloadAfterRestore();
    ui.backupMsg = { kind: 'err', text: `Restore failed: ${e}` };
  } finally {
    ui.backupBusy = false;
  }
}
