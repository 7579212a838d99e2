// Host shim: the page's one door to the back end, window.__TAVRIX__ (see PROTOCOL.md).
// The shell wraps this file in a function that runs only on the app's own origin and that
// provides QWebChannel (Qt's qwebchannel.js) and WINDOW_LABEL before it.
const transport = typeof qt !== 'undefined' && qt.webChannelTransport ? qt.webChannelTransport : null;

let backend = null;
let markReady;
let markFailed;
const ready = new Promise((resolve, reject) => {
  markReady = resolve;
  markFailed = reject;
});
ready.catch(() => {});

const callbacks = new Map();
let nextCallbackId = 1;
const listeners = new Map(); // event name -> Map(listener id -> handler)
let nextListenerId = 1;

function parsePayload(text) {
  if (text === undefined || text === null || text === '') return null;
  try {
    return JSON.parse(text);
  } catch (e) {
    return text;
  }
}

function encode(value) {
  return JSON.stringify(value === undefined ? null : value);
}

if (transport === null) {
  markFailed(new Error('host bridge transport missing'));
} else {
  const webChannel = new QWebChannel(transport, (channel) => {
    backend = channel.objects.tavrix;
    backend.event.connect((name, payload) => {
      const handlers = listeners.get(name);
      if (!handlers) return;
      const value = parsePayload(payload);
      for (const [id, handler] of Array.from(handlers)) {
        try {
          handler({ event: name, id, payload: value });
        } catch (e) {
          console.error(`listener of ${name} threw:`, e);
        }
      }
    });
    backend.callback.connect((channelId, payload) => {
      const entry = callbacks.get(channelId);
      if (!entry) return;
      if (entry.once) callbacks.delete(channelId);
      entry.fn(parsePayload(payload));
    });
    markReady();
  });
  // The page's transport outlives its documents: the response to a call of an earlier document
  // (one that ended while the call ran, cancelled without an answer) still arrives, here. Its id
  // must not be one of this document's calls, and a response to no call of ours is ignored.
  webChannel.execId = 1 + Math.floor(Math.random() * 2 ** 48);
  const handleResponse = webChannel.handleResponse;
  webChannel.handleResponse = (message) => {
    if (Object.prototype.hasOwnProperty.call(webChannel.execCallbacks, message.id)) handleResponse(message);
  };
}

function invoke(cmd, args) {
  return ready.then(
    () =>
      new Promise((resolve, reject) => {
        let argsText;
        try {
          argsText = JSON.stringify(args === undefined ? {} : args);
        } catch (e) {
          reject(`invalid args for command ${cmd}: ${e}`);
          return;
        }
        // The call's response is its answer: "1" (an answer) or "0" (an error), then its JSON.
        // A response without one comes only once the back end has gone.
        backend.invoke(String(cmd), argsText, (answer) => {
          if (typeof answer !== 'string' || answer === '') return;
          if (answer[0] === '1') resolve(parsePayload(answer.slice(1)));
          else reject(parsePayload(answer.slice(1)));
        });
      }),
  );
}

function transformCallback(fn, once) {
  const id = nextCallbackId++;
  callbacks.set(id, { fn: typeof fn === 'function' ? fn : () => {}, once: once === true });
  return id;
}

function listen(event, handler) {
  const id = nextListenerId++;
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Map();
    listeners.set(event, handlers);
  }
  handlers.set(id, handler);
  return ready.then(() => id);
}

function unlisten(event, id) {
  const handlers = listeners.get(event);
  if (!handlers) return;
  handlers.delete(id);
  if (handlers.size === 0) listeners.delete(event);
}

function emit(event, payload) {
  return ready.then(() => {
    backend.emit(String(event), encode(payload), '');
  });
}

function emitTo(label, event, payload) {
  return ready.then(() => {
    backend.emit(String(event), encode(payload), String(label));
  });
}

const host = Object.freeze({
  metadata: Object.freeze({ windowLabel: WINDOW_LABEL }),
  invoke,
  listen,
  unlisten,
  emit,
  emit_to: emitTo,
  transformCallback,
  ready,
});

Object.defineProperty(window, '__TAVRIX__', { value: host, writable: false, configurable: false, enumerable: false });
