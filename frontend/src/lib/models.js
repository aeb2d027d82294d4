// The model check, model pulls and their banners' state.
import { invoke } from './bridge.js';
import { ui } from './state.svelte.js';
import { loadInstalledModels } from './loaders.js';

/** The distinct model names the settings need, in settings order. */
export function requiredModels(settings) {
  return [...new Set([settings.llm_model, settings.embed_model, settings.index_model])];
}

// A name without a tag means its ":latest" tag.
const withTag = (name) => (String(name).includes(':') ? String(name) : `${name}:latest`);

/** Installed only when the names match exactly, a missing tag read as ":latest". */
export function isModelInstalled(installed, name) {
  const want = withTag(name);
  return installed.some((m) => withTag(m.name) === want);
}

export async function checkRequiredModels() {
  const url = ui.settings.ollama_url;
  try {
    const installed = await invoke('list_ollama_models', { ollamaUrl: url });
    ui.serverWarning = null;
    ui.missingModels = requiredModels(ui.settings).filter((n) => !isModelInstalled(installed, n));
  } catch {
    ui.serverWarning = `Ollama isn't running at ${url}. Tomeva needs Ollama to index books and generate content — see the setup guide to get started.`;
    ui.missingModels = [];
  }
}

/** The installed models and the model check again, for settings that changed outside the dialog (a restore). */
export async function checkModelsAgain() {
  await loadInstalledModels();
  await checkRequiredModels();
}

/** Pulls the named models one after the other; answers whether all succeeded. */
export async function pullModels(names) {
  ui.pullMsg = null;
  for (const model of names) {
    ui.pullingModel = model;
    ui.pullProgress = null;
    try {
      await invoke('pull_ollama_model', { ollamaUrl: ui.settings.ollama_url, model });
    } catch (e) {
      ui.pullingModel = null;
      ui.pullProgress = null;
      ui.pullMsg = e === 'Cancelled'
        ? { kind: 'info', text: `Pull of ${model} cancelled.` }
        : { kind: 'err', text: `Failed to pull ${model}: ${e}` };
      return false;
    }
  }
  ui.pullingModel = null;
  ui.pullProgress = null;
  await loadInstalledModels();
  await checkRequiredModels();
  return true;
}

export async function cancelPull() {
  try {
    await invoke('cancel_pull_model');
  } catch (e) {
    console.error('Failed to cancel pull:', e);
  }
}

/** The pull's percentage, else its status text, else nothing. */
export function pullProgressText(progress) {
  if (!progress) return '';
  if (progress.total > 0) return `${Math.round((progress.completed / progress.total) * 100)}%`;
  return progress.status ?? '';
}
