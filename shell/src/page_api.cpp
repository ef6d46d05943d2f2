#include "vorn/shell/page_api.h"

namespace vorn::shell {

namespace {

// The page's API object. Requests go to the bridge as "vorn:ipc-request" events whose
// detail is "<id>\n<message JSON>"; answers come back as "vorn:ipc-response" with
// "<id>\n<answer JSON>"; host pushes arrive as "vorn:ipc-push" with a JSON text. Only
// strings cross between the worlds.
//
// An event between the worlds costs more than everything else a call does in the
// page, so the calls made in one turn of the page's microtasks travel together:
// several requests as one "vorn:ipc-requests" event, the messages joined by NUL
// (the page's JSON never holds a raw NUL), and the answers that arrive together as
// one "vorn:ipc-responses" event, each "<id> <length>\n<answer>" (an answer's text
// is the host's and may hold any character). A lone call or answer keeps the
// single form.
constexpr std::string_view kPageApi = R"JS((() => {
  'use strict';
  if (window.__VORN__) return;
  const REQUEST = 'vorn:ipc-request', RESPONSE = 'vorn:ipc-response', PUSH = 'vorn:ipc-push';
  const REQUESTS = 'vorn:ipc-requests', RESPONSES = 'vorn:ipc-responses';
  const CHANNEL_PREFIX = '__VORN_CHANNEL__:';
  const EVENT_NAME = /^[A-Za-z0-9\-\/:_]+$/;
  const BAD_EVENT_NAME = "Event name must be non-empty and include only letters, digits, '-', '/', ':' and '_'";
  let nextId = 1;
  const pending = new Map();
  const channels = new Map();
  const listeners = new Map();

  const toBase64 = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  };
  const fromBase64 = (text) => {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes.buffer;
  };
  const asBytes = (value) => {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
  };

  class Channel {
    constructor(onmessage) {
      this.id = nextId++;
      this.onmessage = onmessage || (() => {});
      this.nextIndex = 0;
      this.held = new Map();
      channels.set(this.id, this);
    }
    // Messages may arrive out of order; hand them on in the order the host sent them.
    receive(index, message) {
      this.held.set(index, message);
      while (this.held.has(this.nextIndex)) {
        const next = this.held.get(this.nextIndex);
        this.held.delete(this.nextIndex);
        this.nextIndex++;
        try { this.onmessage(next); } catch (error) { console.error(error); }
      }
    }
    close() { channels.delete(this.id); }
    toJSON() { return CHANNEL_PREFIX + this.id; }
  }

  // One request event, re-initialised for every flush: a fresh event costs a new
  // wrapper in each world. Flushes run as microtasks, never inside a dispatch;
  // should one ever run there (a nested event loop), re-initialising the event
  // being dispatched would do nothing, so it gets an event of its own.
  const requestEvent = new CustomEvent(REQUEST, { detail: '' });
  let sending = false;
  const dispatch = (type, detail) => {
    if (sending) {
      window.dispatchEvent(new CustomEvent(type, { detail }));
      return;
    }
    sending = true;
    try {
      requestEvent.initCustomEvent(type, false, false, detail);
      window.dispatchEvent(requestEvent);
    } finally {
      sending = false;
    }
  };
  let queued = [];
  const flush = () => {
    const batch = queued;
    queued = [];
    if (batch.length === 1) dispatch(REQUEST, batch[0]);
    else dispatch(REQUESTS, batch.join('\0'));
  };
  const send = (detail) => {
    if (queued.push(detail) === 1) queueMicrotask(flush);
  };

