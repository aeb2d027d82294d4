import { describe, test, expect } from 'vitest';
import { jobStatusLabel, jobPercent, addBookLabel, stageLabel } from '$lib/jobs.js';
import { isModelInstalled, requiredModels, pullProgressText } from '$lib/models.js';

const running = (stage, done, total) => ({ id: 'j', status: 'running', progress: { stage, done, total, message: '' } });

describe('job texts', () => {
  test.each([
    [running('embed', 40, 120), 'Indexing 40/120'],
    [running('embed', 0, 0), 'Indexing'],
    [running('index_extract', 1, 1), 'Scanning Index'],
    [running('index_extract', 2, 5), 'Scanning Index 2/5'],
    [running('ocr', 3, 9), 'OCR'],
    [running('mystery', 1, 2), 'mystery'],
    [{ id: 'j', status: 'queued' }, 'Queued'],
    [{ id: 'j', status: 'done' }, 'Done'],
    [{ id: 'j', status: 'failed' }, 'Failed'],
    [{ id: 'j', status: 'cancelled' }, 'Cancelled'],
  ])('%j reads %s', (job, label) => expect(jobStatusLabel(job, new Set())).toBe(label));

  test('a cancelling job says so whatever its status', () => {
    expect(jobStatusLabel(running('embed', 1, 2), new Set(['j']))).toBe('Cancelling…');
  });

  test.each([
    [{ done: 40, total: 120 }, 33],
    [{ done: 1, total: 8 }, 13],
    [{ done: 1, total: 200 }, 1],
    [{ done: 5, total: 0 }, 0],
    [{ done: 3, total: 3 }, 100],
  ])('%j is %d %', (p, pct) => expect(jobPercent(p)).toBe(pct));

  test('add-book labels and stage names', () => {
    expect(addBookLabel(0, 0)).toBe('Add Book');
    expect(addBookLabel(0, 2)).toBe('Add Book (2 recent)');
    expect(addBookLabel(1, 3)).toBe('1 job running…');
    expect(addBookLabel(2, 3)).toBe('2 jobs running…');
    expect(stageLabel('chunk')).toBe('Reading');
  });
});

describe('model check', () => {
  const installed = [{ name: 'qwen3:8b' }, { name: 'nomic-embed-text:latest' }, { name: 'mistral' }];
  test.each([
    ['qwen3:latest', false],
    ['qwen3:8b', true],
    ['nomic-embed-text', true],
    ['mistral:latest', true],
    ['qwen2.5:3b', false],
  ])('%s installed: %s', (name, yes) => expect(isModelInstalled(installed, name)).toBe(yes));

  test('required models are distinct, in settings order', () => {
    expect(requiredModels({ llm_model: 'a', embed_model: 'b', index_model: 'a' })).toEqual(['a', 'b']);
  });

  test('pull progress shows a percentage only with a positive total', () => {
    expect(pullProgressText({ completed: 25, total: 100, status: 's' })).toBe('25%');
    expect(pullProgressText({ completed: 0, total: 0, status: 'pulling manifest' })).toBe('pulling manifest');
    expect(pullProgressText(null)).toBe('');
  });
});
