// Opening the Settings dialog (the sidebar's "⚙" and the server banner).
import { ui } from './state.svelte.js';
import { loadInstalledModels } from './loaders.js';

/** A plain copy of a settings record (reactive proxies cannot be cloned). */
export const copySettings = (s) => JSON.parse(JSON.stringify(s));

export function openSettings() {
  ui.settingsDraft = copySettings(ui.settings);
  ui.settingsOpen = true;
  loadInstalledModels();
}
