// Asking a question, the streamed answer, the history and the per-template state.
import { invoke } from './bridge.js';
import { ui, computed, nextGeneration, currentGeneration } from './state.svelte.js';
import { composeDirective } from './templates.js';
import { keepEntry } from './keptRun.svelte.js';

export function uuid() {
  if (globalThis.crypto?.randomUUID) return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/** Distinct book names of a source list, in order of first appearance. */
export function joinSources(sources) {
  return [...new Set((sources ?? []).map((s) => s.source))].join(' · ');
}

/** The Ask shortcut label, chosen once from the platform. */
export function shortcutLabel(nav = globalThis.navigator) {
  const p = nav?.platform || nav?.userAgent || '';
  return /Mac|iPhone|iPad|iPod/.test(p) ? '⌘↵' : 'Ctrl↵';
}

export const canAsk = () =>
  ui.queryText.trim() !== '' && computed.selectedBooks.length > 0 && !ui.generating && !asking.pending;

// The query_books call that is still running, stopped or not. Ask waits for it
// to settle so two answers never stream into one view.
export const asking = $state({ pending: false });
// What the newest Ask sent: the question, its template and campaign files.
let lastAsked = null;

export function buildRequest() {
  const rules = ui.currentTemplate === 'rules';
  const books = computed.selectedBooks;
  const campaignFiles = rules ? [] : computed.enabledCampaignFiles.map((f) => ({ id: f.id, name: f.name }));
  return {
    db_paths: books.map((b) => b.path),
    db_names: books.map((b) => b.name),
    query: ui.queryText,
    top_k: rules ? 15 : ui.topK,
    use_hyde: rules ? false : ui.useHyde,
    llm_model: computed.llmModel,
    embed_model: computed.embedModel,
    ollama_url: computed.ollamaUrl,
    personality: 'lorekeeper',
    directive: rules
      ? null
      : composeDirective(ui.currentTemplate, ui.queryText, books.map((b) => b.name), ui.settings.template_directives),
    rules_mode: rules,
    template: ui.currentTemplate,
    campaign_files: campaignFiles,
  };
}

function pushEntry(entry) {
  ui.currentOutput = entry;
  ui.history = [entry, ...ui.history];
  keepEntry(entry);
}

export async function askQuestion() {
  if (!canAsk()) return;
  const number = nextGeneration();
  ui.generating = true;
  ui.stopped = false;
  ui.liveText = '';
  ui.liveSources = [];
  ui.errorText = null;
  const req = buildRequest();
  // The entry keeps what was asked, whatever the box shows when the answer comes.
  const asked = (lastAsked = { query: ui.queryText, template: ui.currentTemplate, campaignPieces: req.campaign_files.map((f) => f.name) });
  asking.pending = true;
  try {
    const answer = await invoke('query_books', { req });
    if (currentGeneration() !== number) return;
    pushEntry({ id: uuid(), ...asked, sources: answer?.sources ?? [], output: answer?.output ?? '' });
    saveTemplateState();
  } catch (e) {
    if (currentGeneration() === number) ui.errorText = e;
  } finally {
    asking.pending = false;
    if (currentGeneration() === number) {
      ui.generating = false;
      ui.stopped = false;
      ui.liveText = '';
      ui.liveSources = [];
    }
  }
}

export function stopGeneration() {
  if (!ui.generating) return;
  const partial = ui.liveText;
  invoke('cancel_generation').catch(() => {});
  nextGeneration();
  ui.generating = false;
  ui.stopped = true;
  ui.liveText = '';
  ui.liveSources = [];
  if (partial.trim() !== '') {
    pushEntry({
      id: uuid(),
      ...lastAsked,
      sources: [],
      output: `${partial}\n\n*(generation stopped)*`,
    });
  }
}

export function reopenEntry(id) {
  const entry = ui.history.find((e) => e.id === id);
  if (!entry) return;
  ui.currentOutput = entry;
  ui.selectedHistory = entry.id;
  ui.queryText = entry.query;
  ui.currentTemplate = entry.template;
  saveTemplateState();
}

export function clearOutput() {
  ui.currentOutput = null;
  ui.liveText = '';
  ui.queryText = '';
  ui.selectedHistory = null;
  ui.errorText = null;
  saveTemplateState();
}

export async function copyOutput() {
  if (!ui.currentOutput) return;
  try {
    await navigator.clipboard.writeText(ui.currentOutput.output);
  } catch {
    // not reported
  }
}

export function saveTemplateState() {
  ui.templateStates = {
    ...ui.templateStates,
    [ui.currentTemplate]: {
      queryText: ui.queryText,
      currentOutput: ui.currentOutput,
      useHyde: ui.useHyde,
      topK: ui.topK,
      selectedHistory: ui.selectedHistory,
    },
  };
}

export function restoreTemplateState(id) {
  const s = ui.templateStates[id];
  ui.queryText = s ? s.queryText : '';
  ui.currentOutput = s ? s.currentOutput : null;
  ui.useHyde = s ? s.useHyde : false;
  ui.topK = s ? s.topK : 15;
  ui.selectedHistory = s ? s.selectedHistory : null;
}

export function switchTemplate(id) {
  if (id === ui.currentTemplate) return;
  saveTemplateState();
  ui.currentTemplate = id;
  restoreTemplateState(id);
}

/** Picks a chat model in the question area: in memory only until the next save. */
export function chooseChatModel(name) {
  ui.settings = { ...ui.settings, llm_model: name };
  saveTemplateState();
}
