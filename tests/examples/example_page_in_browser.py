#!/usr/bin/env python3
"""The example page and extension in a real browser, as a user has them.

A headless browser (Chromium, or Firefox ESR) runs with the example extension loaded and the
host's manifest installed where that browser looks for it (Chromium: inside its profile folder;
Firefox: under $HOME). The example page is served on 127.0.0.1 and opened from two origins
(http://127.0.0.1:PORT and http://localhost:PORT). Through the page's own script interface
(window.zelvane) the test selects, signs, verifies, makes and opens envelopes for RSA and SM2,
and checks the answers the page got:

- each origin has a host of its own: a selection made on one is not seen on the other;
- a request with a lone surrogate, one above the extension's 64 MiB limit, one within it that
  Chromium refuses to carry, and one the extension refuses are each answered, and the page's
  host stays as it was;
- an answer above the 1 MiB a host may send ends that page's host only, and the page's next
  request starts a new one;
- closing a tab and navigating away end that page's host.

Chromium is driven over the DevTools protocol on a pipe (--remote-debugging-pipe: file
descriptors 3 and 4, NUL-terminated JSON), Firefox over Marionette (TCP on 127.0.0.1,
length-prefixed JSON), both with nothing but the standard library.

Exit codes: 0 passed, 1 failed, 77 skipped (the browser is not installed).
"""

import argparse
import base64
import functools
import http.server
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIPPED = 77
CHROME_EXTENSION_ID = "iaojomaoakepaahbihcjcooancdjldjb"
FIREFOX_EXTENSION_ID = "bramel-example@zelvane.invalid"
# The host's answer to signing before a certificate was selected ("Certificate is not ready.").
CERT_NOT_READY = 0xA0072001 - (1 << 32)
E_INVALIDARG = 0x80070057 - (1 << 32)
# What the extension answers when a request never reached the host (E_FAIL).
EXTENSION_FAILURE = 0x80004005 - (1 << 32)
# The extension refuses requests above 64 MiB, and Chromium carries no extension message above
# 64 MiB of its own count.
OVERSIZE = 65 * 1024 * 1024
WIDE_OVERSIZE = 40 * 1024 * 1024
LONG_REQUEST = 2 * 1024 * 1024
# Data whose attached signature, in Base64, is longer than the 1 MiB the host may answer.
LONG_SIGNED_DATA = 900 * 1024
STEP_TIMEOUT = 30.0


class Failure(Exception):
    pass


def log(text):
    print(text, flush=True)


def brief(answer):
    """An answer for a message, long texts shortened."""
    if not isinstance(answer, dict):
        return repr(answer)
    return repr({k: (v[:40] + "...(%d)" % len(v) if isinstance(v, str) and len(v) > 60 else v)
                 for k, v in answer.items()})


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_until(predicate, what, timeout=STEP_TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.1)


def find_program(candidates):
    for name in candidates:
        path = name if os.path.isabs(name) else shutil.which(name)
        if path and os.access(path, os.X_OK):
            return path
    return ""


class Page:
    """One tab showing the example page; the browser drivers below fill in evaluate()."""

    def __init__(self, url):
        self.url = url

    def wait_ready(self):
        wait_until(lambda: self.evaluate("document.readyState === 'complete' && "
                                         "typeof window.zelvane === 'object'"),
                   "the example page at " + self.url)
        check(self.evaluate("zelvane.ready") is True,
              "the example extension did not answer on " + self.url)

    def run(self, operation, *args):
        """Calls zelvane.operation(args) on the page; returns the host's answer."""
        expression = "zelvane.%s(%s)" % (operation, ", ".join(json.dumps(a) for a in args))
        answer = self.evaluate(expression)
        check(isinstance(answer, dict) and "errorcode" in answer,
              "%s on %s: no answer (%s)" % (operation, self.url, brief(answer)))
        return answer

    def succeed(self, operation, *args):
        answer = self.run(operation, *args)
        check(answer["errorcode"] == 0,
              "%s on %s failed: %s" % (operation, self.url, brief(answer)))
        return answer


