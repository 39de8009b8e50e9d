#!/usr/bin/python3
# The viewer's UI Automation providers as a screen reader sees them: on a display of its own and
# a private D-Bus session (the caller starts both), the probe shows a PDF; through AT-SPI this
# finds the document by its role, reads its name and text, and each page's name and text, which
# must hold the words pdftotext reads on that page. Closing the document must empty the canvas's
# element (children-changed seen). Argument: the probe program.
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi
from gi.repository import GLib

TIMEOUT = 60


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def find(root, predicate, depth=0):
    if root is None or depth > 12:
        return None
    try:
        if predicate(root):
            return root
        for i in range(root.childCount):
            found = find(root.getChildAtIndex(i), predicate, depth + 1)
            if found is not None:
                return found
    except Exception:
        return None
    return None


def text_of(acc):
    text = acc.queryText()
    return text.getText(0, -1)


def pdftotext_words(path, page):
    out = subprocess.run(["pdftotext", "-f", str(page), "-l", str(page), path, "-"],
                         check=True, capture_output=True, text=True).stdout
    return out.split()


def main():
    probe = sys.argv[1]
    scratch = tempfile.mkdtemp(prefix="zelvane-uia-")
    # Under the sanitizers the probe's exit also shows that no provider was left behind.
    proc = subprocess.Popen([probe, scratch], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    try:
        path = proc.stdout.readline().strip()
        if not path:
            fail("the probe did not start")
        app_name = os.path.basename(probe)

        deadline = time.time() + TIMEOUT
        doc = None
        while doc is None and time.time() < deadline:
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                if app is not None and app.name == app_name:
                    doc = find(app, lambda a: a.getRole() == pyatspi.ROLE_DOCUMENT_FRAME)
            if doc is None:
                time.sleep(0.5)
        if doc is None:
            fail("no document in the accessible tree of " + app_name)

        if doc.name != os.path.basename(path):
            fail("document name %r" % doc.name)
        doc_words = text_of(doc).split()
        pages = [doc.getChildAtIndex(i) for i in range(doc.childCount)]
        if len(pages) != 4:
            fail("%d pages" % len(pages))
        all_words = []
        for n, page in enumerate(pages, start=1):
            if page.getRole() != pyatspi.ROLE_PAGE or page.name != "Page %d" % n:
                fail("page %d: role %s, name %r" % (n, page.getRoleName(), page.name))
            expected = pdftotext_words(path, n)
            got = text_of(page).split()
            if got != expected:
                fail("page %d: words %r, pdftotext %r" % (n, got, expected))
            all_words += expected
            if n == 1:
                # The first page is on the screen, inside the document's place.
                px, py, pw, ph = page.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                dx, dy, dw, dh = doc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                if pw <= 0 or ph <= 0 or dw <= 0 or not (dx <= px < dx + dw and dy <= py < dy + dh):
                    fail("page 1 at %r, document at %r" % ((px, py, pw, ph), (dx, dy, dw, dh)))
        if doc_words != all_words:
            fail("document words %r" % doc_words)
        print("read %s: %d pages, %d words" % (doc.name, len(pages), len(all_words)), flush=True)

        # Closing the document: the canvas's element loses its child and says so.
        canvas = doc.parent
        seen = []

        def on_event(event):
            if event.type.startswith("object:children-changed:remove") and \
                    event.source == canvas:
                seen.append(event.type)

        pyatspi.Registry.registerEventListener(on_event, "object:children-changed")
        proc.stdin.write("close\n")
        proc.stdin.flush()
        end = time.time() + 20

        def check():
            if seen or time.time() > end:
                pyatspi.Registry.stop()
                return False
            return True

        GLib.timeout_add(100, check)
        pyatspi.Registry.start()
        pyatspi.Registry.deregisterEventListener(on_event, "object:children-changed")
        if not seen:
            fail("no children-changed from the canvas after closing the document")
        if canvas.childCount != 0:
            fail("the canvas still has %d children" % canvas.childCount)
        print("closed: %s" % seen[0], flush=True)
    finally:
        try:
            proc.stdin.write("quit\n")
            proc.stdin.flush()
        except Exception:
            pass
        try:
            code = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            fail("the probe did not end")
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    if code != 0:
        fail("the probe ended with %d" % code)
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
