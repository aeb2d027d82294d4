// The page's start-up sequence and its event bindings.
import { invoke, listen, appVersion } from './bridge.js';
import { ui } from './state.svelte.js';
import {
  loadSettings, loadLibrary, loadCampaigns, loadSavedNotes, loadInstalledModels, loadJobs, noteProgress,
} from './loaders.js';
import { checkMissingPaths } from './library.js';
import { checkRequiredModels } from './models.js';

async function onJobFinished(id) {
  if (ui.cancellingJobs.has(id)) {
    const s = new Set(ui.cancellingJobs);
    s.delete(id);
    ui.cancellingJobs = s;
  }
  await loadJobs();
  const job = ui.jobs.find((j) => j.id === id);
  if (!job) return;
  if (job.status === 'done' && job.result) {
    await loadLibrary();
    if (!ui.selectedBookIds.has(job.result.id)) {
      ui.selectedBookIds = new Set([...ui.selectedBookIds, job.result.id]);
    }
    await checkMissingPaths();
  } else if (job.status === 'failed' && job.error_kind === 'scanned') {
    ui.scannedPdfName = job.book_name;
    ui.scannedPdfPath = job.pdf_path;
    ui.scannedBook = ui.books.find((b) => b.pdf_path === job.pdf_path) ?? null;
    invoke('job_dismiss', { jobId: id }).catch(() => {});
  }
}

/** The nine subscriptions, in this order. */
export const EVENT_HANDLERS = [
  ['generation_token', (piece) => { if (!ui.stopped) ui.liveText += piece; }],
  ['retrieval_sources', (sources) => { ui.liveSources = sources; }],
  ['update_available', (version) => { ui.updateVersion = version; }],
  ['model_pull_progress', (p) => {
    if (p?.model === ui.pullingModel) ui.pullProgress = { completed: p.completed, total: p.total, status: p.status };
  }],
  ['job_created', () => loadJobs()],
  ['job_updated', () => loadJobs()],
  ['job_dismissed', () => loadJobs()],
  ['job_progress', (p) => {
    const job = ui.jobs.find((j) => j.id === p?.job_id);
    if (!job) return;
    const progress = { stage: p.stage, done: p.done, total: p.total, message: p.message };
    job.progress = progress;
    noteProgress(job.id, { ...progress });
  }],
  ['job_finished', (id) => onJobFinished(id)],
];

/** Runs the start-up steps in order; answers the functions that end the subscriptions. */
export async function startUp() {
  await loadSettings();
  await loadLibrary();
  await loadCampaigns();
  await checkMissingPaths();
  await loadSavedNotes();
  await loadInstalledModels();
  await loadJobs();
  await checkRequiredModels();
  try {
    ui.appVersion = await appVersion();
  } catch {
    // stays empty
  }
  try {
    ui.ocrAvailable = (await invoke('is_ocr_available')) === true;
  } catch {
    ui.ocrAvailable = false;
  }
  try {
    ui.devBuild = (await invoke('is_dev_build')) === true;
  } catch {
    ui.devBuild = false;
  }
  const ends = [];
  for (const [event, handler] of EVENT_HANDLERS) {
    try {
      ends.push(await listen(event, ({ payload }) => handler(payload)));
    } catch (e) {
      console.error(`Cannot listen to ${event}:`, e);
    }
  }
  return ends;
}
