// The page's only way to the back end: the bridge object that the window
// shell injects before any page script runs.

function bridge() {
  const b = globalThis.window?.__TOMEVA__;
  if (!b || typeof b.invoke !== 'function') throw 'The window bridge is not available';
  return b;
}

/** Invokes a command; resolves with its JSON answer, rejects with a plain string. */
export async function invoke(cmd, args = {}) {
  try {
    // Plain JSON only: reactive proxies do not cross the bridge.
    return await bridge().invoke(cmd, JSON.parse(JSON.stringify(args ?? {})));
  } catch (e) {
    throw typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
  }
}

/**
 * Subscribes to a back-end event. The handler travels with the listen call;
 * the shell keeps it under the listener id and calls it with {event, payload}
 * for every emission of that event. Resolves with a function that ends the
 * subscription.
 */
export async function listen(event, handler) {
  let eventId;
  try {
    eventId = await bridge().invoke('plugin:event|listen', { event, handler });
  } catch (e) {
    throw typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
  }
  return async () => {
    try {
      await invoke('plugin:event|unlisten', { event, eventId });
    } catch {
      // the window is closing; nothing left to end
    }
  };
}

/** The application version reported by the shell. */
export const appVersion = () => invoke('plugin:app|version', {});

export const openDialog = (options) => invoke('plugin:dialog|open', { options });
export const saveDialog = (options) => invoke('plugin:dialog|save', { options });
export const message = (message, title, kind) =>
  invoke('plugin:dialog|message', { message, ...(title ? { title } : {}), ...(kind ? { kind } : {}) });
export const confirm = (message, title) =>
  invoke('plugin:dialog|confirm', { message, ...(title ? { title } : {}) });
export const openUrl = (url) => invoke('plugin:opener|open_url', { url });
export const openPath = (path) => invoke('plugin:opener|open_path', { path });