class Browser:
    """What the drivers share: a process in a session of its own, and its log."""

    def __init__(self, args, env, log_path):
        self.log_path = log_path
        with open(log_path, "wb") as out:
            self.process = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=out, start_new_session=True,
                                            **self.popen_extra())

    def popen_extra(self):
        return {}

    def log_tail(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join([line for line in f if "dbus" not in line.lower()][-20:])
        except OSError:
            return ""

    def stop(self):
        try:
            self.quit()
        except (Failure, OSError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        # Whatever is left of the browser's own processes (it leads its own process group).
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except OSError:
            pass
        self.process.wait()


class Chromium(Browser):
    """The DevTools protocol over the browser's pipe."""

    name = "Chromium"
    limits_extension_messages = True
    FLAGS = [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--no-default-browser-check",
        # Without these the browser reaches out to the network, which is closed here.
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-dev-shm-usage",
        "--remote-debugging-pipe",
    ]

    @staticmethod
    def find(given):
        return find_program([given] if given else ["/usr/lib/chromium/chromium", "chromium"])

    @staticmethod
    def install_manifest(installer, host, work, env):
        subprocess.run([installer, "--host", host, "--profile", os.path.join(work, "profile"),
                        "--chrome-extension", CHROME_EXTENSION_ID],
                       env=env, check=True, stdout=subprocess.DEVNULL, timeout=STEP_TIMEOUT)

    def __init__(self, program, work, extension, env):
        to_browser_read, self.to_browser = os.pipe()
        self.from_browser, from_browser_write = os.pipe()
        self.pipe_ends = (to_browser_read, from_browser_write)
        args = [program] + self.FLAGS + [
            "--user-data-dir=" + os.path.join(work, "profile"),
            "--load-extension=" + extension,
            "--disable-extensions-except=" + extension,
            "about:blank",
        ]
        super().__init__(args, env, os.path.join(work, "browser.log"))
        os.close(to_browser_read)
        os.close(from_browser_write)
        self.buffer = b""
        self.next_id = 0

    def prepare(self, extension):
        def loaded():
            targets = self.call("Target.getTargets")["targetInfos"]
            prefix = "chrome-extension://%s/" % CHROME_EXTENSION_ID
            return any(t["url"].startswith(prefix) for t in targets)
        wait_until(loaded, "the example extension's background (id %s)" % CHROME_EXTENSION_ID)

    def popen_extra(self):
        read_end, write_end = self.pipe_ends

        def pipes():
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)
        return {"pass_fds": (3, 4), "preexec_fn": pipes}

    def call(self, method, params=None, session=None, timeout=STEP_TIMEOUT):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self.to_browser, data):]
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" in self.buffer:
                text, self.buffer = self.buffer.split(b"\0", 1)
                answer = json.loads(text)
                if answer.get("id") == self.next_id:
                    if "error" in answer:
                        raise Failure("%s: %s" % (method, answer["error"].get("message")))
                    return answer.get("result", {})
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("no answer from the browser to %s within %.0f s" % (method, timeout))
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if ready:
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise Failure("the browser closed its DevTools pipe during " + method)
                self.buffer += chunk

    def open(self, url):
        return ChromiumPage(self, url)

    def quit(self):
        self.call("Browser.close", timeout=5)


