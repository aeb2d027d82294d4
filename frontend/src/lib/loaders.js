// Loaders run at start-up and again by later actions. A failure leaves the
// state as it was and writes one console line.
import { invoke } from './bridge.js';
import { ui } from './state.svelte.js';

/** A settings record as the page keeps it: no null folder, no null map. */
export function normaliseSettings(s) {
  return {
    ...s,
    scratchpad_dir: s?.scratchpad_dir ?? '',
    template_directives: s?.template_directives ?? {},
  };
}

export async function loadSettings() {
  let loaded;
  try {
    loaded = normaliseSettings(await invoke('settings_load'));
  } catch (e) {
    console.error('Failed to load settings:', e);
    return;
  }
  ui.settings = loaded;
  ui.settingsDraft = structuredClone(loaded);
  try {
    ui.scratchpadDirHint = await invoke('scratchpad_get_dir', { settings: loaded });
  } catch (e) {
    console.error('Failed to get the notes folder:', e);
  }
}

export async function loadLibrary() {
  try {
    const books = await invoke('library_load');
    // An empty answer after a restore must not leave the old books on screen,
    // or a later save would write them back.
    ui.books = books;
    ui.selectedBookIds = new Set(books.map((b) => b.id));
  } catch (e) {
    console.error('Failed to load library:', e);
  }
}

export async function loadCampaigns() {
  try {
    const campaigns = await invoke('campaigns_load');
    ui.campaigns = campaigns;
    if (campaigns.length > 0 && !campaigns.some((c) => c.id === ui.selectedCampaignId)) {
      ui.selectedCampaignId = campaigns[0].id;
    }
  } catch (e) {
    console.error('Failed to load campaigns:', e);
  }
}

export async function loadSavedNotes() {
  try {
    ui.savedNotes = await invoke('scratchpad_list', { settings: ui.settings });
  } catch (e) {
    console.error('Failed to load scratchpad:', e);
  }
}

export async function loadInstalledModels() {
  ui.modelsLoading = true;
  ui.modelsError = null;
  try {
    ui.availableModels = await invoke('list_ollama_models', { ollamaUrl: ui.settings.ollama_url });
  } catch {
    ui.modelsError = 'Could not reach Ollama';
  } finally {
    ui.modelsLoading = false;
  }
}

// The last progress the page saw for each job. A reloaded running job that
// still carries its initial queued progress keeps it, so a row never falls
// back to 0 % between a progress event and the job's first recorded stage.
const lastProgress = new Map();

export function noteProgress(id, progress) {
  lastProgress.set(id, progress);
}

export async function loadJobs() {
  let jobs;
  try {
    jobs = await invoke('job_list');
  } catch (e) {
    console.error('Failed to load jobs:', e);
    return;
  }
  for (const job of jobs) {
    const seen = lastProgress.get(job.id);
    if (job.status === 'running' && job.progress?.stage === 'queued' && seen) job.progress = seen;
    else if (job.progress) lastProgress.set(job.id, job.progress);
  }
  ui.jobs = jobs;
}
