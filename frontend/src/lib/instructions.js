// The Instructions dialog: the user's own directive pair per template.
import { invoke } from './bridge.js';
import { ui } from './state.svelte.js';
import { GENERIC_DIRECTIVES } from './templates.js';

function fillBoxes() {
  const pair = ui.settings.template_directives?.[ui.currentTemplate] ?? GENERIC_DIRECTIVES[ui.currentTemplate];
  ui.instructionsFull = pair?.full ?? '';
  ui.instructionsLight = pair?.light ?? '';
}

export function openInstructions() {
  fillBoxes();
  ui.instructionsOpen = true;
}

export function cancelInstructions() {
  ui.instructionsOpen = false;
}

export async function saveInstructions() {
  ui.settings = {
    ...ui.settings,
    template_directives: {
      ...ui.settings.template_directives,
      [ui.currentTemplate]: { full: ui.instructionsFull.trim(), light: ui.instructionsLight.trim() },
    },
  };
  try {
    await invoke('settings_save', { settings: ui.settings });
  } catch (e) {
    ui.errorText = `Failed to save instructions: ${e}`;
  }
  ui.instructionsOpen = false;
}

export async function resetInstructions() {
  const directives = { ...ui.settings.template_directives };
  delete directives[ui.currentTemplate];
  ui.settings = { ...ui.settings, template_directives: directives };
  try {
    await invoke('settings_save', { settings: ui.settings });
  } catch (e) {
    ui.errorText = `Failed to reset instructions: ${e}`;
  }
  const pair = GENERIC_DIRECTIVES[ui.currentTemplate];
  ui.instructionsFull = pair?.full ?? '';
  ui.instructionsLight = pair?.light ?? '';
}