class ChromiumPage(Page):
    def __init__(self, browser, url):
        super().__init__(url)
        self.browser = browser
        self.target = browser.call("Target.createTarget", {"url": url})["targetId"]
        self.session = browser.call(
            "Target.attachToTarget", {"targetId": self.target, "flatten": True})["sessionId"]
        self.wait_ready()

    def evaluate(self, expression, timeout=STEP_TIMEOUT):
        result = self.browser.call("Runtime.evaluate", {
            "expression": expression,
            "awaitPromise": True,
            "returnByValue": True,
        }, session=self.session, timeout=timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise Failure("%s on %s: %s" % (expression[:80], self.url, text))
        return result["result"].get("value")

    def navigate(self, url):
        self.browser.call("Page.navigate", {"url": url}, session=self.session)

    def close(self):
        self.browser.call("Target.closeTarget", {"targetId": self.target})


class Firefox(Browser):
    """Marionette: "LENGTH:" and a JSON array, both ways, on a TCP port of 127.0.0.1."""

    name = "Firefox"
    # Firefox carries messages of any size, only slowly.
    limits_extension_messages = False
    PREFS = {
        # Marionette picks a free port and writes it into the profile folder.
        "marionette.port": 0,
        "browser.shell.checkDefaultBrowser": False,
        "browser.startup.homepage_override.mstone": "ignore",
        "datareporting.policy.dataSubmissionEnabled": False,
        "toolkit.telemetry.reportingpolicy.firstRun": False,
        "app.update.disabledForTesting": True,
        "extensions.autoDisableScopes": 0,
        # Nothing reaches out to the network, which is closed here.
        "network.proxy.type": 0,
        "app.normandy.enabled": False,
        "browser.safebrowsing.update.enabled": False,
        "extensions.update.enabled": False,
        "services.settings.server": "http://127.0.0.1:9/",
    }

    @staticmethod
    def find(given):
        return find_program([given] if given else ["firefox-esr", "firefox"])

    @staticmethod
    def install_manifest(installer, host, work, env):
        # Firefox reads the user's folder whatever its profile: $HOME is the test's own.
        subprocess.run([installer, "--host", host, "--firefox-extension", FIREFOX_EXTENSION_ID],
                       env=env, check=True, stdout=subprocess.DEVNULL, timeout=STEP_TIMEOUT)

    def __init__(self, program, work, extension, env):
        profile = os.path.join(work, "profile")
        with open(os.path.join(profile, "user.js"), "w") as f:
            for name, value in self.PREFS.items():
                f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
        args = [program, "--headless", "--marionette", "--no-remote", "--profile", profile,
                "about:blank"]
        super().__init__(args, dict(env, MOZ_HEADLESS="1"), os.path.join(work, "browser.log"))
        self.port_file = os.path.join(profile, "MarionetteActivePort")
        self.socket = None

    def prepare(self, extension):
        port_file = self.port_file
        wait_until(lambda: os.path.exists(port_file), "Marionette to listen")
        port = int(wait_until(lambda: open(port_file).read().strip(), "Marionette's port"))
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=STEP_TIMEOUT)
        self.buffer = b""
        self.next_id = 0
        self.receive(STEP_TIMEOUT)  # the greeting
        self.call("WebDriver:NewSession", {"capabilities": {}})
        self.call("WebDriver:SetTimeouts", {"script": 90000})
        check(self.call("Addon:Install", {"path": extension, "temporary": True}).get("value")
              == FIREFOX_EXTENSION_ID, "the example extension was not installed")
        self.blank = self.call("WebDriver:GetWindowHandle")["value"]
        self.current = self.blank

    def receive(self, timeout):
        self.socket.settimeout(timeout)
        while True:
            length, colon, rest = self.buffer.partition(b":")
            if colon and len(rest) >= int(length):
                self.buffer = rest[int(length):]
                return json.loads(rest[:int(length)])
            try:
                chunk = self.socket.recv(1 << 20)
            except socket.timeout:
                raise Failure("no answer from Marionette within %.0f s" % timeout)
            if not chunk:
                raise Failure("Marionette closed its connection")
            self.buffer += chunk

    def call(self, command, params=None, timeout=STEP_TIMEOUT):
        self.next_id += 1
        data = json.dumps([0, self.next_id, command, params or {}]).encode()
        self.socket.sendall(str(len(data)).encode() + b":" + data)
        while True:
            _, id, error, result = self.receive(timeout)
            if id == self.next_id:
                break
        if error:
            raise Failure("%s: %s" % (command, error.get("message") or error.get("error")))
        return result or {}

    def switch(self, handle):
        if self.current != handle:
            self.call("WebDriver:SwitchToWindow", {"handle": handle})
            self.current = handle

    def open(self, url):
        return FirefoxPage(self, url)

    def quit(self):
        if self.socket:
            self.call("Marionette:Quit", {"flags": ["eForceQuit"]}, timeout=5)


class FirefoxPage(Page):
    def __init__(self, browser, url):
        super().__init__(url)
        self.browser = browser
        self.handle = browser.call("WebDriver:NewWindow", {"type": "tab"})["handle"]
        self.navigate(url)
        self.wait_ready()

    def evaluate(self, expression, timeout=STEP_TIMEOUT):
        self.browser.switch(self.handle)
        try:
            result = self.browser.call("WebDriver:ExecuteScript", {
                "script": "return %s;" % expression, "args": []}, timeout=timeout + 5)
        except Failure as e:
            raise Failure("%s on %s: %s" % (expression[:80], self.url, e))
        return result.get("value")

    def navigate(self, url):
        self.browser.switch(self.handle)
        self.browser.call("WebDriver:Navigate", {"url": url})

    def close(self):
        self.browser.switch(self.handle)
        self.browser.call("WebDriver:CloseWindow")
        self.browser.switch(self.browser.blank)


