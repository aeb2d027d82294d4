// Real key presses to the window, as X delivers them; each waits until the
// page has seen its key. `session` gives the page's WebDriver session at the
// time of the call, `xdo` runs xdotool with its arguments.
export function windowKeys(session, xdo) {
  let sent = 0;
  const count = async () => {
    sent = 0;
    await session().execute(`window.__keys = 0;
      if (!window.__counting) addEventListener('keydown', (e) => { if (!['Shift', 'Control', 'Alt', 'Meta'].includes(e.key)) window.__keys += 1; }, true);
      window.__counting = true;`);
  };
  return {
    count,
    // Gives the window the keyboard focus, then counts from nought.
    async focusWindow(title = '^Tomeva — Velmarith$') {
      const { stdout } = await xdo('search', '--onlyvisible', '--name', title);
      await xdo('windowfocus', '--sync', stdout.trim().split('\n')[0]);
      await count();
    },
    async key(...names) {
      for (const name of names) {
        await xdo('key', '--clearmodifiers', name);
        sent += 1;
        await session().until(`return window.__keys >= ${sent}`, `the page to see ${name}`);
      }
    },
    // Types `text` a character each `delay` ms; the caller waits for it to show.
    async type(text, delay = 30) {
      await xdo('type', '--delay', String(delay), text);
      sent += [...text].length;
    },
  };
}
