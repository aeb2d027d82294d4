// Adding books, the jobs panel's texts and its actions.
import { invoke, openDialog } from './bridge.js';
import { ui } from './state.svelte.js';
import { effectiveModels, fileName } from './library.js';

const STAGE_LABELS = {
  extract: 'Reading',
  chunk: 'Reading',
  embed: 'Indexing',
  fts: 'Indexing',
  ocr: 'OCR',
  index_extract: 'Scanning Index',
  start: 'Starting',
  queued: 'Queued',
};

export const stageLabel = (stage) => STAGE_LABELS[stage] ?? stage;

export function jobStatusLabel(job, cancelling = ui.cancellingJobs) {
  if (cancelling.has(job.id)) return 'Cancelling…';
  switch (job.status) {
    case 'queued':
      return 'Queued';
    case 'running': {
      const p = job.progress ?? {};
      const counted = (p.stage === 'index_extract' && p.total > 1) || (p.stage === 'embed' && p.total > 0);
      return counted ? `${stageLabel(p.stage)} ${p.done}/${p.total}` : stageLabel(p.stage);
    }
    case 'done':
      return 'Done';
    case 'failed':
      return 'Failed';
    case 'cancelled':
      return 'Cancelled';
    default:
      return job.status;
  }
}

/** Per cent done, halves rounded up. */
export function jobPercent(progress) {
  if (!progress || !progress.total) return 0;
  return Math.floor((progress.done / progress.total) * 100 + 0.5);
}

export function addBookLabel(activeCount, jobCount) {
  if (activeCount > 0) return `${activeCount} job${activeCount > 1 ? 's' : ''} running…`;
  if (jobCount > 0) return `Add Book (${jobCount} recent)`;
  return 'Add Book';
}

/** Starts one index job per chosen PDF, one after the other. */
export async function addBooks() {
  let chosen;
  try {
    chosen = await openDialog({ multiple: true, filters: [{ name: 'PDF', extensions: ['pdf'] }] });
  } catch (e) {
    ui.errorText = `Could not queue: ${e}`;
    return;
  }
  if (chosen == null) return;
  const paths = Array.isArray(chosen) ? chosen : [chosen];
  if (paths.length === 0) return;
  let duplicate = null;
  const passedOver = [];
  const errors = [];
  for (const path of paths) {
    try {
      const answer = await invoke('index_book', { pdfPath: path, ...effectiveModels() });
      if (answer?.kind === 'duplicate') {
        if (!duplicate) duplicate = { pdfPath: path, existingBookId: answer.existing_id, existingName: answer.existing_name };
        else passedOver.push(fileName(path));
      }
    } catch (e) {
      errors.push(`${fileName(path)}: ${e}`);
    }
  }
  const messages = [];
  if (errors.length > 0) messages.push(`Could not queue: ${errors.join('; ')}`);
  if (passedOver.length > 0) messages.push(`Already in your library: ${passedOver.join('; ')}`);
  if (messages.length > 0) ui.errorText = messages.join(' — ');
  if (duplicate) ui.pendingDuplicate = duplicate;
  else ui.jobsOpen = true;
}

export async function forceReindexDuplicate() {
  const dup = ui.pendingDuplicate;
  ui.pendingDuplicate = null;
  if (!dup) return;
  try {
    await invoke('index_book_force', { pdfPath: dup.pdfPath, ...effectiveModels(), existingBookId: dup.existingBookId });
    ui.jobsOpen = true;
  } catch (e) {
    ui.errorText = `Failed to re-index: ${e}`;
  }
}

export async function cancelJob(id) {
  ui.cancellingJobs = new Set([...ui.cancellingJobs, id]);
  try {
    await invoke('job_cancel', { jobId: id });
  } catch (e) {
    const s = new Set(ui.cancellingJobs);
    s.delete(id);
    ui.cancellingJobs = s;
    ui.errorText = `Failed to cancel: ${e}`;
  }
}

export async function dismissJob(id) {
  try {
    await invoke('job_dismiss', { jobId: id });
  } catch (e) {
    ui.errorText = `Failed to dismiss: ${e}`;
  }
}

export async function indexWithOcr() {
  const path = ui.scannedPdfPath;
  if (!path) return;
  const book = ui.scannedBook;
  ui.scannedPdfName = null;
  ui.scannedPdfPath = null;
  ui.scannedBook = null;
  try {
    if (book) await invoke('reindex_book_ocr', { entry: book, ...effectiveModels() });
    else await invoke('index_book_ocr', { pdfPath: path, ...effectiveModels() });
    ui.jobsOpen = true;
  } catch (e) {
    ui.errorText = `Failed to start OCR: ${e}`;
  }
}

export function closeScanned() {
  ui.scannedPdfName = null;
  ui.scannedPdfPath = null;
  ui.scannedBook = null;
}
