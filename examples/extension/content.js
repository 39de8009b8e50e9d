// Runs in the example page (see "matches" in manifest.json): takes the page's requests from
// window messages and hands them to the background, and posts the answers back to the page.
"use strict";

(() => {
  const P = ZelvaneProtocol;
  const origin = window.location.origin;
  if (!P.isAllowedOrigin(origin)) return;

  function post(message) {
    window.postMessage(Object.assign({ source: P.EXTENSION }, message), origin);
  }

  window.addEventListener("message", (event) => {
    // Only the page itself: not another window or frame, not another origin.
    if (event.source !== window || event.origin !== origin) return;
    const data = event.data;
    if (!P.isPlainObject(data) || data.source !== P.PAGE) return;
    if (data.hello === true) {
      post({ ready: true });
      return;
    }
    if (!P.isRequest(data.request)) return;
    const request = P.cleanRequest(data.request);
    chrome.runtime.sendMessage({ request }, (response) => {
      const lost = chrome.runtime.lastError;
      if (lost || !P.isPlainObject(response)) {
        response = P.failure(request, lost ? lost.message : "no answer from the extension");
      }
      post({ response });
    });
  });
})();