  function invoke(cmd, args, options) {
    const id = nextId++;
    const message = { cmd, payload: args === undefined ? {} : args };
    const headers = options && options.headers;
    if (headers) message.headers = headers;
    const bytes = asBytes(message.payload);
    if (bytes) {
      message.payload = undefined;
      message.bytes = toBase64(bytes);
    }
    let body;
    try { body = JSON.stringify(message); } catch (error) { return Promise.reject(String(error)); }
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      send(id + '\n' + body);
    });
  }

  const settle = (id, text) => {
    const entry = pending.get(id);
    if (entry === undefined) return;
    pending.delete(id);
    let answer;
    try { answer = JSON.parse(text); } catch (error) { entry.reject(String(error)); return; }
    if (answer.error !== undefined) entry.reject(answer.error);
    else if (answer.bytes !== undefined) entry.resolve(fromBase64(answer.bytes));
    else entry.resolve(answer.value);
  };
  window.addEventListener(RESPONSE, (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    const cut = text.indexOf('\n');
    settle(+text.slice(0, cut), text.slice(cut + 1));
  });
  window.addEventListener(RESPONSES, (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    for (let at = 0; at < text.length;) {
      const space = text.indexOf(' ', at), cut = text.indexOf('\n', space);
      if (space < 0 || cut < 0) return;
      const end = cut + 1 + +text.slice(space + 1, cut);
      if (!(end <= text.length)) return;
      settle(+text.slice(at, space), text.slice(cut + 1, end));
      at = end;
    }
  });

  window.addEventListener(PUSH, (event) => {
    let push;
    try { push = JSON.parse(String(event.detail)); } catch (error) { return; }
    if (push.kind === 'event') {
      for (const [id, entry] of [...listeners]) {
        if (entry.event !== push.event) continue;
        if (entry.once) listeners.delete(id);
        try { entry.handler({ event: push.event, id, payload: push.payload }); } catch (error) { console.error(error); }
      }
    } else if (push.kind === 'channel') {
      const channel = channels.get(push.id);
      if (channel) channel.receive(push.index, 'bytes' in push ? fromBase64(push.bytes) : push.message);
    }
  });

  const addListener = (name, handler, once) => {
    if (typeof name !== 'string' || !EVENT_NAME.test(name)) return Promise.reject(BAD_EVENT_NAME);
    const id = nextId++;
    listeners.set(id, { event: name, handler, once });
    return Promise.resolve(() => listeners.delete(id));
  };

  // The object stays extensible: plugin wrappers add their own read-only properties.
  const api = {};
  const fixed = (value) => ({ value, writable: false, enumerable: true, configurable: false });
  Object.defineProperties(api, {
    core: fixed(Object.freeze({ invoke, Channel })),
    event: fixed(Object.freeze({
      listen: (name, handler) => addListener(name, handler, false),
      once: (name, handler) => addListener(name, handler, true),
      unlisten: (id) => { listeners.delete(id); },
      emit: (name, payload) => invoke('plugin:event|emit', { event: name, payload: payload === undefined ? null : payload }),
      emitTo: (target, name, payload) =>
        invoke('plugin:event|emit_to', { target, event: name, payload: payload === undefined ? null : payload }),
    })),
    Channel: fixed(Channel),
  });
  Object.defineProperty(window, '__VORN__', { value: api, writable: false, configurable: false });
})();
)JS";

// Runs in the bridge world, where the host's message handler lives; the page's own scripts
// cannot see this world.
constexpr std::string_view kBridge = R"JS((() => {
  'use strict';
  if (window.__vornBridge) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vornIpc;
  if (!handler) return;
  // One response event, re-initialised for every flush (see the page's request event,
  // and why a flush inside a dispatch gets an event of its own).
  const responseEvent = new CustomEvent('vorn:ipc-response', { detail: '' });
  let answering = false;
  const dispatch = (type, detail) => {
    if (answering) {
      window.dispatchEvent(new CustomEvent(type, { detail }));
      return;
    }
    answering = true;
    try {
      responseEvent.initCustomEvent(type, false, false, detail);
      window.dispatchEvent(responseEvent);
    } finally {
      answering = false;
    }
  };
  // The answers that arrive in one turn go to the page together.
  let ids = [], texts = [];
  const flush = () => {
    const batchIds = ids, batchTexts = texts;
    ids = [];
    texts = [];
    if (batchIds.length === 1) {
      dispatch('vorn:ipc-response', batchIds[0] + '\n' + batchTexts[0]);
      return;
    }
    let detail = '';
    for (let i = 0; i < batchIds.length; i++) detail += batchIds[i] + ' ' + batchTexts[i].length + '\n' + batchTexts[i];
    dispatch('vorn:ipc-responses', detail);
  };
  const answer = (id, text) => {
    ids.push(id);
    if (texts.push(String(text)) === 1) queueMicrotask(flush);
  };
  const post = (text, from, to) => {
    const cut = text.indexOf('\n', from);
    if (cut <= from || cut >= to) return;
    const id = text.slice(from, cut);
    handler.postMessage(text.slice(cut + 1, to)).then(
      (reply) => answer(id, reply),
      (error) => answer(id, JSON.stringify({ error: String((error && error.message) || error) })));
  };
  window.addEventListener('vorn:ipc-request', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    post(text, 0, text.length);
  });
  window.addEventListener('vorn:ipc-requests', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    for (let at = 0; at < text.length;) {
      let end = text.indexOf('\0', at);
      if (end < 0) end = text.length;
      post(text, at, end);
      at = end + 1;
    }
  });
  Object.defineProperty(window, '__vornBridge', {
    value: Object.freeze({
      push(text) { window.dispatchEvent(new CustomEvent('vorn:ipc-push', { detail: text })); return true; },
    }),
  });
})();
)JS";

} // namespace

std::string_view page_api_script() { return kPageApi; }
std::string_view bridge_script() { return kBridge; }

} // namespace vorn::shell
