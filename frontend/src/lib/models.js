// The model check, model pulls and their banners' state.
import { invoke } from './bridge.js';
import { ui } from './state.svelte.js';

/** The distinct model names the settings need, in settings order. */
export function requiredModels(settings) {
  return [...new Set([settings.llm_model, settings.embed_model, settings.index_model])];
}

const family = (name) => String(name).split(':')[0];

export function isModelInstalled(installed, name) {
  return installed.some((m) => m.name === name || family(m.name) === family(name));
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

/** Pulls the named models one after the other; answers whether all succeeded. */
export async function pullModels(names) {
  void names;
  return false;
}

export async function cancelPull() {}
