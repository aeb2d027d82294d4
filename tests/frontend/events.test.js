import { describe, test, expect, beforeEach } from 'vitest';
import { ui, resetState } from '$lib/state.svelte.js';
import { EVENT_HANDLERS } from '$lib/startup.js';
import { loadLibrary, loadCampaigns, loadSettings } from '$lib/loaders.js';

const handler = (name) => EVENT_HANDLERS.find(([e]) => e === name)[1];
let table;
let sent;
beforeEach(() => {
  resetState();
  sent = [];
  table = {};
  window.__TOMEVA__ = {
    invoke: async (cmd, args) => {
      sent.push({ cmd, args });
      const a = table[cmd];
      if (a instanceof Error) throw a.message;
      return typeof a === 'function' ? a(args) : a;
    },
  };
});

const book = (id, pdf = `/pdf/${id}.pdf`) => ({ id, name: id, path: `/idx/${id}.db`, pdf_path: pdf, indexed: true });

describe('job events', () => {
  test('a finished job with a book reloads the library, selects every book and checks paths', async () => {
    ui.cancellingJobs = new Set(['j1']);
    table.job_list = [{ id: 'j1', status: 'done', result: book('b2') }];
    table.library_load = [book('b1'), book('b2')];
    table.check_paths = ({ paths }) => paths.map((p) => p !== '/pdf/b1.pdf');
    ui.selectedBookIds = new Set();
    await handler('job_finished')('j1');
    expect(ui.cancellingJobs.has('j1')).toBe(false);
    expect([...ui.selectedBookIds]).toEqual(['b1', 'b2']);
    expect([...ui.missingPaths]).toEqual(['/pdf/b1.pdf']);
  });

  test('a scanned failure opens the Scanned PDF dialog and dismisses the job', async () => {
    ui.books = [book('b1', '/pdf/scan.pdf')];
    table.job_list = [{ id: 'j2', status: 'failed', error_kind: 'scanned', book_name: 'Old Scan', pdf_path: '/pdf/scan.pdf' }];
    table.job_dismiss = new Error('gone');
    await handler('job_finished')('j2');
    expect([ui.scannedPdfName, ui.scannedPdfPath, ui.scannedBook?.id]).toEqual(['Old Scan', '/pdf/scan.pdf', 'b1']);
    expect(sent.at(-1)).toEqual({ cmd: 'job_dismiss', args: { jobId: 'j2' } });
  });

  test('a job no longer listed only leaves the cancelling set and reloads the jobs', async () => {
    ui.cancellingJobs = new Set(['j3', 'j4']);
    table.job_list = [];
    await handler('job_finished')('j3');
    expect([...ui.cancellingJobs]).toEqual(['j4']);
    expect(sent.map((s) => s.cmd)).toEqual(['job_list']);
  });

  test('progress patches a listed job in place; others are ignored', () => {
    ui.jobs = [{ id: 'j1', status: 'running', progress: null }];
    handler('job_progress')({ job_id: 'zz', stage: 'embed', done: 1, total: 2, message: '' });
    handler('job_progress')({ job_id: 'j1', stage: 'embed', done: 3, total: 9, message: 'batch' });
    expect(ui.jobs[0].progress).toEqual({ stage: 'embed', done: 3, total: 9, message: 'batch' });
  });
});

describe('stream and pull events', () => {
  test('pieces are appended until Stop, then dropped', () => {
    handler('generation_token')('a');
    handler('generation_token')('b');
    ui.stopped = true;
    handler('generation_token')('c');
    expect(ui.liveText).toBe('ab');
  });

  test('pull progress counts only for the model being pulled', () => {
    ui.pullingModel = 'qwen3:latest';
    handler('model_pull_progress')({ model: 'other', completed: 1, total: 2, status: 'x' });
    expect(ui.pullProgress).toBeNull();
    handler('model_pull_progress')({ model: 'qwen3:latest', completed: 5, total: 10, status: 'pulling' });
    expect(ui.pullProgress).toEqual({ completed: 5, total: 10, status: 'pulling' });
  });
});

describe('loaders', () => {
  test('an empty library after a reload replaces the shown books and clears the selection', async () => {
    table.library_load = [book('b1')];
    await loadLibrary();
    ui.selectedBookIds = new Set();
    table.library_load = [book('b1'), book('b2')];
    await loadLibrary();
    expect([...ui.selectedBookIds]).toEqual(['b1', 'b2']);
    table.library_load = [];
    await loadLibrary();
    expect([ui.books.length, ui.selectedBookIds.size]).toEqual([0, 0]);
  });

  test('campaigns: the first is selected only when the selection names none of them', async () => {
    ui.selectedCampaignId = 'c9';
    table.campaigns_load = [];
    await loadCampaigns();
    expect(ui.selectedCampaignId).toBe('c9');
    table.campaigns_load = [{ id: 'c1', files: [] }, { id: 'c2', files: [] }];
    await loadCampaigns();
    expect(ui.selectedCampaignId).toBe('c1');
    ui.selectedCampaignId = 'c2';
    await loadCampaigns();
    expect(ui.selectedCampaignId).toBe('c2');
  });

  test('settings keep in force when the notes folder cannot be found', async () => {
    table.settings_load = { ollama_url: 'http://10.0.0.2:11434', llm_model: 'm', index_model: 'i', embed_model: 'e', scratchpad_dir: null };
    table.scratchpad_get_dir = new Error('Cannot create app data dir: denied');
    await loadSettings();
    expect(ui.settings).toMatchObject({ ollama_url: 'http://10.0.0.2:11434', scratchpad_dir: '', template_directives: {} });
    expect(ui.settingsDraft).toEqual(ui.settings);
    expect(ui.scratchpadDirHint).toBe('');
  });
});
