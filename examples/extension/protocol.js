// The messages between the example page and the extension, checked on both sides of the
// extension (content script and background).
//
// The page posts   {source: "zelvane-page", request: {function, params, randomId}}
// and receives     {source: "zelvane-extension", response: {function, errorcode, result, randomId}}
// on its own window; {source: "zelvane-page", hello: true} is answered with
// {source: "zelvane-extension", ready: true}, so the page can tell that the extension is there.
"use strict";

var ZelvaneProtocol = (() => {
  // The host has no command with more parameters, and no name outside these characters.
  const MAX_PARAMS = 8;
  const FUNCTION_NAME = /^[A-Za-z0-9_]{1,64}$/;
  const MAX_RANDOM_ID = 128;
  // Chromium carries no extension message above 64 MiB. Firefox carries larger ones, but so
  // slowly (minutes) that the page would wait for the time limit below: the content script
  // refuses them in both.
  const MAX_MESSAGE = 64 * 1024 * 1024;
  // Long enough for a person to choose a certificate and type a PIN in the host's dialogs.
  const REQUEST_TIMEOUT_MS = 5 * 60 * 1000;
  // E_FAIL: the answer when the request never reached the host or the host went away.
  const E_FAIL = -2147467259;

  function isPlainObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  function isRequest(request) {
    return (
      isPlainObject(request) &&
      typeof request.function === "string" &&
      FUNCTION_NAME.test(request.function) &&
      Array.isArray(request.params) &&
      request.params.length <= MAX_PARAMS &&
      request.params.every((p) => typeof p === "string" || typeof p === "boolean") &&
      isRandomId(request.randomId)
    );
  }

  function isRandomId(value) {
    return typeof value === "string" && value.length > 0 && value.length <= MAX_RANDOM_ID;
  }

  // A copy holding only the three members, so that nothing else a page adds travels on.
  function cleanRequest(request) {
    return {
      function: request.function,
      params: request.params.slice(),
      randomId: request.randomId,
    };
  }

  function failure(request, why) {
    return {
      function: typeof request.function === "string" ? request.function : "",
      errorcode: E_FAIL,
      result: false,
      randomId: request.randomId,
      extensionError: String(why),
    };
  }

  // The pages the extension serves: the example page on this computer (any port). A real
  // deployment names its own https origins here and in the manifest's "matches".
  function isAllowedOrigin(origin) {
    let url;
    try {
      url = new URL(origin);
    } catch (e) {
      return false;
    }
    return url.protocol === "http:" && (url.hostname === "localhost" || url.hostname === "127.0.0.1");
  }

  return {
    HOST: "com.zelvane.bramel",
    PORT: "zelvane-requests",
    REQUEST_TIMEOUT_MS,
    MAX_MESSAGE,
    PAGE: "zelvane-page",
    EXTENSION: "zelvane-extension",
    isPlainObject,
    isRequest,
    isRandomId,
    cleanRequest,
    failure,
    isAllowedOrigin,
  };
})();
