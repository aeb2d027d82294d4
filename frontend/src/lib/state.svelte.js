// All state of the page, shared by every component and module.
//
// Conventions:
// - `ui` is the one reactive record. Read and write its fields directly
//   (`ui.jobsOpen = true`); never replace `ui` itself.
// - Lists may be changed in place (they are deep proxies); sets are plain
//   `Set`s and must be replaced by a new value to be seen
//   (`ui.missingPaths = new Set(paths)`), never mutated.
// - Values computed from state live in `computed` (read-only getters).
// - `generationCounter` lives outside `ui`: it is not shown and must not
//   re-render anything. Use `nextGeneration()` / `currentGeneration()`.
// - Back-end calls go through `./bridge.js`; loaders that several parts
//   run again (settings, library, campaigns, notes, models, jobs) live in
//   `./loaders.js`. A failed background load writes one console line; a
//   failed user action sets `ui.errorText`.
// - Components of the sidebar, dialogs and banners take no state of their
//   own beyond their open tab or text field; they import `ui` and `computed`.

import { DEFAULT_OLLAMA_URL } from './product.js';
import { TEMPLATES } from './templates.js';

export function defaultSettings() {
  return {
    ollama_url: DEFAULT_OLLAMA_URL,
    llm_model: 'qwen3:latest',
    index_model: 'qwen2.5:3b',
    embed_model: 'nomic-embed-text',
    scratchpad_dir: '',
    template_directives: {},
  };
}

export function initialState() {
  const settings = defaultSettings();
  return {
    // asking and output
    currentTemplate: 'freeform',
    queryText: '',
    useHyde: false,
    topK: 15,
    currentOutput: null,
    selectedHistory: null,
    templateStates: {},
    history: [],
    generating: false,
    stopped: false,
    liveText: '',
    liveSources: [],
    errorText: null,
    instructionsOpen: false,
    instructionsFull: '',
    instructionsLight: '',

    // library and campaigns
    books: [],
    selectedBookIds: new Set(),
    sortAscending: true,
    libraryFilter: '',
    missingPaths: new Set(),
    renameBookId: null,
    renameText: '',
    bookToRemove: null,
    bookToReindex: null,
    campaigns: [],
    selectedCampaignId: null,
    creatingCampaign: false,
    newCampaignName: '',
    renamingCampaignId: null,
    campaignRenameText: '',
    refreshingFiles: new Set(),
    justRefreshedFiles: new Set(),

    // jobs
    jobs: [],
    jobsOpen: false,
    cancellingJobs: new Set(),
    pendingDuplicate: null,
    scannedPdfName: null,
    scannedPdfPath: null,
    scannedBook: null,

    // models, banners and settings
    settings,
    settingsDraft: structuredClone(settings),
    settingsOpen: false,
    settingsUnsaved: false, // the last settings_save failed
    availableModels: [],
    modelsLoading: false,
    modelsError: null,
    serverWarning: null,
    missingModels: [],
    missingModelsDismissed: false,
    pullingModel: null,
    pullProgress: null,
    pullMsg: null,
    updateVersion: null,
    savedNotes: [],
    saveLabel: 'Save',
    scratchpadDirHint: '',
    backupBusy: false,
    backupMsg: null,
    ocrAvailable: false,
    ocrResetBusy: false,
    ocrResetMsg: null,
    appVersion: '',
    devBuild: false,

    // sidebar sections
    libraryCollapsed: false,
    campaignsCollapsed: false,
    notesCollapsed: false,
    historyCollapsed: false,
  };
}

export const ui = $state(initialState());

let generationCounter = 0;
export const nextGeneration = () => ++generationCounter;
export const currentGeneration = () => generationCounter;

/** Puts every item back to its default (tests and a fresh mount). */
export function resetState() {
  Object.assign(ui, initialState());
  generationCounter = 0;
}

// Embedding models are recognised by name and left out of the chat picker.
const EMBED_MARKS = ['embed', 'all-minilm', 'snowflake-arctic', 'bge-m3', 'bge-large', 'e5-'];
export function isEmbeddingModel(name) {
  const n = String(name ?? '').toLowerCase();
  return EMBED_MARKS.some((m) => n.includes(m));
}

const collator = new Intl.Collator();

class Computed {
  // The settings' server address and models in force.
  ollamaUrl = $derived(ui.settings.ollama_url);
  llmModel = $derived(ui.settings.llm_model);
  embedModel = $derived(ui.settings.embed_model);
  indexModel = $derived(ui.settings.index_model);

  selectedBooks = $derived(ui.books.filter((b) => ui.selectedBookIds.has(b.id)));
  sortedBooks = $derived.by(() => {
    const dir = ui.sortAscending ? 1 : -1;
    return [...ui.books].sort((a, b) => dir * collator.compare(a.name, b.name));
  });
  visibleBooks = $derived.by(() => {
    if (ui.libraryFilter.trim() === '') return this.sortedBooks;
    const f = ui.libraryFilter.toLowerCase();
    return this.sortedBooks.filter((b) => b.name.toLowerCase().includes(f));
  });
  selectedCampaign = $derived(ui.campaigns.find((c) => c.id === ui.selectedCampaignId) ?? null);
  enabledCampaignFiles = $derived((this.selectedCampaign?.files ?? []).filter((f) => f.enabled));
  activeJobs = $derived(ui.jobs.filter((j) => j.status === 'queued' || j.status === 'running'));
  currentTemplateRecord = $derived(TEMPLATES.find((t) => t.id === ui.currentTemplate) ?? null);
  isCustom = $derived(Object.hasOwn(ui.settings.template_directives ?? {}, ui.currentTemplate));
  chatModels = $derived(ui.availableModels.filter((m) => !isEmbeddingModel(m.name)));
}

export const computed = new Computed();