BROWSERS = {"chromium": Chromium, "firefox": Firefox}


def host_processes(host, home):
    """Pids of the host program running with the test's own ZELVANE_HOME."""
    real = os.path.realpath(host)
    wanted = b"ZELVANE_HOME=" + os.fsencode(home)
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath("/proc/%s/exe" % entry) != real:
                continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if wanted in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            continue
    return pids


def wait_for_hosts(host, home, count, why):
    wait_until(lambda: len(host_processes(host, home)) == count,
               "%d host process(es) %s (running: %d)"
               % (count, why, len(host_processes(host, home))))


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(folder):
    handler = functools.partial(QuietHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def openssl_content(signature):
    """The content of an attached PKCS#7 signature, as openssl verifies it."""
    result = subprocess.run(
        ["openssl", "cms", "-verify", "-noverify", "-inform", "DER", "-binary"],
        input=base64.b64decode(signature), capture_output=True, timeout=STEP_TIMEOUT)
    check(result.returncode == 0,
          "openssl does not verify the page's signature: " + result.stderr.decode(errors="replace"))
    return result.stdout.decode()


def operations_on(page, algorithm):
    """select, sign, verify, envelope and open on one page; returns the signature."""
    log("  %s on %s" % (algorithm, page.url))
    page.evaluate("zelvane.useAlgorithm(%s)" % json.dumps(algorithm))
    message = page.evaluate("document.getElementById('message').value")
    check(page.succeed("selectSigning")["result"] is True, "no signing certificate selected")
    signature = page.succeed("sign")["result"]
    check(isinstance(signature, str) and len(signature) > 100, "no signature: %r" % signature)
    check(page.succeed("verify")["result"] is True, "the page's signature does not verify")
    check(page.succeed("selectEncryption")["result"] is True, "no encryption certificate selected")
    envelope = page.succeed("envelope")["result"]
    check(isinstance(envelope, str) and len(envelope) > 100, "no envelope: %r" % envelope)
    opened = page.succeed("open")["result"]
    check(opened == message, "the opened envelope is %r, not %r" % (opened, message))
    return signature, message


def sign_cert_type(page):
    return page.succeed("call", "GetSignCertInfo", ["CertType"])["result"]


def scenario(browser, port, host, home):
    a = browser.open("http://127.0.0.1:%d/" % port)

    log("The operations, from the page's script interface")
    signature, message = operations_on(a, "RSA")
    check(openssl_content(signature) == message, "the RSA signature holds another content")
    operations_on(a, "SM2")
    failed = a.evaluate("document.querySelectorAll('#log .failed').length")
    answered = a.evaluate("document.querySelectorAll('#log .ok').length")
    check(failed == 0 and answered == 12,
          "the page lists %d answers that succeeded and %d that failed" % (answered, failed))
    wait_for_hosts(host, home, 1, "for the first page")

    log("A second origin gets a host of its own")
    b = browser.open("http://localhost:%d/" % port)
    b.evaluate("zelvane.useAlgorithm('SM2')")
    answer = b.run("sign")
    check(answer["errorcode"] == CERT_NOT_READY,
          "signing on a second origin without a selection answered " + brief(answer))
    wait_for_hosts(host, home, 2, "for two origins")
    b.evaluate("zelvane.useAlgorithm('RSA')")
    b.succeed("selectSigning")
    check(sign_cert_type(b) == "RSA", "the second origin's selection is not its own")
    check(sign_cert_type(a) == "SM2", "the first origin's selection changed with the second's")

    log("Requests the host cannot take are answered")
    # A lone surrogate: the host may refuse it or replace it, but it answers, in order.
    answer = a.run("call", "SignMsgPKCS7", ["\ud800", "SHA-256", True])
    log("    lone surrogate: errorcode %s" % answer["errorcode"])
    answer = a.evaluate(
        "zelvane.call('SignMsgPKCS7', ['x'.repeat(%d), 'SM3', true])" % OVERSIZE, timeout=90)
    check(isinstance(answer, dict) and answer.get("errorcode") == EXTENSION_FAILURE,
          "a request of 65 MiB answered " + brief(answer))
    log("    65 MiB: %s" % answer.get("extensionError"))
    if browser.limits_extension_messages:
        # Fewer characters than the content script's limit, more bytes than the browser's.
        answer = a.evaluate("zelvane.call('SignMsgPKCS7', ['\u4e2d'.repeat(%d), 'SM3', true])"
                            % WIDE_OVERSIZE, timeout=90)
        check(isinstance(answer, dict) and answer.get("errorcode") == EXTENSION_FAILURE,
              "a request of 40 Mi Chinese characters answered " + brief(answer))
        log("    40 Mi Chinese characters: %s" % answer.get("extensionError"))
    answer = a.run("call", "SignMsgPKCS7", [1, "SM3", True])
    check(answer["errorcode"] == EXTENSION_FAILURE, "a number as data answered " + brief(answer))
    # Requests are not held to the 1 MiB of answers: this one reaches the host, which refuses
    # the info type.
    answer = a.evaluate("zelvane.call('GetSignCertInfo', ['x'.repeat(%d)])" % LONG_REQUEST)
    check(isinstance(answer, dict) and answer.get("errorcode") == E_INVALIDARG,
          "a request of 2 MiB answered " + brief(answer))
    # The page's own host went on, with its selection.
    check(sign_cert_type(a) == "SM2", "the first page's host lost its selection")
    wait_for_hosts(host, home, 2, "after the refused requests")

    log("An answer too long for the browser ends only that page's host")
    answer = b.run("call", "SignMsgPKCS7", ["y" * LONG_SIGNED_DATA, "SHA-256", True])
    check(answer["errorcode"] == EXTENSION_FAILURE and "extensionError" in answer,
          "a signature above 1 MiB answered " + brief(answer))
    log("    %s" % answer["extensionError"])
    wait_for_hosts(host, home, 1, "after the second page's host ended")
    check(sign_cert_type(a) == "SM2", "the first page's host ended with the second's")
    answer = b.run("sign")
    check(answer["errorcode"] == CERT_NOT_READY,
          "the second page's new host signed without a selection: " + brief(answer))
    wait_for_hosts(host, home, 2, "after the second page's next request")

    log("Closing a tab and navigating away end that page's host")
    a.close()
    wait_for_hosts(host, home, 1, "after the first tab closed")
    b.navigate("about:blank")
    wait_for_hosts(host, home, 0, "after the second page went away")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--browser", choices=sorted(BROWSERS), required=True)
    parser.add_argument("--program", default="", help="the browser's program")
    parser.add_argument("--host", required=True)
    parser.add_argument("--store-tool", required=True)
    parser.add_argument("--install-manifest", required=True)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--page", required=True)
    args = parser.parse_args()

    kind = BROWSERS[args.browser]
    program = kind.find(args.program)
    if not program:
        log("SKIPPED: %s is not installed" % kind.name)
        return SKIPPED

    work = tempfile.mkdtemp(prefix="zelvane-browser-")
    home = os.path.join(work, "zelvane")
    for folder in (home, os.path.join(work, "profile"), os.path.join(work, "home")):
        os.mkdir(folder)
    env = dict(os.environ, HOME=os.path.join(work, "home"), ZELVANE_HOME=home)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    host = os.path.realpath(args.host)
    browser = None
    server = None
    try:
        subprocess.run([args.store_tool, "demo"], env=env, check=True, stdout=subprocess.DEVNULL,
                       timeout=STEP_TIMEOUT)
        kind.install_manifest(args.install_manifest, host, work, env)
        server = serve(args.page)
        extension = os.path.realpath(args.extension)
        browser = kind(program, work, extension, env)
        browser.prepare(extension)
        scenario(browser, server.server_address[1], host, home)
        log("PASSED")
        return 0
    except (Failure, subprocess.SubprocessError, OSError) as e:
        log("FAILED (%s): %s" % (kind.name, e))
        if browser:
            log("The browser's last lines:\n" + browser.log_tail())
        return 1
    finally:
        if browser:
            browser.stop()
        for pid in host_processes(host, home):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if server:
            server.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
