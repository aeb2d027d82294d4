// Campaign operations shared by several parts of the page.
import { invoke } from './bridge.js';
import { ui } from './state.svelte.js';

/** Writes the whole campaign list. */
export async function saveCampaigns() {
  try {
    await invoke('campaigns_save', { campaigns: ui.campaigns });
  } catch (e) {
    console.error('Failed to save campaigns:', e);
  }
}
