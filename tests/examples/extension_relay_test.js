// The example extension's relay (examples/extension) against a stand-in for the browser's
// extension API: which page gets which host, which request an answer belongs to, and that every
// request is answered. The browser test (example_page_in_chromium.py) covers the real browser;
// this one covers what a real host does not do on demand: answering late, not at all, or
// without "randomId".
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const test = require("node:test");
const vm = require("node:vm");

const EXTENSION = process.env.ZELVANE_EXAMPLE_EXTENSION || path.join(__dirname, "../../examples/extension");
const EXTENSION_ID = "iaojomaoakepaahbihcjcooancdjldjb";

class Event {
  constructor() {
    this.listeners = [];
  }
  addListener(f) {
    this.listeners.push(f);
  }
  fire(...args) {
    for (const f of this.listeners) f(...args);
  }
}

// One end of a port; postMessage delivers to the other end's list.
class Port {
  constructor(name, sender) {
    this.name = name;
    this.sender = sender;
    this.onMessage = new Event();
    this.onDisconnect = new Event();
    this.sent = [];
    this.connected = true;
    this.limit = Infinity;
  }
  postMessage(message) {
    if (!this.connected) throw new Error("Attempting to use a disconnected port object");
    if (JSON.stringify(message).length > this.limit) {
      throw new Error("Message length exceeded maximum allowed length.");
    }
    this.sent.push(JSON.parse(JSON.stringify(message)));
  }
  disconnect() {
    this.connected = false;
  }
}

