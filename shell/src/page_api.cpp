#include "vorn/shell/page_api.h"

namespace vorn::shell {

namespace {

// The page's API object. Invokes go straight to the host's handler in this world,
// each message prefixed with this page load's token, which the bridge hands over
// once at document start (see the bridge); the answer is the reply to the
// message (the forms are in page_api.h). Host pushes come from the bridge as
// "vorn:ipc-push" events with a JSON text. Only strings cross between the worlds.
constexpr std::string_view kPageApi = R"JS((() => {
  'use strict';
  if (window.__VORN__) return;
  const PUSH = 'vorn:ipc-push', TOKEN = 'vorn:ipc-token', HELLO = 'vorn:ipc-hello', REGISTER = 'vorn:ipc-register';
  const CHANNEL_PREFIX = '__VORN_CHANNEL__:';
  const EVENT_NAME = /^[A-Za-z0-9\-\/:_]+$/;
  const BAD_EVENT_NAME = "Event name must be non-empty and include only letters, digits, '-', '/', ':' and '_'";
  const NOT_CONNECTED = 'The page is not connected to the host';
  let nextId = 1;
  const channels = new Map();
  const listeners = new Map();

  // Taken now, before any of the page's own scripts could wrap it.
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.vornInvoke;
  const postMessage = handler ? handler.postMessage.bind(handler) : null;
  // The bridge registers the token when asked, just before the first post: both
  // travel on the page's one connection to the host, in the order posted, so no
  // call reaches the host ahead of its token.
  let asked = false;
  const post = postMessage && ((text) => {
    if (!asked) {
      asked = true;
      window.dispatchEvent(new Event(REGISTER));
    }
    return postMessage(text);
  });
  // Whichever of the bridge and this script runs first: the bridge offers the
  // token when it starts and again when asked; taking it cancels the offer,
  // which tells the bridge it was taken, so it is offered no more.
  let token = '';
  const onToken = (event) => {
    if (token || typeof event.detail !== 'string') return;
    token = event.detail;
    event.preventDefault();
    window.removeEventListener(TOKEN, onToken);
  };
  window.addEventListener(TOKEN, onToken);
  window.dispatchEvent(new Event(HELLO));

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

  const settle = (entry, text) => {
    let answer;
    try { answer = JSON.parse(text); } catch (error) { entry.reject(String(error)); return; }
    if (answer.error !== undefined) entry.reject(answer.error);
    else if (answer.bytes !== undefined) entry.resolve(fromBase64(answer.bytes));
    else entry.resolve(answer.value);
  };
  const failed = (entry) => (error) => entry.reject(String((error && error.message) || error));
  const sendOne = (entry) => post(token + entry.body).then((text) => settle(entry, text), failed(entry));

  // The first call of a turn goes at once. Calls made after it in the same turn
  // travel together when the turn ends, as one message with one reply: the
  // answers given while the host handles it, and for each call not answered by
  // then a number to ask for its answer by.
  let later = null;
  const flush = () => {
    const batch = later;
    later = null;
    if (batch.length < 2) {
      if (batch.length === 1) sendOne(batch[0]);
      return;
    }
    post(token + '\n' + batch.map((entry) => entry.body).join('\n')).then((answers) => {
      batch.forEach((entry, i) => {
        const text = Array.isArray(answers) ? answers[i] : answers;  // a refusal of the whole message
        if (typeof text === 'string' && text.startsWith('#')) {
          post(token + text).then((answer) => settle(entry, answer), failed(entry));
        } else {
          settle(entry, String(text));
        }
      });
    }, (error) => batch.forEach((entry) => failed(entry)(error)));
  };

  function invoke(cmd, args, options) {
    if (!token || !post) return Promise.reject(NOT_CONNECTED);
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
      const entry = { body, resolve, reject };
      if (later !== null) {
        later.push(entry);
        return;
      }
      later = [];
      queueMicrotask(flush);
      sendOne(entry);
    });
  }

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

// Runs in the bridge world, which the page's own scripts cannot see. At document
// start it makes this page load's invoke token and hands it to the page API. It
// registers the token with the host through its own handler when the page API
// asks, just before the page's first call: a post at document start held up the
// page's first requests by some milliseconds. Other frames, and other sites'
// frames inside the page, see the page's handler too, but never the token. The
// host's pushes (events, channel messages) reach the page through here.
constexpr std::string_view kBridge = R"JS((() => {
  'use strict';
  if (window.__vornBridge) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vornBridge;
  if (!handler) return;
  const random = crypto.getRandomValues(new Uint8Array(16));
  const token = Array.from(random, (byte) => byte.toString(16).padStart(2, '0')).join('');
  let registered = false;
  window.addEventListener('vorn:ipc-register', () => {
    if (registered) return;
    registered = true;
    handler.postMessage(token).catch(() => {});
  });
  const offer = () => !window.dispatchEvent(new CustomEvent('vorn:ipc-token', { detail: token, cancelable: true }));
  if (!offer()) {
    const onHello = () => { if (offer()) window.removeEventListener('vorn:ipc-hello', onHello); };
    window.addEventListener('vorn:ipc-hello', onHello);
  }
  // The token stays readable here, in the host's own world, which no page script can see.
  Object.defineProperty(window, '__vornBridge', {
    value: Object.freeze({
      token,
      push(text) { window.dispatchEvent(new CustomEvent('vorn:ipc-push', { detail: text })); return true; },
    }),
  });
})();
)JS";

} // namespace

std::string_view page_api_script() { return kPageApi; }
std::string_view bridge_script() { return kBridge; }

} // namespace vorn::shell
