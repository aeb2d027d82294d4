// A small WebDriver client for the desktop program under WebKitWebDriver.
import { spawn } from 'node:child_process';
import net from 'node:net';

// A guard that only a hang reaches: every wait here ends at its event.
export const GUARD = 180000;

const freePort = () =>
  new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

// Checks until `check` answers a truthy value (answered); a throw counts as not yet.
export async function waitFor(check, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch {
      // not yet
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

export class Driver {
  static async start({ env }) {
    const port = await freePort();
    const proc = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let log = '';
    proc.stdout.on('data', (d) => (log += d));
    proc.stderr.on('data', (d) => (log += d));
    const d = new Driver(`http://127.0.0.1:${port}`, proc, () => log);
    await waitFor(() => fetch(`${d.base}/status`).then((r) => r.ok), GUARD, 'the WebDriver server');
    return d;
  }

  constructor(base, proc, log) {
    this.base = base;
    this.proc = proc;
    this.log = log;
    this.session = null;
  }

  async call(method, path, body, timeoutMs = GUARD) {
    const r = await fetch(`${this.base}${path}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const j = await r.json();
    if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(j.value)}`);
    return j.value;
  }

  s(path) {
    return `/session/${this.session}${path}`;
  }

  async open(binary, args, timeoutMs = GUARD) {
    const v = await this.call('POST', '/session', {
      capabilities: { alwaysMatch: { browserName: 'tomeva', 'webkitgtk:browserOptions': { binary, args } } },
    }, timeoutMs);
    this.session = v.sessionId;
    await this.call('POST', this.s('/timeouts'), { script: GUARD });
    await waitFor(() => this.execute('return document.readyState === "complete" && document.title'), timeoutMs, 'the page');
  }

  /** A session with a program already running, through its inspector server (host:port). */
  async attach(address) {
    const v = await this.call('POST', '/session', {
      capabilities: { alwaysMatch: { browserName: 'tomeva', 'webkitgtk:browserOptions': { targetAddress: address } } },
    }, GUARD);
    this.session = v.sessionId;
    await waitFor(() => this.execute('return document.readyState === "complete" && document.title'), GUARD, 'the page');
  }

  execute(script, args = []) {
    return this.call('POST', this.s('/execute/sync'), { script, args });
  }

  executeAsync(script, args = []) {
    return this.call('POST', this.s('/execute/async'), { script, args });
  }

  async find(css) {
    const v = await this.call('POST', this.s('/element'), { using: 'css selector', value: css });
    return Object.values(v)[0];
  }

  text(el) {
    return this.call('GET', this.s(`/element/${el}/text`));
  }

  click(el) {
    return this.call('POST', this.s(`/element/${el}/click`), {});
  }

  type(el, text) {
    return this.call('POST', this.s(`/element/${el}/value`), { text });
  }

  async screenshot() {
    return Buffer.from(await this.call('GET', this.s('/screenshot'), undefined, GUARD), 'base64');
  }

  /**
   * Starts watching the page for a state that may pass quickly (the body of
   * a function answering true in it), checked at every change of the DOM;
   * the answered function waits until the state has been seen.
   */
  async watch(condition, what) {
    const name = `w${(this.watches = (this.watches ?? 0) + 1)}`;
    await this.execute(
      `const name = arguments[0];
       const holds = () => { ${condition} };
       window.__seen = window.__seen ?? {};
       window.__seen[name] = false;
       const check = () => { try { if (holds()) { window.__seen[name] = true; obs.disconnect(); } } catch {} };
       const obs = new MutationObserver(check);
       obs.observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
       check();`,
      [name],
    );
    return () => this.until(`return window.__seen?.[${JSON.stringify(name)}] === true`, what);
  }

  /** Waits until a script answers a truthy value; answers it. */
  until(script, what, timeoutMs = GUARD) {
    return waitFor(() => this.execute(script), timeoutMs, what);
  }

  async close() {
    try {
      if (this.session) await this.call('DELETE', this.s(''), undefined, 20000);
    } catch {
      // the window may be gone already
    }
    this.proc.kill('SIGTERM');
  }
}