// The background script with its own clock: timers run when the test says so.
function loadBackground() {
  const hosts = [];
  const timers = new Map();
  let nextTimer = 0;
  const chrome = {
    runtime: {
      id: EXTENSION_ID,
      lastError: undefined,
      onConnect: new Event(),
      connectNative(name) {
        assert.equal(name, "com.zelvane.bramel");
        const host = new Port(name, null);
        hosts.push(host);
        return host;
      },
    },
  };
  const context = vm.createContext({
    chrome,
    URL,
    setTimeout(f, ms) {
      timers.set(++nextTimer, { f, ms });
      return nextTimer;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
  });
  for (const file of ["protocol.js", "background.js"]) {
    vm.runInContext(fs.readFileSync(path.join(EXTENSION, file), "utf8"), context, { filename: file });
  }
  return {
    hosts,
    timers,
    connect(origin, extra = {}) {
      const sender = Object.assign({ id: EXTENSION_ID, tab: { id: 1 }, frameId: 0, origin }, extra);
      const page = new Port("zelvane-requests", sender);
      chrome.runtime.onConnect.fire(page);
      return page;
    },
    runTimers() {
      const due = [...timers.values()];
      timers.clear();
      for (const t of due) t.f();
      return due.map((t) => t.ms);
    },
  };
}

function request(fn, randomId, params = []) {
  return { function: fn, params, randomId };
}

test("each page gets a host of its own, which ends with the page", () => {
  const b = loadBackground();
  const first = b.connect("http://127.0.0.1:8000");
  const second = b.connect("http://localhost:8000");
  first.onMessage.fire({ id: 1, request: request("GetLastErrorDesc", "a") });
  second.onMessage.fire({ id: 1, request: request("GetLastErrorDesc", "a") });
  first.onMessage.fire({ id: 2, request: request("GetLastErrorDesc", "b") });
  assert.equal(b.hosts.length, 2);
  assert.deepEqual(b.hosts.map((h) => h.sent.length), [2, 1]);
  // The extension's ids differ even where the pages' randomIds are the same.
  const ids = b.hosts.flatMap((h) => h.sent.map((m) => m.randomId));
  assert.equal(new Set(ids).size, 3);

  b.hosts[1].onMessage.fire({ function: "GetLastErrorDesc", errorcode: 0, result: "x", randomId: ids[2] });
  assert.deepEqual(second.sent, [
    { id: 1, response: { function: "GetLastErrorDesc", errorcode: 0, result: "x", randomId: "a" } },
  ]);
  assert.equal(first.sent.length, 0);

  first.onDisconnect.fire();
  assert.equal(b.hosts[0].connected, false);
  assert.equal(b.hosts[1].connected, true);
  // The first page's timers went with it; the second page's request was answered.
  assert.equal(b.timers.size, 0);
});

test("pages the extension does not serve get no port", () => {
  const b = loadBackground();
  const cases = [
    ["another origin", "https://example.invalid", {}],
    ["a frame inside the page", "http://localhost:8000", { frameId: 3 }],
    ["no tab", "http://localhost:8000", { tab: undefined }],
    ["another extension", "http://localhost:8000", { id: "abcdefghijklmnopabcdefghijklmnop" }],
  ];
  for (const [what, origin, extra] of cases) {
    const page = b.connect(origin, extra);
    assert.equal(page.connected, false, what);
  }
  assert.equal(b.hosts.length, 0);
});

test("an answer without randomId belongs to the oldest request", () => {
  const b = loadBackground();
  const page = b.connect("http://localhost:8000");
  page.onMessage.fire({ id: 1, request: request("SignMsgPKCS7", "lone", ["\ud800", "SHA-256", true]) });
  page.onMessage.fire({ id: 2, request: request("GetLastErrorDesc", "next") });
  const [host] = b.hosts;
  host.onMessage.fire({ function: "", errorcode: -2146893779, result: false });
  host.onMessage.fire({ function: "GetLastErrorDesc", errorcode: 0, result: "ok", randomId: host.sent[1].randomId });
  assert.deepEqual(
    page.sent.map((m) => [m.id, m.response.randomId, m.response.errorcode]),
    [
      [1, "lone", -2146893779],
      [2, "next", 0],
    ],
  );
  assert.equal(b.timers.size, 0);
});

test("a request without an answer in time fails, and its late answer goes nowhere", () => {
  const b = loadBackground();
  const page = b.connect("http://localhost:8000");
  page.onMessage.fire({ id: 1, request: request("SelectCertificate", "slow", ["", "", "", "x"]) });
  const [limit] = b.runTimers();
  assert.ok(limit >= 60 * 1000, "a person has time to answer the host's dialogs");
  assert.equal(page.sent.length, 1);
  assert.equal(page.sent[0].response.randomId, "slow");
  assert.equal(page.sent[0].response.errorcode, -2147467259);

  // The host answers later, without randomId: that answer is the late one, not the next one's.
  page.onMessage.fire({ id: 2, request: request("GetLastErrorDesc", "next") });
  const [host] = b.hosts;
  host.onMessage.fire({ function: "", errorcode: -2146893779, result: false });
  assert.equal(page.sent.length, 1);
  host.onMessage.fire({ function: "GetLastErrorDesc", errorcode: 0, result: "ok" });
  assert.deepEqual(page.sent[1], {
    id: 2,
    response: { function: "GetLastErrorDesc", errorcode: 0, result: "ok", randomId: "next" },
  });
});

test("a host that ends fails its page's requests, and the next request starts another", () => {
  const b = loadBackground();
  const page = b.connect("http://localhost:8000");
  page.onMessage.fire({ id: 1, request: request("SignMsgPKCS7", "a", ["x", "SHA-256", true]) });
  page.onMessage.fire({ id: 2, request: request("GetLastErrorDesc", "b") });
  b.hosts[0].onDisconnect.fire();
  assert.deepEqual(
    page.sent.map((m) => [m.response.randomId, m.response.errorcode]),
    [
      ["a", -2147467259],
      ["b", -2147467259],
    ],
  );
  assert.equal(b.timers.size, 0);
  page.onMessage.fire({ id: 3, request: request("GetLastErrorDesc", "c") });
  assert.equal(b.hosts.length, 2);
});

test("a request the host cannot be sent is answered at once", () => {
  const b = loadBackground();
  const page = b.connect("http://localhost:8000");
  page.onMessage.fire({ id: 1, request: request("GetLastErrorDesc", "a") });
  b.hosts[0].limit = 10;
  page.onMessage.fire({ id: 2, request: request("SignMsgPKCS7", "big", ["x".repeat(100), "SHA-256", true]) });
  page.onMessage.fire({ id: 3, request: { function: "Sign Msg", params: [], randomId: "bad" } });
  assert.deepEqual(
    page.sent.map((m) => [m.id, m.response.errorcode]),
    [
      [2, -2147467259],
      [3, -2147467259],
    ],
  );
  assert.match(page.sent[0].response.extensionError, /maximum allowed length/);
  assert.equal(b.timers.size, 1); // only the request that reached the host waits
});

// The content script in a page, with the background's end of its port in reach.
function loadContent() {
  const pagePosts = [];
  const listeners = { message: [], pagehide: [] };
  const ports = [];
  const window = {
    location: { origin: "http://localhost:8000" },
    addEventListener(type, f) {
      assert.ok(type in listeners, type);
      listeners[type].push(f);
    },
    postMessage(message, origin) {
      assert.equal(origin, "http://localhost:8000");
      pagePosts.push(message);
    },
  };
  const chrome = {
    runtime: {
      lastError: undefined,
      connect({ name }) {
        const port = new Port(name, null);
        ports.push(port);
        return port;
      },
    },
  };
  const context = vm.createContext({ window, chrome, URL });
  for (const file of ["protocol.js", "content.js"]) {
    vm.runInContext(fs.readFileSync(path.join(EXTENSION, file), "utf8"), context, { filename: file });
  }
  return {
    ports,
    pagePosts,
    send(data) {
      for (const f of listeners.message) f({ source: window, origin: window.location.origin, data });
    },
    leave() {
      for (const f of listeners.pagehide) f({ persisted: true });
    },
  };
}

test("the content script answers every request the page can tell apart", () => {
  const c = loadContent();
  c.send({ source: "zelvane-page", request: request("GetLastErrorDesc", "one") });
  assert.equal(c.ports.length, 1);
  const [port] = c.ports;
  port.limit = 64;
  c.send({ source: "zelvane-page", request: request("SignMsgPKCS7", "huge", ["x".repeat(100), "SM3", true]) });
  c.send({ source: "zelvane-page", request: request("SignMsgPKCS7", "number", [1, "SM3", true]) });
  c.send({ source: "zelvane-page", request: { function: "X", params: [1] } }); // nothing to answer to
  port.limit = Infinity;
  const tooLarge = "x".repeat(64 * 1024 * 1024);
  c.send({ source: "zelvane-page", request: request("SignMsgPKCS7", "64MiB", [tooLarge, "SM3", true]) });
  assert.deepEqual(
    c.pagePosts.map((m) => [m.response.randomId, m.response.errorcode]),
    [
      ["huge", -2147467259],
      ["number", -2147467259],
      ["64MiB", -2147467259],
    ],
  );
  assert.equal(port.sent.length, 1, "only the first request went to the background");
  // The answer comes back under the page's randomId; the extension going away fails the rest.
  c.send({ source: "zelvane-page", request: request("GetLastErrorDesc", "two") });
  port.onMessage.fire({ id: port.sent[0].id, response: { function: "GetLastErrorDesc", errorcode: 0, result: "x" } });
  port.onDisconnect.fire();
  assert.deepEqual(
    c.pagePosts.slice(3).map((m) => [m.response.randomId, m.response.errorcode]),
    [
      ["one", 0],
      ["two", -2147467259],
    ],
  );
  // The next request opens a new port.
  c.send({ source: "zelvane-page", request: request("GetLastErrorDesc", "three") });
  assert.equal(c.ports.length, 2);
});

test("leaving the page closes its port, and coming back opens a new one", () => {
  const c = loadContent();
  c.send({ source: "zelvane-page", request: request("SelectCertificate", "one", ["", "", "", "x"]) });
  c.leave();
  assert.equal(c.ports[0].connected, false);
  assert.deepEqual(
    c.pagePosts.map((m) => [m.response.randomId, m.response.errorcode]),
    [["one", -2147467259]],
  );
  c.send({ source: "zelvane-page", request: request("GetLastErrorDesc", "two") });
  assert.equal(c.ports.length, 2);
  assert.equal(c.ports[1].sent.length, 1);
});
