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
let counter = 0;

window.addEventListener("message", (event) => {
  if (event.source !== window || event.origin !== window.location.origin) return;
  const data = event.data;
  if (!data || data.source !== EXTENSION) return;
  if (data.ready === true) {
    $("status").textContent = "The example extension is here; requests go to com.zelvane.bramel.";
    $("status").className = "ready";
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

async function selectSigning() {
  return call("SelectCertificate", [$("sign-subject").value, $("issuer").value, "", profile().csp]);
}

async function sign() {
  const answer = await call("SignMsgPKCS7", [$("message").value, profile().hash, true]);
  if (answer.errorcode === 0) lastSignature = { value: answer.result, type: $("algorithm").value };
}

async function verify() {
  if (!lastSignature) {
    alert("Sign a message first.");
    return;
  }
  await call("VerifyMsgSignaturePKCS7Attached", [lastSignature.value, lastSignature.type]);
}

async function selectEncryption() {
  return call("SelectEncryptCert", [$("encrypt-subject").value, $("issuer").value, "", profile().csp]);
}

async function envelopeRoundTrip() {
  const message = $("message").value;
  const sealed = await call("EncryptMsgCMSEnvelope", [message, profile().cipher]);
  if (sealed.errorcode !== 0) return;
  const opened = await call("DecryptMsgCMSEnvelope", [sealed.result, SM2_CSP]);
  if (opened.errorcode === 0 && opened.result !== message) alert("The opened envelope differs.");
}

$("algorithm").addEventListener("change", fillFilters);
$("select-sign").addEventListener("click", selectSigning);
$("sign").addEventListener("click", sign);
$("verify").addEventListener("click", verify);
$("select-encrypt").addEventListener("click", selectEncryption);
$("envelope").addEventListener("click", envelopeRoundTrip);
$("clear").addEventListener("click", () => ($("log").textContent = ""));
fillFilters();

window.postMessage({ source: PAGE, hello: true }, window.location.origin);
setTimeout(() => {
  if ($("status").className !== "waiting") return;
  $("status").textContent =
    "No answer from the example extension: load it (see README.md) and open this page " +
    "from http://localhost or http://127.0.0.1.";
  $("status").className = "missing";
}, 1500);
