// A stand-in for the window shell's bridge, injected before any page script.
// It answers invocations from a table, records every call and lets the test
// emit events and settle held calls.
//
// Configuration (window.__FAKE_CONFIG__, set before this script runs):
//   answers: { cmd: value | { error: 'text' } | { hold: true } | { seq: [answer, ...] } }
// A held call stays pending until __FAKE__.settle(cmd, value) or
// __FAKE__.fail(cmd, error) is called.
(() => {
  const defaults = {
    settings_load: {
      ollama_url: 'http://127.0.0.1:11434', llm_model: 'qwen3:latest', index_model: 'qwen2.5:3b',
      embed_model: 'nomic-embed-text', scratchpad_dir: null,
    },
    scratchpad_get_dir: '/home/gm/.local/share/tomeva/scratchpad',
    library_load: [],
    campaigns_load: [],
    scratchpad_list: [],
    list_ollama_models: [],
    job_list: [],
    'plugin:app|version': '1.0.2',
    is_ocr_available: false,
    is_dev_build: false,
    cancel_generation: null,
    settings_save: null,
    library_save: null,
    campaigns_save: null,
    'plugin:opener|open_url': null,
    'plugin:page|keep': null,
    'plugin:page|recall': { history: [] },
    query_books: { hold: true },
  };
  const config = window.__FAKE_CONFIG__ ?? {};
  const answers = { ...defaults, ...(config.answers ?? {}) };
  const calls = [];
  const held = [];
  let nextListener = 1;
  const seqUsed = {};
  // As in the shell: the handler comes with the listen call, kept by listener id.
  const handlers = new Map();

  const fake = {
    calls,
    answers,
    listening: [],
    /** Names of the invoked commands, in order. */
    names: () => calls.map((c) => c.cmd),
    held: (cmd) => held.filter((h) => h.cmd === cmd).length,
    settle(cmd, value) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error(`no held ${cmd}`);
      held.splice(i, 1)[0].resolve(value);
    },
    fail(cmd, error) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error(`no held ${cmd}`);
      held.splice(i, 1)[0].reject(error);
    },
    emit(event, payload) {
      window.__TOMEVA__.__emit(event, payload);
    },
    /** Events that still have a listener. */
    listened: () => [...handlers.values()].map((h) => h.event),
  };

  function answer(cmd, args) {
    if (cmd === 'plugin:event|listen') {
      const id = nextListener++;
      fake.listening.push(args.event);
      handlers.set(id, { event: args.event, handler: args.handler });
      return Promise.resolve(id);
    }
    if (cmd === 'plugin:event|unlisten') {
      handlers.delete(args.eventId);
      return Promise.resolve(null);
    }
    if (cmd === 'check_paths' && !(cmd in answers)) return Promise.resolve(args.paths.map(() => true));
    if (!(cmd in answers)) {
      return Promise.reject(cmd.startsWith('plugin:') ? `${cmd} not allowed` : `Command ${cmd} not found`);
    }
    let a = answers[cmd];
    // { seq: [...] } answers its entries one call after the other, then the last again.
    if (a && typeof a === 'object' && Array.isArray(a.seq)) {
      const n = (seqUsed[cmd] = (seqUsed[cmd] ?? 0) + 1);
      a = a.seq[Math.min(n, a.seq.length) - 1];
    }
    if (a && typeof a === 'object' && !Array.isArray(a)) {
      if (a.hold) return new Promise((resolve, reject) => held.push({ cmd, resolve, reject }));
      if ('error' in a && Object.keys(a).length === 1) return Promise.reject(a.error);
    }
    return Promise.resolve(structuredClone(a));
  }

  window.__FAKE__ = fake;
  // Frozen and fixed, as the shell's own bridge is.
  const bridge = {
    invoke(cmd, args = {}) {
      const { handler, ...plain } = args ?? {};
      calls.push({ cmd, args: structuredClone(plain) });
      return answer(cmd, { ...plain, handler });
    },
    __emit(event, payload) {
      for (const [id, l] of handlers) {
        if (l.event === event) l.handler({ event, id, payload });
      }
    },
  };
  Object.defineProperty(window, '__TOMEVA__', { value: Object.freeze(bridge), writable: false, configurable: false });
})();
