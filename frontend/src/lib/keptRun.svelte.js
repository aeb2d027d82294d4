// What the window keeps of this run, so that a page loaded again after its
// web process ended comes back as it was: the Scratchpad history, the
// template, the question, the answer on show and whether an answer streamed.
// The window holds it in memory only, for this run.
import { untrack } from 'svelte';
import { invoke } from './bridge.js';
import { ui } from './state.svelte.js';

const keep = (items) => invoke('plugin:page|keep', items).catch((e) => console.error('Cannot keep the page state:', e));

/** A new history entry, kept with the others. */
export const keepEntry = (entry) => keep({ entry });

// Sends the items that `read` gives whenever they change after the first run.
function follow(read) {
  let first = true;
  $effect(() => {
    const items = read();
    if (first) {
      first = false;
      return;
    }
    untrack(() => keep(items));
  });
}

/** Keeps the template, the question and the answer on show as they change; answers the function that stops. */
export function keepRun() {
  return $effect.root(() => {
    follow(() => ({ template: ui.currentTemplate, query: ui.queryText }));
    follow(() => ({ shown: ui.currentOutput, selected: ui.selectedHistory, answering: ui.generating }));
  });
}

/**
 * Takes back what the window kept. Answers { recalled, answerLost }: whether
 * the kept state came back, and whether an answer was streaming when the page
 * stopped.
 */
export async function recallRun() {
  let kept;
  try {
    kept = await invoke('plugin:page|recall');
  } catch (e) {
    console.error('Cannot recall the page state:', e);
    return { recalled: false, answerLost: false };
  }
  ui.history = Array.isArray(kept?.history) ? kept.history : [];
  if (typeof kept?.template === 'string') ui.currentTemplate = kept.template;
  if (typeof kept?.query === 'string') ui.queryText = kept.query;
  ui.currentOutput = kept?.shown ?? null;
  ui.selectedHistory = kept?.selected ?? null;
  return { recalled: true, answerLost: kept?.answering === true };
}

/** The notice of a page loaded again: it names only what was lost. */
export function reloadNotice({ recalled, answerLost }) {
  const lost = [];
  if (!recalled) lost.push("this run's Scratchpad history, template and question");
  if (answerLost) lost.push('the answer in progress');
  if (lost.length === 0) return 'The page stopped and was reloaded.';
  return `The page stopped and was reloaded; ${lost.join(' and ')} ${lost.length > 1 || !recalled ? 'were' : 'was'} lost.`;
}
