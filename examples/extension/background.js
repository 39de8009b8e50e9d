// Gives every page its own native-messaging host: each content script (one per document of an
// allowed page) connects a port here, and the port gets a connection to the host of its own.
// What the host keeps between requests (the selected certificates) therefore belongs to one
// document of one origin, and ends with it: closing the tab or navigating away closes the
// content script's port, and with it the host's. A host that ends (an answer too long for the
// browser, a crash) fails the requests of that page only.
//
// Each request gets an id of the extension's own on its way to the host, so that a page cannot
// make up ids that reach another request's answer; the answer goes back under the page's
// randomId.
"use strict";

// Chrome runs this file alone as a service worker; Firefox loads protocol.js before it.
if (typeof ZelvaneProtocol === "undefined") importScripts("protocol.js");

const P = ZelvaneProtocol;
let counter = 0;

function senderOrigin(sender) {
  if (typeof sender.origin === "string") return sender.origin;
  try {
    return new URL(sender.url).origin;
  } catch (e) {
    return "";
  }
}

// Only this extension's content script, in the top frame of a tab showing an allowed page.
function isOwnContentScript(sender) {
  return (
    sender.id === chrome.runtime.id &&
    !!sender.tab &&
    sender.frameId === 0 &&
    P.isAllowedOrigin(senderOrigin(sender))
  );
}

// One page's connection to its host.
class Session {
  constructor(page) {
    this.page = page;
    this.host = null;
    // The extension's id -> {id, request, timer, answered}, in the order the requests went to
    // the host. The host answers strictly in that order, so an answer without "randomId" (the
    // host could not read the request) belongs to the oldest entry. An entry whose time ran
    // out stays until its late answer arrives, so that the order still holds.
    this.queue = new Map();
    page.onMessage.addListener((message) => this.request(message));
    page.onDisconnect.addListener(() => this.close());
  }

  request(message) {
    if (!P.isPlainObject(message) || !Number.isSafeInteger(message.id)) return;
    if (!P.isRequest(message.request)) {
      this.reply(message.id, P.failure({ function: "", randomId: "" }, "not a request"));
      return;
    }
    const request = P.cleanRequest(message.request);
    const hostId = "ext-" + ++counter;
    const entry = { id: message.id, request, timer: null, answered: false };
    try {
      const { function: name, params } = request;
      this.connect().postMessage({ function: name, params, randomId: hostId });
    } catch (e) {
      this.reply(entry.id, P.failure(request, e && e.message ? e.message : e));
      return;
    }
    entry.timer = setTimeout(() => this.expire(entry), P.REQUEST_TIMEOUT_MS);
    this.queue.set(hostId, entry);
  }

  connect() {
    if (this.host) return this.host;
    const host = chrome.runtime.connectNative(P.HOST);
    host.onMessage.addListener((answer) => this.answer(answer));
    host.onDisconnect.addListener(() => {
      if (this.host !== host) return;
      const why = chrome.runtime.lastError ? chrome.runtime.lastError.message : "the host ended";
      this.host = null;
      this.failAll(why);
    });
    this.host = host;
    return host;
  }

  answer(answer) {
    if (!P.isPlainObject(answer)) return;
    let hostId;
    if (typeof answer.randomId === "string") {
      if (!this.queue.has(answer.randomId)) return;
      hostId = answer.randomId;
    } else {
      hostId = this.queue.keys().next().value;
      if (hostId === undefined) return;
    }
    const entry = this.queue.get(hostId);
    this.queue.delete(hostId);
    clearTimeout(entry.timer);
    if (entry.answered) return;
    this.reply(entry.id, {
      function: answer.function,
      errorcode: answer.errorcode,
      result: answer.result,
      randomId: entry.request.randomId,
    });
  }

  expire(entry) {
    entry.answered = true;
    this.reply(entry.id, P.failure(entry.request, "no answer from the host in time"));
  }

  failAll(why) {
    for (const entry of this.queue.values()) {
      clearTimeout(entry.timer);
      if (!entry.answered) this.reply(entry.id, P.failure(entry.request, why));
    }
    this.queue.clear();
  }

  reply(id, response) {
    try {
      this.page.postMessage({ id, response });
    } catch (e) {
      // The page is gone; its port's disconnection ends the session.
    }
  }

  close() {
    for (const entry of this.queue.values()) clearTimeout(entry.timer);
    this.queue.clear();
    const host = this.host;
    this.host = null;
    if (host) host.disconnect();
  }
}

chrome.runtime.onConnect.addListener((port) => {
  if (port.name !== P.PORT || !isOwnContentScript(port.sender)) {
    port.disconnect();
    return;
  }
  new Session(port);
});
