// Runs in the example page (see "matches" in manifest.json): takes the page's requests from
// window messages and hands them to the background over a port of this document's own, and
// posts the answers back to the page. The port lives as long as the document: the background
// ties the page's native-messaging host to it.
"use strict";

(() => {
  const P = ZelvaneProtocol;
  const origin = window.location.origin;
  if (!P.isAllowedOrigin(origin)) return;

  const pending = new Map(); // this script's id -> the page's request
  let port = null;
  let counter = 0;

  function post(message) {
    window.postMessage(Object.assign({ source: P.EXTENSION }, message), origin);
  }

  function answer(id, response) {
    const request = pending.get(id);
    if (!request) return;
    pending.delete(id);
    post({ response: Object.assign({}, response, { randomId: request.randomId }) });
  }

  // A new port after the old one closed (the extension was reloaded, or the page came back
  // from the back-forward cache) means a new host, without the previous selection.
  function connect() {
    if (port) return port;
    const opened = chrome.runtime.connect({ name: P.PORT });
    opened.onMessage.addListener((message) => {
      if (P.isPlainObject(message) && P.isPlainObject(message.response)) {
        answer(message.id, message.response);
      }
    });
    opened.onDisconnect.addListener(() => {
      if (port !== opened) return;
      port = null;
      const lost = chrome.runtime.lastError;
      failPending(lost ? lost.message : "the extension went away");
    });
    port = opened;
    return opened;
  }

  function failPending(why) {
    for (const [id, request] of pending) answer(id, P.failure(request, why));
  }

  // Leaving the page ends its host, also when the browser keeps the page to come back to
  // (back-forward cache), where the port might stay open.
  window.addEventListener("pagehide", () => {
    if (!port) return;
    const closing = port;
    port = null;
    closing.disconnect();
    failPending("the page was left");
  });

  window.addEventListener("message", (event) => {
    // Only the page itself: not another window or frame, not another origin.
    if (event.source !== window || event.origin !== origin) return;
    const data = event.data;
    if (!P.isPlainObject(data) || data.source !== P.PAGE) return;
    if (data.hello === true) {
      post({ ready: true });
      return;
    }
    if (!P.isRequest(data.request)) {
      // Answered when the page can tell which of its requests this was.
      if (P.isPlainObject(data.request) && P.isRandomId(data.request.randomId)) {
        post({ response: P.failure(data.request, "not a valid request") });
      }
      return;
    }
    const request = P.cleanRequest(data.request);
    const id = ++counter;
    pending.set(id, request);
    if (JSON.stringify(request).length > P.MAX_MESSAGE) {
      answer(id, P.failure(request, "the request is larger than 64 MiB"));
      return;
    }
    try {
      // Throws where the browser refuses to carry the message after all (a text whose UTF-8
      // form is longer than the count above).
      connect().postMessage({ id, request });
    } catch (e) {
      answer(id, P.failure(request, e && e.message ? e.message : e));
    }
  });
})();
