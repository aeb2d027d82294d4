// Campaign operations of the Campaigns section.
import { invoke, openDialog, confirm, openPath } from './bridge.js';
import { ui, computed } from './state.svelte.js';
import { checkMissingPaths, fileName } from './library.js';

export const LONG_SOURCE_WORDS = 2500;
const CAMPAIGN_FILTER = [{ name: 'Campaign files', extensions: ['pdf', 'txt', 'md'] }];
const REFRESH_MARK_MS = 2200;

/** Writes the whole campaign list. */
export async function saveCampaigns() {
  try {
    await invoke('campaigns_save', { campaigns: ui.campaigns });
  } catch (e) {
    ui.errorText = `Failed to save campaigns: ${e}`;
  }
}

const campaignById = (id) => ui.campaigns.find((c) => c.id === id);
const withoutId = (set, id) => {
  const s = new Set(set);
  s.delete(id);
  return s;
};
// A single answer counts as a list of one.
const asList = (chosen) => (chosen == null ? [] : Array.isArray(chosen) ? chosen : [chosen]);

export async function createCampaign() {
  const name = ui.newCampaignName.trim();
  if (name === '') return;
  const campaign = { id: crypto.randomUUID(), name, files: [] };
  ui.campaigns = [...ui.campaigns, campaign];
  ui.selectedCampaignId = campaign.id;
  ui.newCampaignName = '';
  ui.creatingCampaign = false;
  await saveCampaigns();
}

export function cancelCreate() {
  ui.creatingCampaign = false;
  ui.newCampaignName = '';
}

export function startRename() {
  const c = computed.selectedCampaign;
  if (!c) return;
  ui.renamingCampaignId = c.id;
  ui.campaignRenameText = c.name;
}

export async function commitRename() {
  const id = ui.renamingCampaignId;
  const name = ui.campaignRenameText.trim();
  ui.renamingCampaignId = null;
  ui.campaignRenameText = '';
  if (!id || name === '') return;
  const c = campaignById(id);
  if (!c) return;
  c.name = name;
  await saveCampaigns();
}

export function cancelRename() {
  ui.renamingCampaignId = null;
}

export async function deleteCampaign() {
  const c = computed.selectedCampaign;
  if (!c) return;
  let yes = false;
  try {
    yes = await confirm(`Delete campaign "${c.name}" and all its files?`);
  } catch {
    return;
  }
  if (yes !== true) return;
  for (const f of c.files) {
    try {
      await invoke('campaign_delete_file', { fileId: f.id });
    } catch {
      // a cached text that cannot be deleted is not reported
    }
  }
  ui.campaigns = ui.campaigns.filter((x) => x.id !== c.id);
  ui.selectedCampaignId = ui.campaigns[0]?.id ?? null;
  await saveCampaigns();
}

export async function toggleFile(file) {
  file.enabled = !file.enabled;
  await saveCampaigns();
}

export async function addFiles() {
  const c = computed.selectedCampaign;
  if (!c) return;
  let chosen;
  try {
    chosen = await openDialog({ multiple: true, filters: CAMPAIGN_FILTER });
  } catch (e) {
    ui.errorText = `Could not add: ${e}`;
    return;
  }
  const paths = asList(chosen);
  if (paths.length === 0) return;
  const campaignId = c.id;
  const errors = [];
  for (const path of paths) {
    try {
      const file = await invoke('campaign_import_file', { path, ollamaUrl: computed.ollamaUrl, model: computed.indexModel });
      campaignById(campaignId)?.files.push(file);
    } catch (e) {
      errors.push(`${fileName(path)}: ${e}`);
    }
  }
  if (errors.length > 0) ui.errorText = `Could not add: ${errors.join('; ')}`;
  await saveCampaigns();
  await checkMissingPaths();
}

export async function refreshFile(campaignId, file) {
  if (ui.refreshingFiles.has(file.id)) return;
  const wasEnabled = file.enabled;
  ui.refreshingFiles = new Set([...ui.refreshingFiles, file.id]);
  try {
    const fresh = await invoke('campaign_refresh_file', {
      fileId: file.id, sourcePath: file.source_path, ollamaUrl: computed.ollamaUrl, model: computed.indexModel,
    });
    fresh.enabled = wasEnabled;
    const c = campaignById(campaignId);
    if (c) {
      const i = c.files.findIndex((f) => f.id === file.id);
      if (i >= 0) c.files[i] = fresh;
    }
    await saveCampaigns();
    ui.justRefreshedFiles = new Set([...ui.justRefreshedFiles, file.id]);
    setTimeout(() => (ui.justRefreshedFiles = withoutId(ui.justRefreshedFiles, file.id)), REFRESH_MARK_MS);
  } catch (e) {
    ui.errorText = `Could not refresh "${file.name}": ${e}`;
  } finally {
    ui.refreshingFiles = withoutId(ui.refreshingFiles, file.id);
  }
}

export async function locateFile(file) {
  const c = computed.selectedCampaign;
  if (!c) return;
  const campaignId = c.id;
  let chosen;
  try {
    chosen = await openDialog({ multiple: false, filters: CAMPAIGN_FILTER });
  } catch (e) {
    ui.errorText = `Could not relink “${file.name}”: ${e}`;
    return;
  }
  if (chosen == null || Array.isArray(chosen)) return;
  let relinked;
  try {
    const hash = await invoke('hash_source_file', { path: chosen });
    if (file.content_hash && hash !== file.content_hash) {
      const yes = await confirm(
        `This file's contents don't match the originally imported “${file.name}”. Link it anyway?\n\n` +
          'The cached text is unchanged — use Refresh afterward to re-read the new file.',
      );
      if (yes !== true) return;
    }
    relinked = { ...JSON.parse(JSON.stringify(file)), source_path: chosen };
    const camp = campaignById(campaignId);
    if (camp) {
      const i = camp.files.findIndex((f) => f.id === file.id);
      if (i >= 0) camp.files[i] = relinked;
    }
    await saveCampaigns();
    await checkMissingPaths();
  } catch (e) {
    ui.errorText = `Could not relink “${file.name}”: ${e}`;
    return;
  }
  await refreshFile(campaignId, relinked);
}

export async function openFile(file) {
  if (ui.missingPaths.has(file.source_path)) {
    await locateFile(file);
    return;
  }
  try {
    const [exists] = await invoke('check_paths', { paths: [file.source_path] });
    if (exists !== true) {
      ui.missingPaths = new Set([...ui.missingPaths, file.source_path]);
      ui.errorText = `Couldn't open “${file.name}” — the source file has moved or been deleted. Use Locate to point Tomeva at it.`;
      return;
    }
    await openPath(file.source_path);
  } catch (e) {
    ui.errorText = `Couldn't open “${file.name}”: ${e}`;
  }
}

export async function removeFile(file) {
  const c = computed.selectedCampaign;
  if (!c) return;
  try {
    await invoke('campaign_delete_file', { fileId: file.id });
  } catch (e) {
    ui.errorText = `Failed to delete file: ${e}`;
  }
  c.files = c.files.filter((f) => f.id !== file.id);
  await saveCampaigns();
}
