// The example page: reaches the toolkit's native-messaging host through the example extension
// (examples/extension) by window messages, and shows every request with its answer.
"use strict";

const PAGE = "zelvane-page";
const EXTENSION = "zelvane-extension";
const SM2_CSP = "ZELVANE SM2 CSP v1.0";

// What each algorithm selects in the demo profile ("zelvane-store demo").
const PROFILES = {
  RSA: {
    sign: "Zelvane Demo RSA Signing",
    encrypt: "Zelvane Demo RSA Encryption",
    issuer: "Zelvane Demo CA",
    csp: "Microsoft Enhanced RSA and AES Cryptographic Provider",
    hash: "SHA-256",
    cipher: "3DES",
  },
  SM2: {
    sign: "Zelvane Demo SM2 Signing",
    encrypt: "Zelvane Demo SM2 Encryption",
    issuer: "Zelvane Demo SM2 CA",
    csp: SM2_CSP,
    hash: "SM3", // the SM2 path always signs with SM3
    cipher: "", // the SM2 path always encrypts with SM4
  },
};

const $ = (id) => document.getElementById(id);
const waiting = new Map(); // randomId -> resolve
let lastSignature = null;
let lastEnvelope = null;
let counter = 0;
let announceReady;
const extensionReady = new Promise((resolve) => (announceReady = resolve));

window.addEventListener("message", (event) => {
  if (event.source !== window || event.origin !== window.location.origin) return;
  const data = event.data;
  if (!data || data.source !== EXTENSION) return;
  if (data.ready === true) {
    $("status").textContent = "The example extension is here; requests go to com.zelvane.bramel.";
    $("status").className = "ready";
    announceReady(true);
    return;
  }
  const response = data.response;
  if (!response || typeof response.randomId !== "string") return;
  const resolve = waiting.get(response.randomId);
  if (!resolve) return;
  waiting.delete(response.randomId);
  resolve(response);
});

// One request to the host; resolves with its answer.
function call(fn, params) {
  const randomId = "page-" + ++counter + "-" + Math.random().toString(36).slice(2, 10);
  const request = { function: fn, params, randomId };
  const entry = log(request);
  return new Promise((resolve) => {
    waiting.set(randomId, (response) => {
      show(entry, response);
      resolve(response);
    });
    window.postMessage({ source: PAGE, request }, window.location.origin);
  });
}

function shorten(value) {
  return JSON.stringify(value, (key, v) =>
    typeof v === "string" && v.length > 96 ? v.slice(0, 72) + "...(" + v.length + " characters)" : v);
}

function log(request) {
  const item = document.createElement("li");
  const line = document.createElement("div");
  line.textContent = "\u2192 " + shorten(request);
  item.appendChild(line);
  $("log").appendChild(item);
  return item;
}

function show(item, response) {
  const line = document.createElement("div");
  line.textContent = "\u2190 " + shorten(response);
  line.className = response.errorcode === 0 ? "ok" : "failed";
  item.appendChild(line);
}

function profile() {
  return PROFILES[$("algorithm").value];
}

function fillFilters() {
  $("sign-subject").value = profile().sign;
  $("encrypt-subject").value = profile().encrypt;
  $("issuer").value = profile().issuer;
}

function selectSigning() {
  return call("SelectCertificate", [$("sign-subject").value, $("issuer").value, "", profile().csp]);
}

async function sign() {
  const answer = await call("SignMsgPKCS7", [$("message").value, profile().hash, true]);
  if (answer.errorcode === 0) lastSignature = { value: answer.result, type: $("algorithm").value };
  return answer;
}

function verify() {
  if (!lastSignature) return Promise.reject(new Error("Sign a message first."));
  return call("VerifyMsgSignaturePKCS7Attached", [lastSignature.value, lastSignature.type]);
}

function selectEncryption() {
  return call("SelectEncryptCert", [$("encrypt-subject").value, $("issuer").value, "", profile().csp]);
}

async function envelope() {
  const message = $("message").value;
  const answer = await call("EncryptMsgCMSEnvelope", [message, profile().cipher]);
  if (answer.errorcode === 0) lastEnvelope = { value: answer.result, message };
  return answer;
}

async function openEnvelope() {
  if (!lastEnvelope) throw new Error("Make an envelope first.");
  const answer = await call("DecryptMsgCMSEnvelope", [lastEnvelope.value, SM2_CSP]);
  if (answer.errorcode === 0 && answer.result !== lastEnvelope.message) {
    throw new Error("The opened envelope differs from the message.");
  }
  return answer;
}

async function envelopeRoundTrip() {
  const sealed = await envelope();
  if (sealed.errorcode === 0) await openEnvelope();
}

function useAlgorithm(name) {
  if (!Object.hasOwn(PROFILES, name)) throw new Error("no such algorithm: " + name);
  $("algorithm").value = name;
  fillFilters();
}

// Buttons report what went wrong in an alert; the script interface below rejects instead.
function button(action) {
  return () => action().catch((e) => alert(e.message));
}

$("algorithm").addEventListener("change", fillFilters);
$("select-sign").addEventListener("click", button(selectSigning));
$("sign").addEventListener("click", button(sign));
$("verify").addEventListener("click", button(verify));
$("select-encrypt").addEventListener("click", button(selectEncryption));
$("envelope").addEventListener("click", button(envelopeRoundTrip));
$("clear").addEventListener("click", () => ($("log").textContent = ""));
fillFilters();

// What the buttons do, for scripts (and the browser test) to call: each operation resolves
// with the host's answer; ready resolves with whether the extension answered.
window.zelvane = Object.freeze({
  ready: extensionReady,
  call,
  useAlgorithm,
  selectSigning,
  sign,
  verify,
  selectEncryption,
  envelope,
  open: openEnvelope,
});

window.postMessage({ source: PAGE, hello: true }, window.location.origin);
setTimeout(() => {
  if ($("status").className !== "waiting") return;
  $("status").textContent =
    "No answer from the example extension: load it (see README.md) and open this page " +
    "from http://localhost or http://127.0.0.1.";
  $("status").className = "missing";
  announceReady(false);
}, 1500);
