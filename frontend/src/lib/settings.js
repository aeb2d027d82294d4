// The Settings dialog's actions: open, save, cancel, the notes folder, the
// OCR models and pulling a model by name.
import { invoke, openDialog } from './bridge.js';
import { ui } from './state.svelte.js';
import { loadInstalledModels, loadSavedNotes } from './loaders.js';
import { checkRequiredModels, pullModels } from './models.js';

/** A plain copy of a settings record (reactive proxies cannot be cloned). */
export const copySettings = (s) => JSON.parse(JSON.stringify(s));

// The status lines of the last backup, restore and OCR reset stay until the
// next one starts: an outcome that came while the dialog was closed shows at
// its next opening.
export function openSettings() {
  ui.settingsDraft = copySettings(ui.settings);
  ui.settingsOpen = true;
  loadInstalledModels();
}

export function cancelSettings() {
  ui.settingsDraft = copySettings(ui.settings);
  ui.settingsOpen = false;
}

/**
 * Puts the draft in force and writes it. A failed write is shown in the
 * error banner and the draft stays marked unsaved.
 */
export async function saveSettings() {
  const draft = copySettings(ui.settingsDraft);
  ui.settings = draft;
  ui.settingsOpen = false;
  try {
    await invoke('settings_save', { settings: draft });
  } catch (e) {
    failedSave(e);
    return;
  }
  ui.settingsUnsaved = false;
  try {
    ui.scratchpadDirHint = await invoke('scratchpad_get_dir', { settings: draft });
  } catch (e) {
    console.error('Failed to save settings:', e);
    return;
  }
  await loadSavedNotes();
  await loadInstalledModels();
  await checkRequiredModels();
}

// The values stay in force in the page and the dialog marks them unsaved
// until a later Save succeeds.
function failedSave(e) {
  console.error('Failed to save settings:', e);
  ui.errorText = `Failed to save settings: ${e}`;
  ui.settingsUnsaved = true;
}

export async function browseNotesFolder() {
  try {
    const dir = await openDialog({ directory: true, multiple: false });
    if (typeof dir === 'string') ui.settingsDraft.scratchpad_dir = dir;
  } catch (e) {
    console.error('Cannot open the folder picker:', e);
  }
}

export async function resetOcrModels() {
  if (ui.ocrResetBusy) return;
  ui.ocrResetBusy = true;
  ui.ocrResetMsg = null;
  try {
    await invoke('reset_ocr_models');
    ui.ocrAvailable = false;
    ui.ocrResetMsg = 'OCR models deleted — they will re-download on the next OCR scan.';
  } catch (e) {
    ui.ocrResetMsg = `Failed: ${e}`;
  } finally {
    ui.ocrResetBusy = false;
  }
}

export async function pullNamedModel(name) {
  if (await pullModels([name])) ui.pullMsg = { kind: 'ok', text: `${name} pulled successfully.` };
}
