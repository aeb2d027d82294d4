import { describe, test, expect, beforeEach } from 'vitest';
import { ui, resetState } from '$lib/state.svelte.js';
import { askQuestion, reopenEntry, joinSources } from '$lib/asking.svelte.js';

let sent;
beforeEach(() => {
  resetState();
  sent = [];
  window.__TOMEVA__ = {
    invoke: async (cmd, args) => {
      sent.push({ cmd, args });
      return { output: '| Page | Book |', sources: [{ source: 'Core', page: 4 }] };
    },
  };
  ui.books = [{ id: 'b1', name: "Player's Handbook", path: '/idx/b1.db' }];
  ui.selectedBookIds = new Set(['b1']);
  ui.campaigns = [{ id: 'c1', name: 'A', files: [{ id: 'f1', name: 'notes.md', enabled: true }] }];
  ui.selectedCampaignId = 'c1';
});

describe('rules mode', () => {
  test('sends a page-index request whatever the options say, and the entry has no campaign pieces', async () => {
    ui.currentTemplate = 'rules';
    ui.topK = 4;
    ui.useHyde = true;
    ui.queryText = 'grapple';
    await askQuestion();
    const asked = sent.filter((c) => c.cmd === 'query_books');
    expect(asked).toHaveLength(1);
    const { req } = asked[0].args;
    expect(req).toMatchObject({
      query: 'grapple', top_k: 15, use_hyde: false, directive: null, rules_mode: true,
      template: 'rules', campaign_files: [],
    });
    expect(ui.history).toHaveLength(1);
    expect(ui.history[0]).toMatchObject({ template: 'rules', campaignPieces: [], output: '| Page | Book |' });
    // The window keeps the new entry for a page loaded again.
    expect(sent.filter((c) => c.cmd === 'plugin:page|keep').map((c) => c.args.entry.id)).toEqual([ui.history[0].id]);
    expect(ui.generating).toBe(false);
  });

  test('reopening an entry keeps the current Deep Thinking and Search Depth', async () => {
    ui.currentTemplate = 'rules';
    ui.queryText = 'grapple';
    await askQuestion();
    ui.currentTemplate = 'npc';
    ui.queryText = '';
    ui.topK = 9;
    ui.useHyde = true;
    reopenEntry(ui.history[0].id);
    expect([ui.currentTemplate, ui.queryText, ui.topK, ui.useHyde]).toEqual(['rules', 'grapple', 9, true]);
    expect(ui.templateStates.rules).toMatchObject({ queryText: 'grapple', topK: 9, useHyde: true });
  });
});

test('joinSources names each book once, in order of first appearance', () => {
  expect(joinSources([{ source: 'A', page: 3 }, { source: 'B', page: 1 }, { source: 'A', page: 9 }])).toBe('A · B');
  expect(joinSources([])).toBe('');
});
