// Keeps the one connection to the native-messaging host and relays the content scripts'
// requests over it. Each request gets an id of the extension's own on its way to the host, so
// that two tabs using the same randomId cannot receive each other's answers; the answer goes
// back to the frame that asked, under the page's randomId.
"use strict";

// Chrome runs this file alone as a service worker; Firefox loads protocol.js before it.
if (typeof ZelvaneProtocol === "undefined") importScripts("protocol.js");

const P = ZelvaneProtocol;
const pending = new Map(); // the extension's id -> {request, reply}
let port = null;
let counter = 0;

function connect() {
  if (port) return port;
  port = chrome.runtime.connectNative(P.HOST);
  port.onMessage.addListener((answer) => {
    if (!P.isPlainObject(answer) || typeof answer.randomId !== "string") return;
    const entry = pending.get(answer.randomId);
    if (!entry) return;
    pending.delete(answer.randomId);
    entry.reply({
      function: answer.function,
      errorcode: answer.errorcode,
      result: answer.result,
      randomId: entry.request.randomId,
    });
  });
  port.onDisconnect.addListener(() => {
    const why = chrome.runtime.lastError ? chrome.runtime.lastError.message : "the host ended";
    port = null;
    for (const entry of pending.values()) entry.reply(P.failure(entry.request, why));
    pending.clear();
  });
  return port;
}

function senderOrigin(sender) {
  if (typeof sender.origin === "string") return sender.origin;
  try {
    return new URL(sender.url).origin;
  } catch (e) {
    return "";
  }
}

chrome.runtime.onMessage.addListener((message, sender, sendResponse) => {
  // Only this extension's content script, in a tab of an allowed page.
  if (sender.id !== chrome.runtime.id || !sender.tab || !P.isAllowedOrigin(senderOrigin(sender))) {
    return false;
  }
  if (!P.isPlainObject(message) || !P.isRequest(message.request)) return false;
  const request = P.cleanRequest(message.request);
  const id = "ext-" + ++counter;
  pending.set(id, { request, reply: sendResponse });
  try {
    connect().postMessage({ function: request.function, params: request.params, randomId: id });
  } catch (e) {
    pending.delete(id);
    sendResponse(P.failure(request, e));
  }
  return true; // the answer comes later
});
