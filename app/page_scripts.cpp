/*
 * Gives the page its link to the window. The first script defines window.__TOMEVA__, and the other
 * two send link clicks, alert and confirm through its invoke, looking it up only when they are
 * used. A call leaves as JSON text {cmd, args}; its answer comes back as a rejection whose text
 * starts with U+0002, which post turns into a value again.
 */
#include "page_scripts.hpp"

namespace tomeva::app {

// A text over 1 << 20 units is cut up: 2,500,000 units make three parts, each headed by U+0001,
// id, index and count. The last part's reply is the call's answer. It travels wrapped in {reply},
// because a bare promise would be awaited and hold the queue until the answer came, not just until
// the parts were sent. Functions cannot become JSON, so invoke keeps a listener's handler back and
// files it under the id that listen answers, where __emit finds it. A second run returns early and
// keeps the registered handlers.
const std::string_view kBridgeScript = R"JS((() => {
  if (window.__TOMEVA__) return;
  const channel = window.webkit.messageHandlers.tomeva;
  // listener id -> {event, handler}; handlers passed to plugin:event|listen stay here
  const handlers = new Map();
  const asText = (e) => (typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e));
  // The window answers with text only, as the reply's error message: U+0002
  // and the answer's JSON, or the text of an error.
  const post = (text) =>
    channel.postMessage(text).then(
      (value) => value,
      (e) => {
        const t = asText(e);
        if (t.startsWith('\u0002')) return JSON.parse(t.slice(1));
        throw t;
      }
    );
  // A message longer than this goes in parts of this many UTF-16 units, each
  // sent once the one before it is taken, so that the window never handles
  // one large string at once; calls made meanwhile wait behind it, in order.
  const PART = 1 << 20;
  let nextParted = 1;
  let waiting = null;
  function inParts(text) {
    const id = nextParted++;
    const cuts = [];
    for (let at = 0; at < text.length; ) {
      let end = Math.min(text.length, at + PART);
      const unit = text.charCodeAt(end - 1);
      if (end < text.length && unit >= 0xd800 && unit <= 0xdbff) end -= 1;  // a pair stays whole
      cuts.push([at, end]);
      at = end;
    }
    const part = (i) => '\u0001' + id + ' ' + i + ' ' + cuts.length + '\n' + text.slice(cuts[i][0], cuts[i][1]);
    return (async () => {
      for (let i = 0; i + 1 < cuts.length; i += 1) await post(part(i));
      return { reply: post(part(cuts.length - 1)) };
    })();
  }
  function send(text) {
    if (waiting === null && text.length <= PART) return post(text);
    const posted = (waiting ?? Promise.resolve()).then(() =>
      text.length <= PART ? { reply: post(text) } : inParts(text)
    );
    const settled = posted.then(() => {}, () => {});
    waiting = settled;
    settled.then(() => {
      if (waiting === settled) waiting = null;
    });
    return posted.then((p) => p.reply);
  }
  function invoke(cmd, args = {}) {
    let handler = null;
    let sent = args;
    if (args && typeof args === 'object' && typeof args.handler === 'function') {
      handler = args.handler;
      sent = Object.assign({}, args);
      delete sent.handler;
    }
    let reply;
    try {
      reply = send(JSON.stringify({ cmd: String(cmd), args: sent === undefined ? {} : sent }));
    } catch (e) {
      return Promise.reject(asText(e));
    }
    return Promise.resolve(reply).then(
      (value) => {
        if (cmd === 'plugin:event|listen' && handler) handlers.set(value, { event: sent.event, handler });
        if (cmd === 'plugin:event|unlisten' && sent) handlers.delete(sent.eventId);
        return value;
      },
      (e) => Promise.reject(asText(e))
    );
  }
  function __emit(event, payload) {
    for (const [id, l] of handlers) {
      if (l.event !== event) continue;
      try {
        l.handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
  Object.defineProperty(window, '__TOMEVA__', {
    value: Object.freeze({ invoke, __emit }),
    writable: false,
    configurable: false,
  });
})();
)JS";

// The default action is cancelled only after every check has passed, so other links behave as
// usual. SVG links hold href and target as objects, hence the baseVal reads. Relative addresses
// are resolved first: "page.html" with target "_blank" on a tomeva: page becomes a tomeva: URL,
// which is not in the list and is left alone.
const std::string_view kOpenerScript = R"JS((() => {
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const path = typeof e.composedPath === 'function' ? e.composedPath() : [];
    const a = path.find((el) => el instanceof HTMLAnchorElement || el instanceof SVGAElement);
    if (!a) return;
    const href = typeof a.href === 'string' ? a.href : a.href && a.href.baseVal;
    if (!href) return;
    const target = typeof a.target === 'string' ? a.target : a.target && a.target.baseVal;
    if (target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try {
      url = new URL(href, document.baseURI);
    } catch (_) {
      return;
    }
    if (!schemes.includes(url.protocol)) return;
    e.preventDefault();
    window.__TOMEVA__.invoke('plugin:opener|open_url', { url: url.href }).catch((err) => console.error(err));
  });
})();
)JS";

// Neither replacement blocks the page's script as the browser's own would. alert returns at once,
// and confirm returns a promise that callers must await, since the promise itself counts as true
// whatever the user picks.
const std::string_view kDialogScript = R"JS((() => {
  const text = (m) => (m === undefined ? '' : String(m));
  window.alert = (message) => {
    window.__TOMEVA__.invoke('plugin:dialog|message', { message: text(message) }).catch((err) => console.error(err));
  };
  window.confirm = (message) => window.__TOMEVA__.invoke('plugin:dialog|confirm', { message: text(message) });
})();
)JS";

}  // namespace tomeva::app
