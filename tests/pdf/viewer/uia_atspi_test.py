#!/usr/bin/python3
# The viewer's UI Automation providers as a screen reader sees them: on a display of its own and
# a private D-Bus session (the caller starts both), the probe shows a PDF; through AT-SPI this
# finds the document by its role, reads its name and text, and each page's name and text, which
# must hold the words pdftotext reads on that page. A screen reader's calls on a page and on the
# document must give the words and lines the text range provider finds (the probe prints them),
# extents where the text is drawn, the word under a point, a caret and a selection; focus, caret
# and selection events are counted while the focus and the selection move. A 2,000-page
# document's length must be right within 5 s. Closing the document must empty the canvas's
# element (children-changed seen). The viewer's frame, its menus, its sidebar's outline of
# thousands of entries and every page of its print dialog (a print server of the test's own
# gives it a printer), walked the same way, name every control; selecting and opening in the
# outline and typing a page number are heard, and its tabs are reached and switched by keys;
# its Properties window reads as name and value labels; the dialogs that open on a combo box's
# edit are heard there with the combo box's label. A window's area dropped by a reader while it hears the area's last child go ends
# cleanly. A CHM's page is read inside the viewer's frame, named by its title, and has the focus
# after a click on it and on the next page. Arguments: the probe program, the viewer program.
import os
import shutil
import subprocess
import sys
import tempfile
import time

import json

import gi
import pyatspi
gi.require_version("Gdk", "3.0")
from gi.repository import Atspi, Gdk, GLib

TIMEOUT = 60
# How long a wait for something that must come may last: it ends as soon as it comes, and the
# limit only ends a run in which it never does (on a loaded machine answers take seconds).
EVENT_SECONDS = 30
# How long a reader's call waits for the application's answer. The library's own limit (800 ms
# once an application has run 15 s) is a guess at a quiet machine: beside a parallel test run a
# busy window's thread or the browser's process answers later, and the call would fail though
# the answer was on its way. A call never answered still fails, after this.
Atspi.set_timeout(20000, 30000)


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def find(root, predicate, depth=0):
    """The first accessible under root that predicate holds for; a tree's items are not looked
    through (a big outline has thousands)."""
    if root is None or depth > 12:
        return None
    try:
        if predicate(root):
            return root
        if root.getRole() == pyatspi.ROLE_TREE:
            return None
        for i in range(root.childCount):
            found = find(root.getChildAtIndex(i), predicate, depth + 1)
            if found is not None:
                return found
    except Exception as e:  # gone while walked, or a call that timed out
        LAST_WALK_ERROR[0] = "%s: %s" % (type(e).__name__, e)
        return None
    return None


# The last error a walk met, told when nothing was found.
LAST_WALK_ERROR = [""]


def text_of(acc):
    text = acc.queryText()
    return text.getText(0, -1)


def pdftotext_words(path, page):
    out = subprocess.run(["pdftotext", "-f", str(page), "-l", str(page), path, "-"],
                         check=True, capture_output=True, text=True).stdout
    return out.split()


def pump(seconds, done=lambda: False):
    """Runs the AT-SPI loop until done() or the time is up."""
    end = time.time() + seconds

    def check():
        if done() or time.time() > end:
            pyatspi.Registry.stop()
            return False
        return True

    GLib.timeout_add(50, check)
    pyatspi.Registry.start()


def find_document(app_name, timeout=TIMEOUT):
    return wait_for(app_name, lambda a: a.getRole() == pyatspi.ROLE_DOCUMENT_FRAME, timeout)


def apps_named(what):
    """The running applications named what on the bus; one that ended (an earlier case's program)
    while it was still listed is left out."""
    found = []
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        try:
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == what:
                found.append(app)
        except GLib.GError as e:
            LAST_WALK_ERROR[0] = "%s: %s" % (type(e).__name__, e)
    return found


def wait_for(what, predicate, seconds=30):
    """The first accessible of the application what that predicate holds for, looked for until
    it comes; None when it does not."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        for app in apps_named(what):
            found = find(app, predicate)
            if found is not None:
                return found
        time.sleep(0.3)
    return None


def windows_of(what):
    """The roles and names of the application what's windows, for a failure's message."""
    try:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == what:
                return [(w.getRoleName(), w.name) for w in
                        (app.getChildAtIndex(j) for j in range(app.childCount))]
    except GLib.GError as e:
        return "unreadable: %s" % e
    return []


def ask(proc, line):
    proc.stdin.write(line + "\n")
    proc.stdin.flush()
    return json.loads(proc.stdout.readline())


def check_reading(proc, doc, page, page_no):
    """The calls a screen reader reads with, on a page and at the same place in the document."""
    units = ask(proc, "units %d" % page_no)
    pt = page.queryText()
    dt = doc.queryText()
    text = pt.getText(0, -1)
    # Where the page starts in the document: the pages before it and one character after each.
    base = 0
    for i in range(page_no - 1):
        base += doc.getChildAtIndex(i).queryText().characterCount + 1
    if dt.getText(base, base + len(text)) != text:
        fail("page %d is not at %d in the document" % (page_no, base))
    for kind, granularity in (("words", pyatspi.TEXT_GRANULARITY_WORD),
                              ("lines", pyatspi.TEXT_GRANULARITY_LINE)):
        for s, e in units[kind]:
            for o in range(s, e):
                for acc, shift in ((pt, 0), (dt, base)):
                    got = acc.getStringAtOffset(o + shift, granularity)
                    if (got[1], got[2]) != (s + shift, e + shift) or got[0] != text[s:e]:
                        fail("page %d %s at %d (+%d): %r, the provider's %r" %
                             (page_no, kind, o, shift, got, (text[s:e], s, e)))
    # Orca's boundaries: a word from its start to the next one, a line with its end.
    for s, e in units["words"]:
        got = pt.getTextAtOffset(s, pyatspi.TEXT_BOUNDARY_WORD_START)
        if got[1] != s or not got[0].startswith(text[s:e]):
            fail("word start at %d: %r" % (s, got))
    for s, e in units["lines"]:
        got = dt.getTextAtOffset(base + s, pyatspi.TEXT_BOUNDARY_LINE_START)
        if (got[1], got[0][:e - s]) != (base + s, text[s:e]):
            fail("line at %d: %r" % (base + s, got))
    return units


def dark_box(x, y, w, h):
    """The box of the dark pixels drawn in a rectangle of the screen, 2 pixels wider on each side
    (the lines above and below may reach into it: no margin there)."""
    m = 2
    pix = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x - m, y, w + 2 * m, h)
    data, stride, n = pix.get_pixels(), pix.get_rowstride(), pix.get_n_channels()
    xs, ys = [], []
    for j in range(pix.get_height()):
        for i in range(pix.get_width()):
            o = j * stride + i * n
            if data[o] + data[o + 1] + data[o + 2] < 3 * 128:
                xs.append(i)
                ys.append(j)
    if not xs:
        return None
    return (x - m + min(xs), y + min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)


def check_big(probe, scratch):
    """A 2,000-page document: its length within 5 s, and the same when asked again."""
    proc = subprocess.Popen([probe, scratch, "2000"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        proc.stdout.readline()
        doc = find_document(os.path.basename(probe))
        if doc is None:
            fail("no document of 2,000 pages")
        expected = ask(proc, "count")["count"]
        began = time.time()
        count = doc.queryText().characterCount
        took = time.time() - began
        again = doc.queryText().characterCount
        if count != expected or again != expected or took > 5:
            fail("2,000 pages: %d characters after %.2f s, then %d; %d expected" %
                 (count, took, again, expected))
        print("2,000 pages: %d characters in %.2f s" % (count, took), flush=True)
    finally:
        proc.stdin.write("quit\n")
        proc.stdin.flush()
        proc.wait(timeout=60)


NAMED_ROLES = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_RADIO_BUTTON,
               pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_ENTRY, pyatspi.ROLE_LIST, pyatspi.ROLE_TREE,
               pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_MENU, pyatspi.ROLE_MENU_ITEM,
               pyatspi.ROLE_TREE_ITEM, pyatspi.ROLE_LIST_ITEM)

# A tree's items and a menu's are walked on their own: a few levels, not all of a big outline.
OWN_WALK = (pyatspi.ROLE_TREE, pyatspi.ROLE_MENU_BAR)


def controls(root, depth=0):
    """The controls a person can reach under root: shown, of a kind that needs a name."""
    found = []
    if root is None or depth > 14:
        return found
    showing = root.getState().contains(pyatspi.STATE_SHOWING)
    if root.getRole() in NAMED_ROLES and showing:
        found.append(root)
    if root.getRole() in OWN_WALK:
        return found
    for i in range(root.childCount):
        found += controls(root.getChildAtIndex(i), depth + 1)
    return found


def write_outlined_pdf(path, entries):
    """Three pages of text and an outline: two chapters (the first with two sections, shown
    closed) and entries more, all at the top level."""
    objects = {}
    pages = [10, 12, 14]
    for i, n in enumerate(pages):
        objects[n] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] " \
            "/Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % (n + 1)
        text = "BT /F1 18 Tf 30 120 Td (Chapter %d text) Tj ET" % (i + 1)
        objects[n + 1] = "<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text)
    objects[1] = "<< /Type /Catalog /Pages 2 0 R /Outlines 4 0 R /PageMode /UseOutlines >>"
    objects[2] = "<< /Type /Pages /Kids [%s] /Count 3 >>" % " ".join("%d 0 R" % n for n in pages)
    objects[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"
    top = [("Chapter 1", 0, ["Section 1.1", "Section 1.2"]), ("Chapter 2", 1, [])] + \
        [("Entry %d" % (k + 1), 2, []) for k in range(entries)]
    first = 100
    ids = []
    at = first
    for title, page, kids in top:
        ids.append((at, title, page, kids))
        at += 1 + len(kids)
    for k, (obj, title, page, kids) in enumerate(ids):
        links = ""
        if k > 0:
            links += " /Prev %d 0 R" % ids[k - 1][0]
        if k + 1 < len(ids):
            links += " /Next %d 0 R" % ids[k + 1][0]
        if kids:
            links += " /First %d 0 R /Last %d 0 R /Count -%d" % (obj + 1, obj + len(kids),
                                                                   len(kids))
        objects[obj] = "<< /Title (%s) /Parent 4 0 R /Dest [%d 0 R /Fit]%s >>" % (
            title, pages[page], links)
        for j, kid in enumerate(kids):
            kid_links = ""
            if j > 0:
                kid_links += " /Prev %d 0 R" % (obj + j)
            if j + 1 < len(kids):
                kid_links += " /Next %d 0 R" % (obj + j + 2)
            objects[obj + 1 + j] = "<< /Title (%s) /Parent %d 0 R /Dest [%d 0 R /Fit]%s >>" % (
                kid, obj, pages[page], kid_links)
    objects[4] = "<< /Type /Outlines /First %d 0 R /Last %d 0 R /Count %d >>" % (
        ids[0][0], ids[-1][0], len(ids))
    out = bytearray(b"%PDF-1.4\n")
    offsets = {}
    for n in sorted(objects):
        offsets[n] = len(out)
        out += ("%d 0 obj\n%s\nendobj\n" % (n, objects[n])).encode("latin-1")
    size = max(objects) + 1
    xref = len(out)
    out += ("xref\n0 %d\n0000000000 65535 f \n" % size).encode()
    for n in range(1, size):
        out += ("%010d 00000 n \n" % offsets[n] if n in offsets else "0000000000 65535 f \n").encode()
    out += ("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref)).encode()
    with open(path, "wb") as f:
        f.write(out)


def start_cupsd(folder):
    """A print server of the test's own with one queue that prints into a file, so that the
    print dialog opens; its process, or None when there is no cupsd."""
    if not os.access("/usr/sbin/cupsd", os.X_OK):
        return None
    for sub in ("cache", "state", "spool"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    sock = os.path.join(folder, "cups.sock")
    with open(os.path.join(folder, "cupsd.conf"), "w") as f:
        f.write("Listen %s\nLogLevel warn\nErrorLog %s/error_log\nBrowsing No\n"
                "WebInterface No\nDefaultAuthType None\n<Location />\nOrder allow,deny\n"
                "Allow all\n</Location>\n<Policy default>\n<Limit All>\nOrder deny,allow\n"
                "</Limit>\n</Policy>\n" % (sock, folder))
    with open(os.path.join(folder, "cups-files.conf"), "w") as f:
        f.write("ServerRoot {0}\nStateDir {0}/state\nCacheDir {0}/cache\nRequestRoot {0}/spool\n"
                "TempDir {0}/spool\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\n"
                "FileDevice Yes\n".format(folder))
    proc = subprocess.Popen(["/usr/sbin/cupsd", "-f", "-c", os.path.join(folder, "cupsd.conf"),
                             "-s", os.path.join(folder, "cups-files.conf")])
    os.environ["CUPS_SERVER"] = sock
    deadline = time.time() + 10
    while time.time() < deadline:
        r = subprocess.run(["lpstat", "-r"], capture_output=True, text=True)
        if "is running" in r.stdout:
            break
        time.sleep(0.1)
    ppd = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "print",
                       "file-printer.ppd")
    subprocess.run(["lpadmin", "-p", "Zelvane", "-v", "file://" + os.path.join(folder, "out.pdf"),
                    "-P", ppd, "-E"], check=True, capture_output=True)
    subprocess.run(["lpadmin", "-d", "Zelvane"], check=True, capture_output=True)
    return proc


def click_middle(acc):
    x, y, w, h = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"],
                   check=True)


def attributes(acc):
    return dict(a.split(":", 1) for a in acc.getAttributes())


def open_menu(app, frame, name):
    """Presses the menu button named name; the pop-up's menu once it is open."""
    button = find(frame, lambda x: x.getRole() == pyatspi.ROLE_PUSH_BUTTON and x.name == name)
    if button is None or not button.queryAction().doAction(0):
        fail("no menu button %r" % name)
    deadline = time.time() + 10
    while time.time() < deadline:
        for i in range(app.childCount):
            menu = find(app.getChildAtIndex(i), lambda x: x.getRole() == pyatspi.ROLE_MENU)
            if menu is not None and menu.childCount > 0:
                return menu
        time.sleep(0.2)
    fail("menu %r did not open" % name)


def labels(root, depth=0):
    """The texts of the labels under root."""
    if root is None or depth > 8:
        return []
    found = [root.name] if root.getRole() == pyatspi.ROLE_LABEL and root.name else []
    for i in range(root.childCount):
        found += labels(root.getChildAtIndex(i), depth + 1)
    return found


def check_menu_click(app, frame):
    """The View menu's Show Toolbar chosen with its click action: the toolbar goes."""
    menu = open_menu(app, frame, "View")
    item = find(menu, lambda x: x.getRole() == pyatspi.ROLE_MENU_ITEM and
                x.name == "Show Toolbar")
    if item is None or not item.queryAction().doAction(0):
        fail("no Show Toolbar to click")

    # The toolbar with the document's buttons; the menu bar's strip is a tool bar too and stays.
    def toolbar_shown():
        return find(frame, lambda x: x.getRole() == pyatspi.ROLE_TOOL_BAR and
                    x.getState().contains(pyatspi.STATE_SHOWING) and
                    find(x, lambda b: b.getRole() == pyatspi.ROLE_PUSH_BUTTON and
                         b.name == "Print") is not None) is not None

    pump(10, lambda: not toolbar_shown())
    if toolbar_shown():
        fail("clicking Show Toolbar left the toolbar shown")


def check_menus(app, frame):
    """The frame's menus, each opened from its button: every item named, with its shortcut and
    its check mark, and focused in turn as the keys go down the menu."""
    shortcuts, checked, names, focused = [], [], [], []
    for name in ("File", "View"):
        menu = open_menu(app, frame, name)
        for j in range(menu.childCount):
            item = menu.getChildAtIndex(j)
            if item.getRole() not in (pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_MENU) or not item.name:
                fail("%s item %d: %s %r" % (name, j, item.getRoleName(), item.name))
            names.append(item.name)
            action = item.queryAction()
            if item.getRole() == pyatspi.ROLE_MENU_ITEM and \
                    (action.nActions < 1 or action.getName(0) != "click"):
                fail("%s item %r has no click" % (name, item.name))
            key = action.getKeyBinding(0)
            if key:
                shortcuts.append((item.name, key))
            if item.getState().contains(pyatspi.STATE_CHECKED):
                checked.append(item.name)
        # Going down the menu with the keys: the focus is on each item in turn.
        heard = []

        def on_focus(event):
            if event.detail1 == 1 and event.source.getRole() == pyatspi.ROLE_MENU_ITEM:
                heard.append(event.source.name)

        pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
        for key in ("Down", "Down"):
            subprocess.run(["xdotool", "key", key], check=True)
            pump(1, lambda: len(heard) >= 2)
        pyatspi.Registry.deregisterEventListener(on_focus, "object:state-changed:focused")
        focused.append((name, heard))
        if len(heard) < 2 or any(h not in names for h in heard):
            fail("focus going down the %s menu: %r" % (name, heard))
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        pump(0.5)
    print("menu items %r; shortcuts %r; checked %r; focus going down %r" %
          (names, shortcuts, checked, focused), flush=True)
    if not shortcuts or not any(k.endswith("Ctrl+O") for n, k in shortcuts):
        fail("menu shortcuts %r" % shortcuts)


def check_chevron(app, frame):
    """A window too narrow for its toolbar: Tab goes on from the boxes to the toolbar's chevron,
    which a reader hears take the focus as the button "More", and whose action opens the menu of
    the entries past the toolbar's end. Readers see the button only while the chevron shows."""
    def more_showing():
        more = find(frame, lambda x: x.getRole() == pyatspi.ROLE_PUSH_BUTTON and x.name == "More")
        return more is not None and more.getState().contains(pyatspi.STATE_SHOWING)

    if more_showing():
        fail("a window with room for its toolbar shows a chevron")
    windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "outlined"],
                             capture_output=True, text=True).stdout.split()
    if not windows:
        fail("no window of the document to narrow")
    subprocess.run(["xdotool", "windowsize", "--sync", windows[0], "520", "600"], check=True)
    pump(EVENT_SECONDS, more_showing)
    if not more_showing():
        fail("the chevron of a narrow window is not shown to readers")
    heard = []

    def on_focus(event):
        if event.detail1 == 1:
            heard.append((event.source.getRoleName(), event.source.name))

    pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
    for _ in range(8):
        subprocess.run(["xdotool", "key", "Tab"], check=True)
        pump(1, lambda: heard and heard[-1] == ("push button", "More"))
        if heard and heard[-1] == ("push button", "More"):
            break
    pyatspi.Registry.deregisterEventListener(on_focus, "object:state-changed:focused")
    print("tab round a narrow window: %r" % heard, flush=True)
    if not heard or heard[-1] != ("push button", "More"):
        fail("Tab never reached the toolbar's chevron: %r" % heard)
    menu = open_menu(app, frame, "More")
    items = [menu.getChildAtIndex(j).name for j in range(menu.childCount)]
    print("the chevron's menu: %r" % items, flush=True)
    # The rotation buttons are the first to go.
    if not any(item.startswith("Rotate") for item in items):
        fail("the chevron's menu %r lacks the rotation buttons" % items)
    subprocess.run(["xdotool", "key", "Escape"], check=True)
    pump(0.5)


def check_tree(frame, entries):
    """The sidebar's outline: items named with their level and whether they open, read in good
    time even with thousands of them."""
    tree = find(frame, lambda x: x.getRole() == pyatspi.ROLE_TREE and
                x.getState().contains(pyatspi.STATE_SHOWING))
    if tree is None:
        fail("no sidebar tree")
    began = time.time()
    count = tree.childCount
    took = time.time() - began
    print("sidebar tree %r: %d items read in %.2f s" % (tree.name, count, took), flush=True)
    # Read in short visits to the window thread: the whole may take a while under the sanitizers
    # on a busy machine, the window never waits long.
    if count != entries + 2 or took > 15:
        fail("sidebar tree: %d items in %.2f s, %d expected" % (count, took, entries + 2))
    chapter = tree.getChildAtIndex(0)
    last = tree.getChildAtIndex(count - 1)
    if (chapter.getRole(), chapter.name, last.name) != \
            (pyatspi.ROLE_TREE_ITEM, "Chapter 1", "Entry %d" % entries):
        fail("tree items %s %r ... %r" % (chapter.getRoleName(), chapter.name, last.name))
    states = chapter.getState()
    section = chapter.getChildAtIndex(0)
    if not states.contains(pyatspi.STATE_EXPANDABLE) or states.contains(pyatspi.STATE_EXPANDED) \
            or section is None or section.name != "Section 1.1" or \
            attributes(section).get("level") != "2" or attributes(chapter).get("level") != "1":
        fail("Chapter 1: %r, its first child %r" %
             (attributes(chapter), section and (section.name, attributes(section))))
    if tree.getChildAtIndex(1).getState().contains(pyatspi.STATE_EXPANDABLE):
        fail("Chapter 2 has nothing to open")
    return tree


def count_events(kinds, act, until):
    """Counts the events of the kinds (by their first three parts) while act() runs and after,
    until until(counts) or 3 s."""
    counts = {}

    def on_event(event):
        parts = event.type.split(":")
        kind = parts[0] + ":" if parts[0] == "focus" else ":".join(parts[:3])
        counts[kind] = counts.get(kind, 0) + 1

    for k in kinds:
        pyatspi.Registry.registerEventListener(on_event, k)
    act()
    pump(EVENT_SECONDS, lambda: until(counts))
    for k in kinds:
        pyatspi.Registry.deregisterEventListener(on_event, k)
    return counts


def check_field_caret(field):
    """A field followed as a reader and a magnifier follow it: every key that moves the caret is
    heard with the caret where the key put it, a selection made with Shift is read back, and each
    character stands on the screen inside the field, one after the other, and is found there."""
    click_middle(field)
    pump(0.3)
    subprocess.run(["xdotool", "key", "ctrl+a", "BackSpace"], check=True)
    subprocess.run(["xdotool", "type", "--delay", "40", "1234"], check=True)
    text = field.queryText()
    pump(EVENT_SECONDS, lambda: text.getText(0, -1) == "1234")
    if text.getText(0, -1) != "1234":
        fail("the field reads %r after typing 1234" % text.getText(0, -1))
    moves = []

    def on_move(event):
        if event.source == field:
            moves.append(event.detail1)

    pyatspi.Registry.registerEventListener(on_move, "object:text-caret-moved")
    for key in ("Left", "Left", "Home", "End"):
        subprocess.run(["xdotool", "key", key], check=True)
        pump(0.5, lambda: len(moves) >= 1 and text.caretOffset == moves[-1])
    pump(EVENT_SECONDS, lambda: moves[-4:] == [3, 2, 0, 4])
    pyatspi.Registry.deregisterEventListener(on_move, "object:text-caret-moved")
    print("field caret moves %r, caret %d" % (moves, text.caretOffset), flush=True)
    if moves[-4:] != [3, 2, 0, 4] or text.caretOffset != 4:
        fail("caret moves heard %r, caret %d" % (moves, text.caretOffset))
    selections = []

    def on_selection(event):
        if event.source == field:
            selections.append(event.type)

    pyatspi.Registry.registerEventListener(on_selection, "object:text-selection-changed")
    subprocess.run(["xdotool", "key", "shift+Left", "shift+Left"], check=True)
    pump(EVENT_SECONDS, lambda: text.getNSelections() == 1 and text.getSelection(0) == (2, 4))
    pyatspi.Registry.deregisterEventListener(on_selection, "object:text-selection-changed")
    print("field selection %r, %d heard" %
          (text.getSelection(0) if text.getNSelections() else None, len(selections)), flush=True)
    if text.getNSelections() != 1 or text.getSelection(0) != (2, 4) or not selections:
        fail("selection %d %r, %d heard" % (text.getNSelections(), text.getSelection(0),
                                             len(selections)))
    box = field.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    chars = [text.getCharacterExtents(i, pyatspi.DESKTOP_COORDS) for i in range(4)]
    print("field at %r, characters at %r" % (tuple(box), chars), flush=True)
    for i, (x, y, w, h) in enumerate(chars):
        if w <= 0 or h <= 0 or x < box.x or y < box.y or x + w > box.x + box.width or \
                y + h > box.y + box.height or (i > 0 and x < chars[i - 1][0] + chars[i - 1][2]):
            fail("character %d at %r, the field at %r" % (i, (x, y, w, h), tuple(box)))
    # The character under a point: the middle of each, and nothing left of the first.
    at = [text.getOffsetAtPoint(x + w // 2, y + h // 2, pyatspi.DESKTOP_COORDS)
          for x, y, w, h in chars]
    before = text.getOffsetAtPoint(box.x - 5, chars[0][1] + chars[0][3] // 2,
                                   pyatspi.DESKTOP_COORDS)
    if at != [0, 1, 2, 3] or before != -1:
        fail("offsets at the characters' middles %r, left of the field %d" % (at, before))


def check_state_events(frame, tree):
    """Selecting, opening and closing in the tree and typing in the page box are heard."""
    chapter = tree.getChildAtIndex(0)
    kinds = ["focus:", "object:state-changed:selected", "object:state-changed:expanded",
             "object:state-changed:focused", "object:text-changed"]

    def tree_keys():
        click_middle(tree.getChildAtIndex(1))
        pump(0.5)
        for key in ("Up", "Right", "Left"):
            subprocess.run(["xdotool", "key", key], check=True)
            pump(0.4)

    counts = count_events(kinds, tree_keys,
                          lambda c: c.get("object:state-changed:expanded", 0) >= 2)
    print("tree events: %r" % counts, flush=True)
    if counts.get("object:state-changed:selected", 0) < 2 or \
            counts.get("object:state-changed:expanded", 0) < 2 or \
            counts.get("object:state-changed:focused", 0) < 1:
        fail("tree events %r" % counts)
    if not chapter.getState().contains(pyatspi.STATE_SELECTED):
        fail("Chapter 1 not selected after Up")
    page_box = find(frame, lambda x: x.getRole() == pyatspi.ROLE_ENTRY and
                    x.getState().contains(pyatspi.STATE_SHOWING) and
                    x.queryText().getText(0, -1).strip() == "1")
    if page_box is None:
        fail("no page box showing 1")

    check_field_caret(page_box)

    def type_page():
        click_middle(page_box)
        pump(0.3)
        subprocess.run(["xdotool", "key", "ctrl+a", "2", "Return"], check=True)

    counts = count_events(["object:text-changed"], type_page,
                          lambda c: c.get("object:text-changed:insert", 0) >= 1)
    print("page box events: %r" % counts, flush=True)
    if counts.get("object:text-changed:insert", 0) == 0:
        fail("typing in the page box: %r" % counts)


def focus_recorder(focused):
    """A listener that adds to focused the role and name of each place the focus is heard on."""
    def on_focus(event):
        if event.detail1 == 1:
            try:
                focused.append((event.source.getRoleName(), event.source.name))
            except Exception:  # gone before it was heard
                pass
    return on_focus


def check_sidebar_keys(frame, tree):
    """The sidebar's tabs by the keyboard alone: Shift+Tab from the outline reaches them, the
    arrows switch to Signatures and back, Tab goes on into the tree each one shows."""
    tabs = {t.name: t for t in controls(frame) if t.getRole() == pyatspi.ROLE_PAGE_TAB}
    if not {"Bookmarks", "Signatures"} <= set(tabs):
        fail("sidebar tabs %r" % list(tabs))
    focused = []
    on_focus = focus_recorder(focused)

    click_middle(tree.getChildAtIndex(1))
    pump(0.5)
    pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
    # Keys, the tab then selected, and the focus heard.
    steps = ((["shift+Tab"], "Bookmarks", ("page tab", "Bookmarks")),
             (["Down"], "Signatures", ("page tab", "Signatures")),
             (["Tab"], "Signatures", ("tree", "Signatures")),
             (["shift+Tab", "Up"], "Bookmarks", ("page tab", "Bookmarks")),
             # Back in the outline, on the row clicked at the start.
             (["Tab"], "Bookmarks", ("tree item", "Chapter 2")))
    try:
        for keys, selected, heard in steps:
            del focused[:]
            for key in keys:
                subprocess.run(["xdotool", "key", key], check=True)
                pump(0.3)
            pump(10, lambda: heard in focused and
                 tabs[selected].getState().contains(pyatspi.STATE_SELECTED))
            if heard not in focused or \
                    not tabs[selected].getState().contains(pyatspi.STATE_SELECTED):
                fail("sidebar keys %r: heard %r, %s tab selected %s" %
                     (keys, focused, selected,
                      tabs[selected].getState().contains(pyatspi.STATE_SELECTED)))
        print("sidebar tabs switched by keys", flush=True)
    finally:
        pyatspi.Registry.deregisterEventListener(on_focus, "object:state-changed:focused")


BOOK_TEXT = ("Lanterns burned along the quay while the ferry waited. "
             "Nobody on board knew the captain's name, nor where the night would take them, "
             "and the river ran on beside the old stone wall until morning.")


def write_epub(path, body=None):
    """A book of one chapter: BOOK_TEXT and enough paragraphs after it for a second page, or the
    body given."""
    import zipfile
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("mimetype", "application/epub+zip", compress_type=zipfile.ZIP_STORED)
        z.writestr("META-INF/container.xml",
                   '<?xml version="1.0"?><container version="1.0" '
                   'xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>'
                   '<rootfile full-path="content.opf" media-type="application/oebps-package+xml"/>'
                   '</rootfiles></container>')
        z.writestr("content.opf",
                   '<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" '
                   'version="2.0" unique-identifier="id"><metadata '
                   'xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Quay</dc:title>'
                   '<dc:identifier id="id">quay-1</dc:identifier></metadata><manifest>'
                   '<item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/>'
                   '</manifest><spine><itemref idref="c1"/></spine></package>')
        z.writestr("c1.xhtml",
                   '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head>'
                   '<title>Quay</title></head><body>%s</body></html>' %
                   (body or "<p>%s</p>%s" % (BOOK_TEXT, "<p>%s</p>" % BOOK_TEXT * 60)))


def checked_exit():
    """The environment of a viewer whose exit is checked: fontconfig's caches are left to the
    leak checker's list."""
    supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support",
                        "lsan.supp")
    lsan = ":".join(filter(None, [os.environ.get("LSAN_OPTIONS"), "suppressions=" + supp]))
    return dict(os.environ, LSAN_OPTIONS=lsan)


def check_ebook(viewer, data, scratch):
    """A book in the e-book window read as a screen reader reads it: the text of its first page
    and of the document, its words and lines, a word's and its first letter's box where the
    ink is, the word under a point; closing the window with Q leaves nothing behind."""
    book = os.path.join(scratch, "quay.epub")
    write_epub(book)
    proc = subprocess.Popen([viewer, "--no-plugin", "--data-dir", data, book],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=checked_exit())
    try:
        page = doc = None
        deadline = time.time() + 2 * TIMEOUT
        while page is None and time.time() < deadline:
            doc = find_document(os.path.basename(viewer), 5)
            try:
                if doc is not None and doc.childCount > 0:
                    first = doc.getChildAtIndex(0)
                    if "Lanterns burned" in text_of(first):
                        page = first
            except GLib.GError as e:
                # The document or its page went between finding and asking (the window still
                # laying the book out): looked for again.
                LAST_WALK_ERROR[0] = "%s: %s" % (type(e).__name__, e)
            if page is None:
                time.sleep(0.5)
        if page is None:
            fail("no e-book page with the book's first words (%s)" % LAST_WALK_ERROR[0])
        if doc.name != "quay.epub" or page.name != "Page 1":
            fail("e-book document %r, page %r" % (doc.name, page.name))
        pt = page.queryText()
        text = pt.getText(0, -1)
        if not " ".join(text.split()).startswith(BOOK_TEXT):
            fail("e-book page 1 reads %r" % text)
        word = pt.getTextAtOffset(3, pyatspi.TEXT_BOUNDARY_WORD_START)
        line = pt.getTextAtOffset(0, pyatspi.TEXT_BOUNDARY_LINE_START)
        print("e-book page 1: %d characters; word at 3 %r; line at 0 %r" % (len(text), word, line),
              flush=True)
        if word != ("Lanterns ", 0, 9):
            fail("e-book word at 3: %r" % (word,))
        if line[1] != 0 or not line[0].startswith("Lanterns burned") or \
                not line[0].endswith("\n") or text[:line[2]] != line[0]:
            fail("e-book line at 0: %r" % (line,))
        second = pt.getTextAtOffset(line[2], pyatspi.TEXT_BOUNDARY_LINE_START)
        if second[1] != line[2] or not text[line[2]:].startswith(second[0].rstrip("\n")) or \
                pt.getRangeExtents(line[2], line[2] + 3, pyatspi.DESKTOP_COORDS)[1] <= \
                pt.getRangeExtents(0, 3, pyatspi.DESKTOP_COORDS)[1]:
            fail("e-book second line: %r" % (second,))
        sentence = pt.getTextAtOffset(text.index("Nobody") + 2,
                                      pyatspi.TEXT_BOUNDARY_SENTENCE_START)
        if sentence[1] != text.index("Nobody") or \
                not sentence[0].startswith("Nobody on board knew the captain's name, nor\n"):
            fail("e-book sentence %r" % (sentence,))
        if not text_of(doc).startswith(text):
            fail("the e-book document does not start with its first page")
        for s, e in ((0, 8), (9, 15), (16, 21)):
            x, y, w, h = pt.getRangeExtents(s, e, pyatspi.DESKTOP_COORDS)
            ink = dark_box(x, y, w, h)
            o = pt.getOffsetAtPoint(x + w // 2, y + h // 2, pyatspi.DESKTOP_COORDS)
            print("  %r: extents %r, ink %r, offset at its middle %d" %
                  (text[s:e], (x, y, w, h), ink, o), flush=True)
            # The formatter's box is the advance of the word's letters: its right edge may pass
            # the last letter's ink by that letter's bearing.
            if ink is None or abs(ink[0] - x) > 2 or not 0 <= x + w - ink[0] - ink[2] <= 4 or \
                    ink[1] < y or ink[1] + ink[3] > y + h or ink[3] < h // 2:
                fail("e-book word %r at %r, drawn at %r" % (text[s:e], (x, y, w, h), ink))
            if not s <= o < e:
                fail("offset %d at the middle of %r (%d..%d)" % (o, text[s:e], s, e))
            cx, cy, cw, ch = pt.getCharacterExtents(s, pyatspi.DESKTOP_COORDS)
            if (cx, cy) != (x, y) or not 0 < cw < w:
                fail("first character of %r at %r" % (text[s:e], (cx, cy, cw, ch)))
        # Turning the page moves where reading goes on to the next page's start, and says so.
        moved = []

        def on_caret(event):
            moved.append(event.type)

        pyatspi.Registry.registerEventListener(on_caret, "object:text-caret-moved")
        subprocess.run(["xdotool", "key", "n"], check=True)
        pump(10, lambda: moved)
        pyatspi.Registry.deregisterEventListener(on_caret, "object:text-caret-moved")
        if not moved or doc.queryText().caretOffset != pt.characterCount + 1:
            fail("after the next page: events %r, caret %d (page 2 starts at %d)" %
                 (moved, doc.queryText().caretOffset, pt.characterCount + 1))
        subprocess.run(["xdotool", "key", "q"], check=True)
        try:
            code = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fail("the e-book window did not close on Q")
        if code != 0:
            fail("the viewer ended with %d after the e-book" % code)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)


def write_text_pdf(path, lines):
    """One page with the lines, top to bottom."""
    text = "BT /F1 14 Tf 40 360 Td 18 TL " + " ".join("(%s) '" % l for l in lines) + " ET"
    objects = {
        1: "<< /Type /Catalog /Pages 2 0 R >>",
        2: "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
        3: "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        4: "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 400] "
           "/Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>",
        5: "<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text),
    }
    write_pdf(path, objects)


def write_pdf(path, objects):
    """A PDF of the objects, by number (1: the catalog); numbers left out are free."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = {}
    for n in sorted(objects):
        offsets[n] = len(out)
        out += ("%d 0 obj\n%s\nendobj\n" % (n, objects[n])).encode("latin-1")
    xref = len(out)
    size = max(objects) + 1
    out += ("xref\n0 %d\n0000000000 65535 f \n" % size).encode()
    out += "".join("%010d 00000 n \n" % offsets[n] if n in offsets else "0000000000 65535 f \n"
                   for n in range(1, size)).encode()
    out += ("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref)).encode()
    with open(path, "wb") as f:
        f.write(out)


def reader_answers(app_name, sentence_word):
    """What a reader gets from the document of the application app_name: the role tree down to
    the pages, the focus after a click on the page, selections and the event after Ctrl+A, and
    the sentence at the first place of sentence_word (a sentence over a line break)."""
    doc = find_document(app_name)
    if doc is None:
        return None
    answers = {}

    def tree(acc, depth):
        if acc is None or depth > 3:
            return []
        kids = [] if acc.getRole() == pyatspi.ROLE_PAGE else \
            [tree(acc.getChildAtIndex(i), depth + 1) for i in range(min(acc.childCount, 3))]
        return [acc.getRoleName(), acc.name] + ([kids] if kids else [])

    answers["tree"] = tree(doc, 0)
    heard = []

    def on_event(event):
        if event.type.startswith("object:state-changed:focused") and event.detail1 == 1:
            heard.append(("focused", event.source.getRoleName()))
        elif event.type.startswith("object:text-selection-changed"):
            heard.append(("selection-changed", event.source.getRoleName()))

    kinds = ["object:state-changed:focused", "object:text-selection-changed"]
    # The focus goes elsewhere first (Tab), then back to the page with a click.
    subprocess.run(["xdotool", "key", "Tab"], check=True)
    pump(1)
    for k in kinds:
        pyatspi.Registry.registerEventListener(on_event, k)
    # On the text (the document's, or its first page's where the document itself has none): a
    # click there also starts a selection, which Select All then replaces.
    holders = [doc] + [doc.getChildAtIndex(i) for i in range(doc.childCount)]
    t = None
    for acc in holders:
        try:
            t = acc.queryText()
            break
        except NotImplementedError:
            continue
    x, y, w, h = t.getCharacterExtents(2, pyatspi.DESKTOP_COORDS)
    subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"],
                   check=True)
    pump(EVENT_SECONDS, lambda: any(e[0] == "focused" for e in heard))
    focused = [acc for acc in [doc] + [doc.getChildAtIndex(i) for i in range(doc.childCount)]
               if acc is not None and acc.getState().contains(pyatspi.STATE_FOCUSED)]
    answers["focus after click"] = ([a.getRoleName() for a in focused], list(heard))
    del heard[:]
    subprocess.run(["xdotool", "key", "ctrl+a"], check=True)
    pump(EVENT_SECONDS, lambda: any(e[0] == "selection-changed" for e in heard))
    pump(0.5)
    for k in kinds:
        pyatspi.Registry.deregisterEventListener(on_event, k)
    selections = []
    for acc in holders:
        try:
            t = acc.queryText()
        except NotImplementedError:
            continue
        n = t.getNSelections()
        if n > 0:
            selections.append((acc.getRoleName(), n, t.getSelection(0), t.characterCount))
    answers["after Ctrl+A"] = (selections, list(heard))
    # A drag over the first line, from its start to its middle.
    subprocess.run(["xdotool", "key", "Escape"], check=True)
    pump(0.5)
    sx, sy, sw, sh = t.getCharacterExtents(0, pyatspi.DESKTOP_COORDS)
    ex, ey, ew, eh = t.getCharacterExtents(10, pyatspi.DESKTOP_COORDS)
    del heard[:]
    for k in kinds:
        pyatspi.Registry.registerEventListener(on_event, k)
    subprocess.run(["xdotool", "mousemove", str(sx + 1), str(sy + sh // 2), "mousedown", "1",
                    "mousemove", str(ex), str(ey + eh // 2), "mousemove", str(ex + 1),
                    str(ey + eh // 2), "mouseup", "1"], check=True)
    pump(EVENT_SECONDS, lambda: any(e[0] == "selection-changed" for e in heard))
    for k in kinds:
        pyatspi.Registry.deregisterEventListener(on_event, k)
    answers["after a drag"] = ((t.getNSelections(), t.getSelection(0) if t.getNSelections() else
                                None), list(heard))
    sentences = []
    for acc in holders:
        try:
            t = acc.queryText()
        except NotImplementedError:
            continue
        text = t.getText(0, -1)
        at = text.find(sentence_word)
        if at >= 0:
            sentences.append((acc.getRoleName(),
                              t.getTextAtOffset(at, pyatspi.TEXT_BOUNDARY_SENTENCE_START)))
    answers["sentence"] = sentences
    return answers


def check_viewer_document(viewer, data, scratch):
    """The viewer's document as a reader meets it: focused by a click on the page, selected
    whole by Ctrl+A, and a sentence over a line break read whole."""
    pdf = os.path.join(scratch, "sentences.pdf")
    write_text_pdf(pdf, ["A first sentence stands alone.", "This second sentence runs over",
                         "a line break and ends here. A third", "one follows."])
    proc = subprocess.Popen([viewer, "--no-plugin", "--data-dir", data, pdf],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    try:
        answers = reader_answers(os.path.basename(viewer), "second")
        print("viewer document: %r" % answers, flush=True)
        if answers is None:
            fail("viewer document: none")
        focused, heard = answers["focus after click"]
        if not focused or not any(e[0] == "focused" for e in heard):
            fail("viewer document: focus after a click %r" % (answers["focus after click"],))
        selections, heard = answers["after Ctrl+A"]
        if not selections or not any(e[0] == "selection-changed" for e in heard) or \
                any(s[2] != (0, s[3]) for s in selections):
            fail("viewer document: after Ctrl+A %r" % (answers["after Ctrl+A"],))
        (count, chosen), heard = answers["after a drag"]
        if count < 1 or not chosen or chosen[0] > 1 or not 8 <= chosen[1] <= 12 or \
                not any(e[0] == "selection-changed" for e in heard):
            fail("viewer document: after a drag %r" % (answers["after a drag"],))
        want = "This second sentence runs over"
        if not answers["sentence"] or any(
                not (s[1][0].startswith(want) and "ends here." in s[1][0] and
                     "third" not in s[1][0]) for s in answers["sentence"]):
            fail("viewer document: sentence %r" % answers["sentence"])
        check_viewer_properties(os.path.basename(viewer), pdf)
    finally:
        quit_viewer(proc)


def write_laid_out_pdf(path, lines, pages=1):
    """Pages alike, each with the lines: (font size, x, y, text) in points from the bottom left
    of a 420 x 400 page."""
    text = " ".join("BT /F1 %d Tf %d %d Td (%s) Tj ET" % l for l in lines)
    kids = " ".join("%d 0 R" % (10 + i) for i in range(pages))
    objects = {
        1: "<< /Type /Catalog /Pages 2 0 R >>",
        2: "<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages),
        3: "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        5: "<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text),
    }
    for i in range(pages):
        objects[10 + i] = ("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 400] "
                           "/Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>")
    write_pdf(path, objects)


# A page of a manual: a heading in a larger size, a lead-in wrapped over two lines, a displayed
# formula, and a paragraph of two sentences wrapped over two lines.
SECTION = [(16, 40, 360, "2.1 Heading of a section"),
           (12, 40, 336, "The problem is stated in the form of a set"),
           (12, 40, 322, "of equations, one of which stands here:"),
           (12, 150, 298, "z = a x + b y"),
           (12, 40, 274, "where: the z is called the objective, and the"),
           (12, 40, 260, "a and b are its coefficients. A last one.")]
# Its sentences as evince reads them on that page (its answers, spaces aside).
SECTION_SENTENCES = ["2.1", "Heading of a section",
                     "The problem is stated in the form of a set of equations, one of which "
                     "stands here:",
                     "z = a x + b y",
                     "where: the z is called the objective, and the a and b are its "
                     "coefficients.",
                     "A last one."]


# A manual's paragraph: long enough to wrap in a book's window.
MANUAL_TEXT = ("Bash is a command language interpreter that executes commands read from the "
               "standard input or from a file, and that a person types at its prompt or writes "
               "into a script. Bash also incorporates useful features from other shells that "
               "came before it.")


def sentences_of(text_iface):
    """Every sentence of a text, from its start on, as a reader walks them."""
    found, at, count = [], 0, text_iface.characterCount
    while at < count:
        sentence, start, end = text_iface.getTextAtOffset(at, pyatspi.TEXT_BOUNDARY_SENTENCE_START)
        found.append(sentence)
        at = max(end, at + 1)
    return found


def focused(acc):
    try:
        return acc.getState().contains(pyatspi.STATE_FOCUSED)
    except Exception:
        return False


def check_told_and_focused(viewer, data, scratch):
    """Where a reader's focus goes and what it hears, in the viewer driven by its test commands:
    a manual's page read sentence by sentence as evince reads it; only the pages in view
    showing; the character at the middle of each of a line's characters at 50 and 100 %; the
    document read anew taking the focus; each file that cannot be opened (a PDF, a cut and a
    false EPUB, a CHM, missing files) answered as failed and told as a focused alert that names
    it; a book's window with its menu bar, F10 giving the focus to its first menu and Escape
    back to the book, which keeps it when laid out anew."""
    app = os.path.basename(viewer)
    pdf = os.path.join(scratch, "section.pdf")
    write_laid_out_pdf(pdf, SECTION, pages=3)
    book = os.path.join(scratch, "quay.epub")
    write_epub(book)
    with open(book, "rb") as f:
        whole = f.read()
    broken = {
        "broken.pdf": b"%PDF-1.4\nnot a document at all\n",
        "cut.epub": whole[:len(whole) // 2],
        "false.epub": b"a text, not a zip\n",
        "broken.chm": b"ITSF" + b"\0" * 60,
    }
    for name, content in broken.items():
        with open(os.path.join(scratch, name), "wb") as f:
            f.write(content)
    failing = [os.path.join(scratch, n) for n in broken] + \
        [os.path.join(scratch, "gone.pdf"), os.path.join(scratch, "gone.mobi")]
    proc = subprocess.Popen([viewer, "--no-plugin", "--commands", "--data-dir", data],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            env=checked_exit())
    heard = []

    def on_focus(event):
        try:
            heard.append((event.source.getRoleName(), event.source.name))
        except Exception:
            heard.append(("gone", ""))

    try:
        if not ask(proc, "load " + pdf)["ok"]:
            fail("told: %s did not load" % pdf)
        doc = wait_for(app, lambda a: a.getRole() == pyatspi.ROLE_DOCUMENT_FRAME and
                       a.name == "section.pdf" and a.childCount == 3)
        if doc is None:
            fail("told: no document (%s)" % LAST_WALK_ERROR[0])
        pages = [doc.getChildAtIndex(i) for i in range(3)]
        got = sentences_of(pages[0].queryText())
        print("told: sentences %r" % got, flush=True)
        if ["".join(s.split()) for s in got] != ["".join(s.split()) for s in SECTION_SENTENCES]:
            fail("told: sentences %r, evince reads %r" % (got, SECTION_SENTENCES))
        showing = [p.getState().contains(pyatspi.STATE_SHOWING) for p in pages]
        if showing[0] is not True or showing[2] is not False:
            fail("told: pages showing %r" % showing)
        # At each zoom, the middle of every character of the lead-in's first line points at it.
        pt = pages[0].queryText()
        text = pt.getText(0, -1)
        line = "The problem is stated in the form of a set"
        first = text.index(line)
        for zoom, command in ((50, 452), (100, 451)):
            ask(proc, "command %d" % command)
            pump(0.5)
            wrong = []
            for o in range(first, first + len(line)):
                x, y, w, h = pt.getCharacterExtents(o, pyatspi.DESKTOP_COORDS)
                if w <= 0 or text[o] == " ":
                    continue
                at = pt.getOffsetAtPoint(x + w // 2, y + h // 2, pyatspi.DESKTOP_COORDS)
                if at != o:
                    wrong.append((text[o], o, at))
            if wrong:
                fail("told: at %d %% the middle of these characters points elsewhere: %r" %
                     (zoom, wrong))
        # Read anew, the document is a new node that takes the focus.
        if not focused(doc):
            dx, dy, dw, dh = doc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            subprocess.run(["xdotool", "mousemove", str(dx + dw // 2), str(dy + dh // 2),
                            "click", "1"], check=True)
            pump(EVENT_SECONDS, lambda: focused(doc))
        if not focused(doc):
            fail("told: the document never had the focus")
        pyatspi.Registry.registerEventListener(on_focus, "focus:")
        if not ask(proc, "reload")["ok"]:
            fail("told: the reload failed")
        again = wait_for(app, lambda a: a.getRole() == pyatspi.ROLE_DOCUMENT_FRAME and
                         a.name == "section.pdf" and focused(a), 15)
        pump(EVENT_SECONDS, lambda: ("document frame", "section.pdf") in heard)
        if again is None or ("document frame", "section.pdf") not in heard:
            fail("told: after the reload, focus events %r" % heard)
        pyatspi.Registry.deregisterEventListener(on_focus, "focus:")
        # Each file that cannot be opened: told as failed, and as a focused alert naming it.
        for path in failing:
            name = os.path.basename(path)
            answer = ask(proc, "open " + path)
            if answer.get("ok") is not False:
                fail("told: open %s answered %r" % (name, answer))
            alert = wait_for(app, lambda a: a.getRole() == pyatspi.ROLE_ALERT and
                             name in (a.name or "") and focused(a), 20)
            if alert is None:
                fail("told: no focused alert for %s (%s)" % (name, LAST_WALK_ERROR[0]))
            said = alert.queryText().getText(0, -1)
            print("told: %s: %r, text %r" % (name, alert.name, said), flush=True)
            if name not in said:
                fail("told: the alert for %s reads %r" % (name, said))
        # A book's window has its menu bar on the bus.
        if not ask(proc, "open " + book)["ok"]:
            fail("told: the book did not open")
        bar = wait_for(app, lambda a: a.getRole() == pyatspi.ROLE_MENU_BAR and
                       a.parent is not None and (a.parent.parent is None or
                                                 "quay.epub" in (a.parent.parent.name or "")))
        items = [bar.getChildAtIndex(i).name for i in range(bar.childCount)] if bar else []
        print("told: the book's menu bar %r" % items, flush=True)
        if "File" not in items:
            fail("told: the book's window has no menu bar on the bus")
        # F10: the first menu takes the focus; Escape gives it back to the book. The keys go to
        # the window the pointer last clicked.
        pages = wait_for(app, lambda a: a.getRole() == pyatspi.ROLE_DOCUMENT_FRAME and
                         a.name == "quay.epub")
        if pages is None:
            fail("told: the book's document is not on the bus")
        dx, dy, dw, dh = pages.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        subprocess.run(["xdotool", "mousemove", str(dx + dw // 2), str(dy + dh // 2), "click",
                        "1"], check=True)
        pump(1)
        pyatspi.Registry.registerEventListener(on_focus, "focus:")
        del heard[:]
        subprocess.run(["xdotool", "key", "F10"], check=True)
        # The bar's item that opens a menu is a menu, as in toolkits' menu bars.
        pump(EVENT_SECONDS, lambda: any(r in ("menu", "menu item") for r, _ in heard))
        menu = [e for e in heard if e[0] in ("menu", "menu item")]
        if not menu or menu[0][1] != "File":
            fail("told: after F10, focus events %r" % heard)
        del heard[:]
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        pump(EVENT_SECONDS, lambda: ("document frame", "quay.epub") in heard)
        if ("document frame", "quay.epub") not in heard:
            fail("told: after the menu, focus events %r" % heard)
        # Laid out anew in two pages, the book is a new node, which takes the focus.
        del heard[:]
        ask(proc, "ebook-command 407")
        ask(proc, "wait-ebook 1")
        pump(10, lambda: ("document frame", "quay.epub") in heard)
        relaid = wait_for(app, lambda a: a.getRole() == pyatspi.ROLE_DOCUMENT_FRAME and
                          a.name == "quay.epub" and focused(a), 10)
        if ("document frame", "quay.epub") not in heard or relaid is None:
            fail("told: after a new layout, focus events %r" % heard)
        pyatspi.Registry.deregisterEventListener(on_focus, "focus:")
        # A manual made into a book: its heading is a sentence of its own, the paragraph's
        # wrapped lines one sentence.
        manual = os.path.join(scratch, "manual.epub")
        write_epub(manual, "<h1>DESCRIPTION</h1><p>%s</p>" % MANUAL_TEXT)
        if not ask(proc, "open " + manual)["ok"]:
            fail("told: the manual did not open")
        ask(proc, "wait-ebook 2")
        page = wait_for(app, lambda a: a.getRole() == pyatspi.ROLE_PAGE and
                        a.parent is not None and a.parent.name == "manual.epub")
        if page is None:
            fail("told: the manual's page is not on the bus")
        got = sentences_of(page.queryText())
        print("told: the manual's sentences %r" % got, flush=True)
        want = ["DESCRIPTION"] + [s + "." for s in MANUAL_TEXT.split(". ")]
        want[-1] = want[-1][:-1]
        if [" ".join(s.split()) for s in got] != want or "\n" not in "".join(got[1:]):
            fail("told: the manual's sentences %r, not %r over wrapped lines" % (got, want))
        # What stood for the failures and the documents went with the windows.
        proc.stdin.write("quit\n")
        proc.stdin.flush()
        if proc.wait(timeout=60) != 0:
            fail("told: the viewer ended with %d" % proc.returncode)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)


# A help file compiled by chmcmd (tests/data/ebook/make-compiled-chm.sh): 160 topics, each page
# titled "Topic NNN" and saying "Topic NNN: the text of a page."
COMPILED_CHM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data",
                            "ebook", "compiled.chm")


def texts_under(acc, depth=0):
    """The texts of acc and everything under it, in the tree's order."""
    if acc is None or depth > 12:
        return []
    found = []
    try:
        found.append(text_of(acc))
    except NotImplementedError:
        pass
    for i in range(acc.childCount):
        found += texts_under(acc.getChildAtIndex(i), depth + 1)
    return found


FOCUS_EVENTS = ["focus:", "object:state-changed:focused"]


def start_chm_viewer(viewer, data, chm, on_focus):
    """A viewer showing the help file chm, on_focus hearing the focus events from before it
    starts (end_chm_viewer ends both)."""
    for k in FOCUS_EVENTS:
        pyatspi.Registry.registerEventListener(on_focus, k)
    # The leak checker's tracer cannot stop the browser's threads at the viewer's exit (it fails
    # so with no reader at all): the exit is checked for a clean end only.
    env = dict(os.environ, ASAN_OPTIONS=":".join(
        filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])))
    return subprocess.Popen([viewer, "--no-plugin", "--commands", "--data-dir", data, chm],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=env)


def quit_chm_viewer(proc, part):
    """Asks the viewer to end, as a person's quit does, and expects it to end well."""
    proc.stdin.write(b"quit\n")
    proc.stdin.flush()
    if proc.wait(timeout=60) != 0:
        fail("%s: the viewer ended with %d" % (part, proc.returncode))


def end_chm_viewer(proc, on_focus):
    for k in FOCUS_EVENTS:
        pyatspi.Registry.deregisterEventListener(on_focus, k)
    if proc.poll() is None:
        proc.kill()
        proc.wait(timeout=30)


def check_chm_places(page):
    """The page's paragraph is where its words are drawn on the screen: its extents, its first
    character's and a range's hold the dark pixels of the text, and a point on a letter is read
    back as that letter (the web process answers these, from where the view says it is)."""
    para = find(page, lambda a: a.getRole() == pyatspi.ROLE_PARAGRAPH and
                "Topic 001:" in text_of(a))
    if para is None:
        fail("chm: no paragraph in the page (%s)" % LAST_WALK_ERROR[0])
    x, y, w, h = para.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    text = para.queryText()
    cx, cy, cw, ch = text.getCharacterExtents(0, pyatspi.DESKTOP_COORDS)
    r = text.getRangeExtents(0, len("Topic"), pyatspi.DESKTOP_COORDS)
    # The page's picture comes a moment after its text: looked at until it is on the screen.
    deadline = time.time() + TIMEOUT // 2
    ink = letter = None
    while (ink is None or letter is None) and time.time() < deadline:
        pump(0.2)
        ink = dark_box(x, y, w, h)
        letter = dark_box(cx, cy, cw, ch)
    print("chm: the paragraph at %r, its 'T' at %r, 'Topic' at %r; drawn at %r, 'T' at %r" %
          ((x, y, w, h), (cx, cy, cw, ch), tuple(r), ink, letter), flush=True)
    if ink is None or letter is None:
        fail("chm: nothing drawn where the paragraph says it is")
    # Inside the page's view; the text starts at the paragraph's left edge and ends well
    # before its right one (a line of words, not a bar of the window); the letter's ink stands
    # inside its box, clear of the line's top and bottom (the search reaches 2 pixels beyond it
    # on the left and right).
    px, py, pw, ph = page.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    if x < px or y < py or x + w > px + pw or y + h > py + ph or \
            abs(ink[0] - x) > 3 or ink[1] < y or ink[1] + ink[3] > y + h or ink[2] > w // 2 or \
            letter[0] < cx - 2 or letter[0] + letter[2] > cx + cw + 2 or letter[1] <= cy or \
            letter[1] + letter[3] >= cy + ch or abs(r[0] - cx) > 1 or r[2] <= cw:
        fail("chm: the paragraph's places are not where it is drawn (the page at %r)" %
             ((px, py, pw, ph),))
    # A point is read back where it shows: the left part of each letter of "text" is that
    # letter's offset (its right part is the caret's place after it, as the browser has it).
    start = len("Topic 001: the ")
    for k in range(start, start + 4):
        lx, ly, lw, lh = text.getCharacterExtents(k, pyatspi.DESKTOP_COORDS)
        at = text.getOffsetAtPoint(lx + max(1, lw // 4), ly + lh // 2, pyatspi.DESKTOP_COORDS)
        if at != k:
            fail("chm: the point at the left of letter %d (%r) is letter %d" %
                 (k, (lx, ly, lw, lh), at))


def check_chm(viewer, data):
    """A CHM's page as a reader meets it: inside the viewer's own frame (no window of its own on
    the bus), named by the page's title, with the page's words under it; it has the focus when
    the book opens, takes it back after a click on the page, and keeps it, named anew, when the
    next page shows."""
    heard = []
    viewer_pid = []

    def on_focus(event):
        # Only this viewer's: one that ends just before may still be heard.
        try:
            if (event.detail1 == 1 or event.type.startswith("focus")) and \
                    event.source.get_process_id() in viewer_pid:
                heard.append((event.source.getRoleName(), event.source.name, event.source))
        except Exception:  # gone before it was heard
            pass

    def focus_on(name):
        return lambda: any(r == "document frame" and n == name for r, n, _ in heard)

    proc = start_chm_viewer(viewer, data, COMPILED_CHM, on_focus)
    viewer_pid.append(proc.pid)
    try:
        # The window takes the focus as it shows; a reader then reads it, and hears the focus
        # go to the page's node, named by its title once the page is in.
        pump(2 * TIMEOUT, lambda: heard)
        if not heard:
            fail("chm: the viewer's window never had the focus")
        frame = None
        deadline = time.time() + TIMEOUT
        while frame is None and time.time() < deadline:
            try:
                # The window's thread may be loading the browser meanwhile, and the reader's
                # questions then wait: asked again once they time out.
                frame = heard[0][2]
                while frame is not None and frame.getRole() != pyatspi.ROLE_FRAME:
                    frame = frame.parent
                find(frame, lambda a: False)
            except GLib.GError as e:
                LAST_WALK_ERROR[0] = str(e)
                frame = None
        if frame is None:
            fail("chm: the focus is in no frame (%r, %s)" %
                 ([h[:2] for h in heard], LAST_WALK_ERROR[0]))
        pump(TIMEOUT, focus_on("Topic 001"))
        if not focus_on("Topic 001")():
            fail("chm: focus events %r" % [h[:2] for h in heard])
        page = [h[2] for h in heard if h[:2] == ("document frame", "Topic 001")][-1]
        if "compiled.chm" not in (frame.name or "") or \
                find(frame, lambda a: a == page) is None:
            fail("chm: the page is not reached from the book's frame %r" % frame.name)
        windows = [(w.getRoleName(), w.name) for w in
                   (frame.parent.getChildAtIndex(i) for i in range(frame.parent.childCount))]
        print("chm: the application's windows %r" % windows, flush=True)
        if any(not n for r, n in windows):
            fail("chm: a window without a name on the bus: %r" % windows)
        said = " ".join(texts_under(page))
        print("chm: the page reads %r" % said, flush=True)
        if "Topic 001: the text of a page." not in said:
            fail("chm: the page's text %r" % said)
        if not page.getState().contains(pyatspi.STATE_FOCUSED):
            fail("chm: the page does not hold the focus")
        check_chm_places(page)
        # Tab takes the focus away from the page; a click on it brings it back.
        del heard[:]
        subprocess.run(["xdotool", "key", "Tab"], check=True)
        pump(10, lambda: heard)
        if not heard or page.getState().contains(pyatspi.STATE_FOCUSED):
            fail("chm: Tab left the focus %r" % [h[:2] for h in heard])
        del heard[:]
        click_middle(page)
        pump(10, focus_on("Topic 001"))
        if not focus_on("Topic 001")() or not page.getState().contains(pyatspi.STATE_FOCUSED):
            fail("chm: after a click on the page, focus events %r" % [h[:2] for h in heard])
        # The next page: the same node, named by its title, told as focused again.
        del heard[:]
        subprocess.run(["xdotool", "key", "n"], check=True)
        pump(20, focus_on("Topic 002"))
        if not focus_on("Topic 002")() or not page.getState().contains(pyatspi.STATE_FOCUSED):
            fail("chm: after the next page, focus events %r" % [h[:2] for h in heard])
        said = " ".join(texts_under(page))
        if "Topic 002: the text of a page." not in said:
            fail("chm: the next page reads %r" % said)
        print("chm: focused after a click and on the next page, which reads %r" % said,
              flush=True)
        quit_chm_viewer(proc, "chm")
    finally:
        end_chm_viewer(proc, on_focus)


# A help file whose first page, "Links", has a paragraph and the links "First link" and "Second
# link" (tests/data/ebook/make-links-chm.sh).
LINKS_CHM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data",
                         "ebook", "links.chm")


def check_chm_links(viewer, data):
    """Tab goes through a CHM page's links as in a browser's window of its own: the browser
    tells each link focused (from its web process, inside the viewer's frame on the bus); Tab
    past the last leaves the page for the window's next control, and Shift+Tab comes back to
    the page, then to its last link."""
    heard = []
    pids = []

    def ours(pid):
        # The viewer, or the browser's processes it started (through a sandbox or not).
        for _ in range(4):
            if pid in pids:
                return True
            try:
                with open("/proc/%d/stat" % pid) as f:
                    pid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                return False
        return False

    def on_focus(event):
        try:
            if event.detail1 == 1 and ours(event.source.get_process_id()):
                heard.append((event.source.getRoleName(), event.source.name, event.source))
        except Exception:  # gone before it was heard
            pass

    def heard_of(role, name):
        return lambda: any(r == role and n == name for r, n, _ in heard)

    def tab(keys, role, name, what):
        del heard[:]
        subprocess.run(["xdotool", "key", keys], check=True)
        pump(TIMEOUT // 2, heard_of(role, name))
        if not heard_of(role, name)():
            fail("chm links: %s: focus events %r" % (what, [h[:2] for h in heard]))
        return [h[2] for h in heard if h[:2] == (role, name)][-1]

    proc = start_chm_viewer(viewer, data, LINKS_CHM, on_focus)
    pids.append(proc.pid)
    try:
        pump(2 * TIMEOUT, heard_of("document frame", "Links"))
        if not heard_of("document frame", "Links")():
            fail("chm links: the page never had the focus %r" % [h[:2] for h in heard])
        page = [h[2] for h in heard if h[:2] == ("document frame", "Links")][-1]
        link = tab("Tab", "link", "First link", "Tab on the page")
        # Told from inside the viewer's window: the link's ancestors reach the page's node.
        up, chain = link, []
        while up is not None and up != page and len(chain) < 20:
            chain.append(up.getRoleName())
            up = up.parent
        if up != page:
            fail("chm links: the link is not inside the page: %r" % chain)
        # The browser counts its page focused, as in a window of its own: its document says so
        # beside the link.
        doc = link
        while doc is not None and doc.getRole() != pyatspi.ROLE_DOCUMENT_WEB:
            doc = doc.parent
        if doc is None or not doc.getState().contains(pyatspi.STATE_FOCUSED) or \
                not link.getState().contains(pyatspi.STATE_FOCUSED):
            fail("chm links: the link or its document is not focused")
        print("chm links: Tab focused %r, under %r" % (link.name, chain), flush=True)
        tab("Tab", "link", "Second link", "the second Tab")
        del heard[:]
        subprocess.run(["xdotool", "key", "Tab"], check=True)
        pump(TIMEOUT // 2, lambda: any(r != "link" for r, _, _ in heard))
        if not any(r != "link" for r, _, _ in heard) or \
                page.getState().contains(pyatspi.STATE_FOCUSED):
            fail("chm links: Tab after the last link: focus events %r" %
                 [h[:2] for h in heard])
        print("chm links: past the last link the focus went to %r" %
              [h[:2] for h in heard if h[0] != "link"], flush=True)
        tab("shift+Tab", "document frame", "Links", "Shift+Tab back to the page")
        tab("shift+Tab", "link", "Second link", "Shift+Tab on the page")
        quit_chm_viewer(proc, "chm links")
    finally:
        end_chm_viewer(proc, on_focus)


def check_viewer_properties(app_name, pdf):
    """The Properties window (Ctrl+D) read as labels: each name followed by its value."""
    subprocess.run(["xdotool", "key", "ctrl+d"], check=True)
    texts = []
    deadline = time.time() + 20
    while "Number of Pages:" not in texts[:-1] and time.time() < deadline:
        pump(0.3)
        for app in apps_named(app_name):
            for i in range(app.childCount):
                window = app.getChildAtIndex(i)
                if window is not None and window.name == "Document Properties":
                    texts = labels(window)
    print("properties: %r" % texts, flush=True)
    if texts[:2] != ["File:", pdf] or "Number of Pages:" not in texts[:-1] or \
            texts[texts.index("Number of Pages:") + 1] != "1":
        fail("properties read as %r" % texts)
    subprocess.run(["xdotool", "key", "Escape"], check=True)
    pump(0.5)


def quit_viewer(proc):
    """Asks the viewer to end; killed when it does not."""
    try:
        proc.stdin.write(b"quit\n")
        proc.stdin.flush()
        proc.wait(timeout=30)
    except Exception:
        proc.kill()


def check_viewer(viewer, data, scratch):
    """The viewer's frame, menus, sidebar and print dialog walked as a screen reader walks them:
    every control shown has its name, and changes of state are heard."""
    entries = 5000
    pdf = os.path.join(scratch, "outlined.pdf")
    write_outlined_pdf(pdf, entries)
    cupsd = start_cupsd(os.path.join(scratch, "cups"))
    proc = subprocess.Popen([viewer, "--no-plugin", "--data-dir", data, pdf],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    try:
        app = None
        deadline = time.time() + 2 * TIMEOUT
        while app is None and time.time() < deadline:
            for a in apps_named(os.path.basename(viewer)):
                if find(a, lambda x: x.getRole() == pyatspi.ROLE_TOOL_BAR) is not None:
                    app = a
            if app is None:
                time.sleep(0.5)
        if app is None:
            desktop = pyatspi.Registry.getDesktop(0)
            apps = [(a.name, a.childCount) for a in
                    (desktop.getChildAtIndex(i) for i in range(desktop.childCount))
                    if a is not None]
            fail("no viewer frame with a toolbar; applications %r, viewer running %s, last "
                 "walk error %r" % (apps, proc.poll() is None, LAST_WALK_ERROR[0]))
        frame = app.getChildAtIndex(0)
        named = [(c.getRoleName(), c.name) for c in controls(frame)]
        print("viewer frame: %r" % named, flush=True)
        unnamed = [r for r, n in named if not n]
        buttons = [n for r, n in named if r == "push button"]
        if unnamed or len(buttons) < 10:
            fail("frame controls without a name: %r of %r" % (unnamed, named))
        check_menus(app, frame)
        tree = check_tree(frame, entries)
        check_state_events(frame, tree)
        check_sidebar_keys(frame, tree)
        printing = find(frame, lambda x: x.getRole() == pyatspi.ROLE_PUSH_BUTTON and
                        x.name == "Print")
        print_focus = []
        on_print_focus = focus_recorder(print_focus)
        pyatspi.Registry.registerEventListener(on_print_focus, "object:state-changed:focused")
        if printing is None or not printing.queryAction().doAction(0):
            fail("the Print button cannot be pressed")
        # The dialog's window: its controls stand beside the dialog's own element.
        dialog = window = None
        deadline = time.time() + 30
        while dialog is None and time.time() < deadline:
            for i in range(app.childCount):
                d = find(app.getChildAtIndex(i), lambda x: x.getRole() == pyatspi.ROLE_DIALOG)
                if d is not None:
                    dialog, window = d, app.getChildAtIndex(i)
            time.sleep(0.3)
        if dialog is None:
            fail("no print dialog")
        if cupsd is not None and dialog.name == "Printing problem.":
            fail("the print dialog did not open: %r" % dialog.name)
        # A reader hears the dialog open on a control named by its label.
        def print_heard():
            return [f for f in print_focus
                    if f[0] not in ("menu item", "document frame", "push button") or
                    f[1] not in ("Print", "")]
        pump(TIMEOUT, lambda: print_heard())
        pyatspi.Registry.deregisterEventListener(on_print_focus, "object:state-changed:focused")
        heard = print_heard()
        print("print dialog: first focus %r" % (heard[:1],), flush=True)
        if cupsd is not None and (not heard or not heard[0][1] or
                                  heard[0][0] in ("filler", "panel", "dialog", "frame")):
            fail("print dialog: first focus heard %r" % print_focus)
        # Every page of the dialog, each shown by a click on its tab.
        tabs = [t for t in controls(window) if t.getRole() == pyatspi.ROLE_PAGE_TAB]
        pages = {}
        for tab in tabs or [None]:
            if tab is not None:
                click_middle(tab)
                pump(EVENT_SECONDS, lambda: tab.getState().contains(pyatspi.STATE_SELECTED))
                if not tab.getState().contains(pyatspi.STATE_SELECTED):
                    fail("tab %r not selected by a click" % tab.name)
            named = [(c.getRoleName(), c.name) for c in controls(window)]
            pages[tab.name if tab is not None else ""] = named
            unnamed = [r for r, n in named if not n]
            if unnamed or not any(r == "push button" for r, n in named):
                fail("print dialog controls without a name: %r of %r" % (unnamed, named))
        print("print dialog %r: %r" % (dialog.name, pages), flush=True)
        if cupsd is not None and not tabs:
            fail("print dialog pages: %r" % [t.name for t in tabs])
        cancel = find(window, lambda x: x.getRole() == pyatspi.ROLE_PUSH_BUTTON and
                      x.name in ("Cancel", "OK"))
        if cancel is not None:
            cancel.queryAction().doAction(0)
        pump(1)
        check_chevron(app, frame)
        check_menu_click(app, frame)
    finally:
        quit_viewer(proc)
        if cupsd is not None:
            cupsd.terminate()
            cupsd.wait(timeout=30)


def walk(acc, depth=0):
    """Everything under acc, as a reader going through the whole tree; how many were seen."""
    if acc is None or depth > 10:
        return 0
    try:
        acc.getRole()
        acc.name
        acc.getState()
        seen = 1
        if acc.getRole() in (pyatspi.ROLE_TREE, pyatspi.ROLE_PAGE):
            return seen
        for i in range(acc.childCount):
            seen += walk(acc.getChildAtIndex(i), depth + 1)
        return seen
    except Exception:  # gone while walked
        return 0


def check_stress(probe, scratch, rounds=12):
    """Windows with documents and dialogs come and go while a reader walks the tree and listens
    to everything it is told (and the probe's own listener reads the children again at each
    change and drops counts on the parents); under the sanitizers the probe ends cleanly."""
    proc = subprocess.Popen([probe, scratch], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    heard = {"events": 0, "walked": 0}

    def on_event(event):
        heard["events"] += 1
        heard["walked"] += walk(event.source, 8)

    kinds = ["object:children-changed", "object:state-changed", "object:text-changed", "focus:"]
    try:
        proc.stdout.readline()
        app = None
        deadline = time.time() + TIMEOUT
        while app is None and time.time() < deadline:
            for a in apps_named(os.path.basename(probe)):
                if find(a, lambda x: x.getRole() == pyatspi.ROLE_DOCUMENT_FRAME):
                    app = a
            time.sleep(0.2)
        if app is None:
            fail("stress: no probe window")
        for k in kinds:
            pyatspi.Registry.registerEventListener(on_event, k)
        documents = 0
        for r in range(rounds):
            for step in ("window", "dialog", "undialog", "unkept", "window", "unwindow",
                         "unwindow"):
                ask_line(proc, step)
                # Each step's windows are read while they come and as they go.
                pump(0.15)
                heard["walked"] += walk(app)
            documents = max(documents, len(
                [1 for i in range(app.childCount)
                 if find(app.getChildAtIndex(i),
                         lambda x: x.getRole() == pyatspi.ROLE_DOCUMENT_FRAME)]))
        pump(1)
        for k in kinds:
            pyatspi.Registry.deregisterEventListener(on_event, k)
        print("stress: %d rounds, %d events heard, %d accessibles walked" %
              (rounds, heard["events"], heard["walked"]), flush=True)
        if heard["events"] < rounds:
            fail("stress: only %d events" % heard["events"])
    finally:
        code = end_probe(proc)
    if code != 0:
        fail("stress: the probe ended with %d" % code)


# Typed into password fields: no character of it may reach the bus.
SECRET = "qzj7Xy"


def check_hazard(probe, scratch):
    """A window's area that only a reader holds loses its last child while the reader, told of
    it, forgets the window: the area ends with no report from the sanitizers. The desktop's bridge
    stays out (it holds counts of its own, which would keep the area)."""
    env = dict(os.environ, NO_AT_BRIDGE="1")
    done = subprocess.run([probe, scratch, "hazard"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, text=True, env=env, timeout=60)
    said = [l for l in done.stdout.splitlines() if l.startswith("hazard:")]
    print("%s (exit %d)" % (said, done.returncode), flush=True)
    if done.returncode != 0 or said != ["hazard: 1 child, area ended"]:
        fail("hazard: %r, exit %d" % (said, done.returncode))


def check_password_field(app, what):
    """Types SECRET into the focused password field of app's windows while listening to every
    event; the field is a password text, reads as marks only, and nothing heard holds a
    character of what was typed."""
    field = None
    deadline = time.time() + 30
    while field is None and time.time() < deadline:
        field = find(app, lambda x: x.getRole() in (pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_ENTRY)
                     and x.getState().contains(pyatspi.STATE_SHOWING) and
                     x.getState().contains(pyatspi.STATE_FOCUSED))
        if field is None:
            pump(0.3)
    if field is None:
        fail("%s: no focused field" % what)
    heard = []

    inserted = []

    def on_event(event):
        if isinstance(event.any_data, str):
            heard.append((event.type, event.any_data))
        try:
            if event.source.getRole() in (pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_ENTRY):
                heard.append((event.type, event.source.queryText().getText(0, -1)))
                if event.type.startswith("object:text-changed:insert"):
                    inserted.append(event.any_data)
        except Exception:
            pass

    # Read first, as a reader does on reaching the field: then each change is told.
    before = field.queryText().getText(0, -1)
    kinds = ["object:", "focus:", "window:"]
    for k in kinds:
        pyatspi.Registry.registerEventListener(on_event, k)
    subprocess.run(["xdotool", "type", "--delay", "60", SECRET], check=True)
    pump(EVENT_SECONDS, lambda: len(field.queryText().getText(0, -1)) >= len(SECRET))
    for k in kinds:
        pyatspi.Registry.deregisterEventListener(on_event, k)
    text = field.queryText().getText(0, -1)
    leaked = [(t, v) for t, v in heard if any(c in v for c in SECRET)]
    caret = field.queryText().caretOffset
    print("%s: %s %r, text %r, %d events heard, inserted %r, caret %d" %
          (what, field.getRoleName(), field.name, text, len(heard), inserted, caret), flush=True)
    # Each key an insertion at the caret, which goes on after it.
    if field.getRole() != pyatspi.ROLE_PASSWORD_TEXT or leaked or before != "" or \
            text != "\u25cf" * len(SECRET) or "".join(inserted) != text or \
            caret != len(SECRET):
        fail("%s: %s, text %r, heard %r" % (what, field.getRoleName(), text, leaked[:5]))
    # In the middle: two characters typed at the caret three back and both taken back again
    # (the field holds what was typed first), told where they happen, still as marks.
    changes = []

    def on_change(event):
        if event.source == field:
            changes.append((event.type.split(":")[2], event.detail1, event.detail2,
                            event.any_data))

    pyatspi.Registry.registerEventListener(on_change, "object:text-changed")
    subprocess.run(["xdotool", "key", "--delay", "60", "Left", "Left", "Left"], check=True)
    subprocess.run(["xdotool", "type", "--delay", "60", SECRET[:2]], check=True)
    subprocess.run(["xdotool", "key", "--delay", "60", "BackSpace", "BackSpace"], check=True)
    pump(EVENT_SECONDS, lambda: len(changes) >= 4)
    pyatspi.Registry.deregisterEventListener(on_change, "object:text-changed")
    n = len(SECRET) - 3
    mark = "\u25cf"
    print("%s: changes in the middle %r" % (what, changes), flush=True)
    if changes != [("insert", n, 1, mark), ("insert", n + 1, 1, mark), ("delete", n + 1, 1, mark),
                   ("delete", n, 1, mark)]:
        fail("%s: changes in the middle %r" % (what, changes))
    return field


def check_password(probe, scratch):
    """The probe's dialog, the token PIN dialog and the seal signing dialog: a password typed
    in each with a reader listening."""
    proc = subprocess.Popen([probe, scratch], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    try:
        proc.stdout.readline()
        doc = find_document(os.path.basename(probe))
        if doc is None:
            fail("password: no probe")
        app = doc.getApplication()
        # Each dialog opens with the focus in its field, and says so by the field's label.
        for command, label, what in (("dialog", "Password:", "probe's password dialog"),
                                     ("pin", "Password:", "token PIN dialog"),
                                     ("seal", "PIN:", "seal signing dialog")):
            focused = []

            def on_focus(event):
                if event.detail1 == 1:
                    focused.append((event.source.getRoleName(), event.source.name))

            pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
            ask_line(proc, command)
            pump(10, lambda: ("password text", label) in focused)
            pyatspi.Registry.deregisterEventListener(on_focus, "object:state-changed:focused")
            if ("password text", label) not in focused:
                fail("%s: focus heard on %r" % (what, focused))
            check_password_field(app, what)
            if command == "dialog":
                ask_line(proc, "undialog")
                ask_line(proc, "unkept")
            else:
                subprocess.run(["xdotool", "key", "Escape"], check=True)
            pump(1)
        # A message box: its text a label.
        ask_line(proc, "message")
        text = []
        deadline = time.time() + 20
        while not text and time.time() < deadline:
            pump(0.3)
            for i in range(app.childCount):
                text += [t for t in labels(app.getChildAtIndex(i)) if "printer" in t]
        print("message box label: %r" % text, flush=True)
        if text != ["Couldn't initialize printer"]:
            fail("message box text %r" % text)
        subprocess.run(["xdotool", "key", "Return"], check=True)
        pump(1)
    finally:
        code = end_probe(proc)
    if code != 0:
        fail("password: the probe ended with %d" % code)


def check_viewer_password(viewer, data, scratch):
    """The viewer's "Enter password" dialog, for a document locked with SECRET: the focus heard
    on its field by its label, the password typed with a reader listening; the document opens."""
    plain = os.path.join(scratch, "open.pdf")
    locked = os.path.join(scratch, "locked.pdf")
    write_outlined_pdf(plain, 1)
    subprocess.run(["qpdf", "--encrypt", SECRET, SECRET + "-owner", "256", "--", plain, locked],
                   check=True)
    focused = []

    def on_focus(event):
        if event.detail1 == 1:
            focused.append((event.source.getRoleName(), event.source.name))

    pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
    proc = subprocess.Popen([viewer, "--no-plugin", "--data-dir", data, locked],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    try:
        label = ("password text", "Enter password for this document:")
        pump(TIMEOUT, lambda: label in focused)
        pyatspi.Registry.deregisterEventListener(on_focus, "object:state-changed:focused")
        if label not in focused:
            fail("viewer password: focus heard on %r" % focused)
        app = apps_named(os.path.basename(viewer))[0]
        check_password_field(app, "viewer's password dialog")
        subprocess.run(["xdotool", "key", "Return"], check=True)
        # The document's node may come before the text of its pages is in: both are waited for.
        doc = wait_for(os.path.basename(viewer),
                       lambda a: a.getRole() == pyatspi.ROLE_DOCUMENT_FRAME and
                       "Chapter 1" in text_of(a), TIMEOUT)
        if doc is None:
            shown = find_document(os.path.basename(viewer), 1)
            fail("viewer password: the document did not open with the password typed "
                 "(document %r, windows %r; %s)" %
                 (shown and (shown.name, text_of(shown)[:80]),
                  windows_of(os.path.basename(viewer)), LAST_WALK_ERROR[0]))
    finally:
        quit_viewer(proc)


def check_combo_edit(app, label):
    """The focused edit of a combo box one types into, as GTK's combo entries stand: the only
    child of its combo box, both named by label; a digit typed at its end is heard on it as an
    insertion there and the caret after it."""
    edit = wait_for(app, lambda a: a.getRole() == pyatspi.ROLE_ENTRY and a.name == label and
                    a.getState().contains(pyatspi.STATE_FOCUSED))
    if edit is None:
        fail("combo edits: no focused edit named %r" % label)
    combo = edit.parent
    shape = (combo.getRoleName(), combo.name, combo.childCount, edit.getIndexInParent())
    print("combo edits: %r stands in %r" % (label, shape), flush=True)
    if shape != ("combo box", label, 1, 0):
        fail("combo edits: the edit %r stands in %r" % (label, shape))
    heard = []

    def on_text(event):
        try:
            source = event.source
            if source.getRole() == pyatspi.ROLE_ENTRY and source.name == label and \
                    source.parent.getRole() == pyatspi.ROLE_COMBO_BOX:
                # "object:text-changed:insert:system": the kind without its detail
                kind = ":".join(str(event.type).split(":")[:3])
                heard.append((kind, event.detail1, str(event.any_data)))
        except Exception:  # gone before it was heard
            pass

    kinds = ["object:text-changed", "object:text-caret-moved"]
    for kind in kinds:
        pyatspi.Registry.registerEventListener(on_text, kind)
    try:
        subprocess.run(["xdotool", "key", "End"], check=True)
        length = edit.queryText().characterCount
        subprocess.run(["xdotool", "key", "7"], check=True)
        wanted = [("object:text-changed:insert", length, "7"),
                  ("object:text-caret-moved", length + 1)]
        pump(TIMEOUT, lambda: all(any(h[:len(w)] == w for h in heard) for w in wanted))
    finally:
        for kind in kinds:
            pyatspi.Registry.deregisterEventListener(on_text, kind)
    print("combo edits: %r heard %r" % (label, heard), flush=True)
    if not all(any(h[:len(w)] == w for h in heard) for w in wanted):
        fail("combo edits: typing in %r heard as %r" % (label, heard))
    text = edit.queryText().getText(0, -1)
    if not text.endswith("7") or len(text) != length + 1:
        fail("combo edits: %r reads %r after a 7 typed" % (label, text))


def check_viewer_combo_edits(viewer, data, scratch):
    """The dialogs that hold a combo box one types into, as a reader hears them open: Zoom factor
    opens on the combo box's edit, which stands under the combo box and is named by its label;
    Options on Default Layout, and its Default Zoom edit, reached by its key, alike; typing in
    either is heard on the edit. Document Properties opens on
    the file's name, About on its first link; About's name, version and rows are labels and
    its links links one can activate."""
    plain = os.path.join(scratch, "zoom.pdf")
    write_outlined_pdf(plain, 1)
    focused = []
    on_focus = focus_recorder(focused)

    proc = subprocess.Popen([viewer, "--no-plugin", "--data-dir", data, plain],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    try:
        if find_document(os.path.basename(viewer)) is None:
            fail("combo edits: the viewer shows no document")
        pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
        # Keys that lead there, the key that opens or moves, and the focus heard first.
        for before, key, first in (([], "ctrl+y", ("entry", "Magnification:")),
                                   (["alt+s"], "o", ("combo box", "Default Layout:")),
                                   ([], "alt+z", ("entry", "Default Zoom:")),
                                   ([], "ctrl+d", ("label", plain)),
                                   (["alt+h"], "a", ("link", "TarvixPDF website"))):
            for k in before:
                subprocess.run(["xdotool", "key", k], check=True)
            pump(1)
            del focused[:]
            subprocess.run(["xdotool", "key", key], check=True)
            pump(TIMEOUT, lambda: first in focused)
            # The menu item chosen on the way is heard before the dialog opens.
            # The menu's items, and the document that gets the focus back as the menu closes,
            # come before the dialog.
            heard = [f for f in focused if f[0] not in ("menu item", "document frame")]
            if not heard or heard[0] != first:
                fail("combo edits: %r heard after %r" % (focused, before + [key]))
            print("combo edits: %r heard first after %r" % (first, before + [key]), flush=True)
            if first[0] == "entry":
                check_combo_edit(os.path.basename(viewer), first[1])
            if first[0] == "link":
                link = wait_for(os.path.basename(viewer), lambda a: a.name == first[1])
                siblings = [link.parent.getChildAtIndex(i) for i in range(link.parent.childCount)]
                parts = [(c.getRoleName(), c.name) for c in siblings]
                links = [c for c in siblings if c.getRole() == pyatspi.ROLE_LINK]
                print("about: %r" % parts, flush=True)
                if ("label", "v3.2.1.0") not in parts or ("label", "website") not in parts or \
                        len(links) != 6 or any(c.queryAction().getName(0) != "activate"
                                               for c in links):
                    fail("about read as %r" % parts)
            if first[0] != "combo box":
                subprocess.run(["xdotool", "key", "Escape"], check=True)
        pyatspi.Registry.deregisterEventListener(on_focus, "object:state-changed:focused")
    finally:
        quit_viewer(proc)

def check_dialog_focus(viewer, data, scratch):
    """The dialogs opened by their commands (Go to page, Time Stamp, Signature Appearance), as a
    reader hears them open: the first focus is on a control named by its label."""
    pdf = os.path.join(scratch, "dialogs.pdf")
    write_outlined_pdf(pdf, 2)
    focused = []
    on_focus = focus_recorder(focused)
    proc = subprocess.Popen([viewer, "--no-plugin", "--commands", "--data-dir", data, pdf],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    try:
        if find_document(os.path.basename(viewer)) is None:
            fail("dialog focus: the viewer shows no document")
        pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
        for command, first in ((434, ("entry", "Page:")),
                               (801, ("check box", "Enable TimeStamp")),
                               (802, ("radio button", "Invisible"))):
            pump(1)
            del focused[:]
            # Not waited for: the answer comes once the dialog is closed.
            proc.stdin.write(b"command %d\n" % command)
            proc.stdin.flush()
            pump(TIMEOUT, lambda: first in focused)
            heard = [f for f in focused if f[0] not in ("menu item", "document frame")]
            print("dialog focus: %d heard %r" % (command, heard[:2]), flush=True)
            if not heard or heard[0] != first:
                fail("dialog focus: %r heard after command %d" % (focused, command))
            subprocess.run(["xdotool", "key", "Escape"], check=True)
        pyatspi.Registry.deregisterEventListener(on_focus, "object:state-changed:focused")
    finally:
        quit_viewer(proc)


def check_start_page(viewer, data, scratch):
    """The start page as a person without a mouse and a reader use it: its documents and its
    Open entry are named items with an "activate" action (the Open entry's opens the file
    dialog); Tab, Right and Shift+Tab move the focus among them, heard as focus events, and
    Return opens the document the keys are on."""
    app = os.path.basename(viewer)
    began = time.time()
    if not os.path.exists(os.path.join(data, "PalisorPDF_Settings.txt")):
        # Read once, a document is on the start page from then on.
        pdf = os.path.join(scratch, "read.pdf")
        write_outlined_pdf(pdf, 1)
        proc = subprocess.Popen([viewer, "--no-plugin", "--commands", "--data-dir", data, pdf],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=checked_exit())
        try:
            if find_document(app) is None:
                fail("start page: %s was not shown" % pdf)
        finally:
            quit_viewer(proc)
    print("start page: history %.1f s" % (time.time() - began), flush=True)
    focused = []
    on_focus = focus_recorder(focused)
    proc = subprocess.Popen([viewer, "--no-plugin", "--commands", "--data-dir", data],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=checked_exit())
    try:
        item = wait_for(app, lambda a: a.getRole() == pyatspi.ROLE_LIST_ITEM, TIMEOUT)
        if item is None:
            fail("start page: no document's item (%s)" % LAST_WALK_ERROR[0])
        print("start page: shown %.1f s" % (time.time() - began), flush=True)
        items = [item.parent.getChildAtIndex(i) for i in range(item.parent.childCount)]
        named = [(c.getRoleName(), c.name) for c in items]
        print("start page: %r" % named, flush=True)
        if ("link", "Open a document...") not in named:
            fail("start page: no Open entry in %r" % named)
        for c in items:
            action = c.queryAction()
            if action.nActions != 1 or action.getName(0) != "activate":
                fail("start page: %r has no activate action" % (c.name,))
        # The Open entry's action opens the file dialog, as a click does.
        items[-1].queryAction().doAction(0)
        chooser = wait_for(app, lambda a: a.getRole() == pyatspi.ROLE_DIALOG and a.name == "Open",
                           TIMEOUT)
        if chooser is None:
            fail("start page: the Open entry's action opened no file dialog")
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        pump(TIMEOUT, lambda: wait_for(app, lambda a: a.getRole() == pyatspi.ROLE_DIALOG and
                                       a.name == "Open", 0.1) is None)
        opening = [(r, n) for r, n in named if r == "list item"]
        # Documents, row by row, then the Open entry: the keys go there in that order.
        path = [opening[0], opening[1] if len(opening) > 1 else ("link", "Open a document..."),
                opening[0]]
        pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
        for key, expected in zip(("Tab", "Right", "shift+Tab"), path):
            del focused[:]
            subprocess.run(["xdotool", "key", key], check=True)
            pump(TIMEOUT, lambda: expected in focused)
            if expected not in focused:
                fail("start page: %s heard %r, not %r" % (key, focused, expected))
        pyatspi.Registry.deregisterEventListener(on_focus, "object:state-changed:focused")
        target = opening[0][1]
        subprocess.run(["xdotool", "key", "Return"], check=True)
        pressed = time.time()
        doc = wait_for(app, lambda a: a.getRole() == pyatspi.ROLE_DOCUMENT_FRAME and
                       a.name == target, TIMEOUT)
        if doc is None:
            fail("start page: Return did not open %s (windows %r; %s)" %
                 (target, windows_of(app), LAST_WALK_ERROR[0]))
        print("start page: keys reached %r; Return opened %s, found after %.1f s" %
              (path, target, time.time() - pressed), flush=True)
    finally:
        quit_viewer(proc)
    # Under the sanitizers: no item of the page was left behind.
    if proc.returncode != 0:
        fail("start page: the viewer ended with %r" % proc.returncode)


def ask_line(proc, line):
    proc.stdin.write(line + "\n")
    proc.stdin.flush()


def end_probe(proc):
    """Asks the probe to end; its exit code."""
    try:
        ask_line(proc, "quit")
    except Exception:
        pass
    try:
        return proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("the probe did not end")


INT_MAX = 2**31 - 1
INT_MIN = -2**31


def check_extremes(proc, accs):
    """Numbers a client may send that no text, point or list holds: every call answers (nothing,
    or the nearest there is) and the program lives on."""
    offsets = [INT_MIN, INT_MIN + 1, -2, -1, 0, INT_MAX - 1, INT_MAX]
    points = [(x, y) for x in (INT_MIN, -1, INT_MAX) for y in (INT_MIN, INT_MAX)]
    boundaries = [pyatspi.TEXT_BOUNDARY_CHAR, pyatspi.TEXT_BOUNDARY_WORD_START,
                  pyatspi.TEXT_BOUNDARY_WORD_END, pyatspi.TEXT_BOUNDARY_SENTENCE_START,
                  pyatspi.TEXT_BOUNDARY_SENTENCE_END, pyatspi.TEXT_BOUNDARY_LINE_START,
                  pyatspi.TEXT_BOUNDARY_LINE_END]
    coords = [pyatspi.DESKTOP_COORDS, pyatspi.WINDOW_COORDS]
    for acc in accs:
        t = acc.queryText()
        total = t.characterCount
        whole = t.getText(0, -1)
        calls = []
        for o in offsets + [total, total + 1]:
            calls += [("getCharacterExtents", lambda o=o, c=c: t.getCharacterExtents(o, c))
                      for c in coords]
            calls += [("getCharacterAtOffset", lambda o=o: t.getCharacterAtOffset(o)),
                      ("getText", lambda o=o: t.getText(o, INT_MAX)),
                      ("getText", lambda o=o: t.getText(INT_MIN, o)),
                      ("setCaretOffset", lambda o=o: t.setCaretOffset(o)),
                      ("addSelection", lambda o=o: t.addSelection(o, INT_MAX)),
                      ("setSelection", lambda o=o: t.setSelection(0, INT_MIN, o)),
                      ("getSelection", lambda o=o: t.getSelection(o)),
                      ("removeSelection", lambda o=o: t.removeSelection(o)),
                      ("getChildAtIndex", lambda o=o: acc.getChildAtIndex(o))]
            for s in offsets:
                # An empty or turned range ATK itself refuses, before the program sees it.
                calls += [("getRangeExtents", lambda o=o, s=s, c=c: t.getRangeExtents(s, o, c))
                          for c in coords if 0 <= s < o]
            for b in boundaries:
                calls += [("getTextAtOffset", lambda o=o, b=b: t.getTextAtOffset(o, b)),
                          ("getTextBeforeOffset", lambda o=o, b=b: t.getTextBeforeOffset(o, b)),
                          ("getTextAfterOffset", lambda o=o, b=b: t.getTextAfterOffset(o, b))]
            for g in range(5):
                calls.append(("getStringAtOffset",
                              lambda o=o, g=g: Atspi.Text.get_string_at_offset(acc, o, g)))
        component = acc.queryComponent()
        for x, y in points:
            for c in coords:
                calls += [("getOffsetAtPoint", lambda x=x, y=y, c=c: t.getOffsetAtPoint(x, y, c)),
                          ("contains", lambda x=x, y=y, c=c: component.contains(x, y, c)),
                          ("getAccessibleAtPoint",
                           lambda x=x, y=y, c=c: component.getAccessibleAtPoint(x, y, c))]
        for name, call in calls:
            try:
                call()
            except Exception as e:
                # The program's end shows as the bus's error; anything else is an answer.
                if proc.poll() is not None:
                    fail("%s on %s ended the program: %s" % (name, acc.getRoleName(), e))
        if proc.poll() is not None:
            fail("the program ended under extreme numbers on %s" % acc.getRoleName())
        if t.characterCount != total or t.getText(0, -1) != whole:
            fail("%s: the text changed under extreme numbers" % acc.getRoleName())
        print("%s: %d calls with extreme numbers answered" % (acc.getRoleName(), len(calls)),
              flush=True)


def main():
    probe = sys.argv[1]
    # One part alone, while working on it: ZELVANE_UIA_ONLY names it.
    only = os.environ.get("ZELVANE_UIA_ONLY")
    parts = {
        "stress": lambda scratch: check_stress(
            probe, scratch, int(os.environ.get("ZELVANE_UIA_ROUNDS", "12"))),
        "password": lambda scratch: check_password(probe, scratch),
        "hazard": lambda scratch: check_hazard(probe, scratch),
        "viewer-password": lambda scratch: check_viewer_password(
            sys.argv[2], os.path.join(scratch, "data"), scratch),
        "viewer-document": lambda scratch: check_viewer_document(
            sys.argv[2], os.path.join(scratch, "data"), scratch),
        "told": lambda scratch: check_told_and_focused(
            sys.argv[2], os.path.join(scratch, "data"), scratch),
        "viewer-combo-edits": lambda scratch: check_viewer_combo_edits(
            sys.argv[2], os.path.join(scratch, "data"), scratch),
        "chm": lambda scratch: (check_chm(sys.argv[2], os.path.join(scratch, "data")),
                                check_chm_links(sys.argv[2], os.path.join(scratch, "data"))),
        "dialog-focus": lambda scratch: check_dialog_focus(
            sys.argv[2], os.path.join(scratch, "dialogs"), scratch),
        "start-page": lambda scratch: check_start_page(
            sys.argv[2], os.path.join(scratch, "data"), scratch),
    }
    if only in parts:
        scratch = tempfile.mkdtemp(prefix="zelvane-uia-")
        try:
            parts[only](scratch)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        print("PASS", flush=True)
        return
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
            for app in apps_named(app_name):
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

        units = check_reading(proc, doc, pages[0], 1)
        check_reading(proc, doc, pages[1], 2)
        pt = pages[0].queryText()
        text = pt.getText(0, -1)
        print("page 1, as a screen reader reads it:", flush=True)
        for o in (0, 7, 20):
            for name, b in (("word", pyatspi.TEXT_BOUNDARY_WORD_START),
                            ("line", pyatspi.TEXT_BOUNDARY_LINE_START),
                            ("sentence", pyatspi.TEXT_BOUNDARY_SENTENCE_START)):
                print("  getTextAtOffset(%d, %s) = %r" % (o, name, pt.getTextAtOffset(o, b)),
                      flush=True)
        sentence = pt.getTextAtOffset(text.index("Sentences") + 3,
                                      pyatspi.TEXT_BOUNDARY_SENTENCE_START)
        if not sentence[0].startswith("Sentences end here.") or \
                sentence[1] != text.index("Sentences"):
            fail("sentence %r" % (sentence,))

        # Each word's box holds the ink drawn for it, within 2 pixels, and its middle points at it.
        for s, e in units["words"][:4]:
            x, y, w, h = pt.getRangeExtents(s, e, pyatspi.DESKTOP_COORDS)
            cx, cy, cw, ch = pt.getCharacterExtents(s, pyatspi.DESKTOP_COORDS)
            ink = dark_box(x, y, w, h)
            print("  %r: extents %r, first character %r, ink %r, offset at its middle %d" %
                  (text[s:e], (x, y, w, h), (cx, cy, cw, ch), ink,
                   pt.getOffsetAtPoint(x + w // 2, y + h // 2, pyatspi.DESKTOP_COORDS)),
                  flush=True)
            if ink is None or abs(ink[0] - x) > 2 or abs(ink[0] + ink[2] - x - w) > 2 or \
                    ink[3] < h // 2:
                fail("word %r at %r, drawn at %r" % (text[s:e], (x, y, w, h), ink))
            if (cx, cy) != (x, y) or cw <= 0 or cw > w:
                fail("first character of %r at %r" % (text[s:e], (cx, cy, cw, ch)))
            o = pt.getOffsetAtPoint(x + w // 2, y + h // 2, pyatspi.DESKTOP_COORDS)
            if not s <= o < e:
                fail("offset %d at the middle of %r (%d..%d)" % (o, text[s:e], s, e))

        # The caret and the selection, set from outside and read back.
        if not pt.setCaretOffset(5) or pt.caretOffset != 5:
            fail("caret at %d" % pt.caretOffset)
        if not pt.addSelection(0, 5) or pt.getNSelections() != 1 or \
                pt.getSelection(0) != (0, 5):
            fail("selection %d %r" % (pt.getNSelections(), pt.getSelection(0)))
        if pt.addSelection(6, 8):
            fail("a second selection was taken")
        if not pt.setSelection(0, 2, 7) or pt.getSelection(0) != (2, 7):
            fail("selection set to %r" % (pt.getSelection(0),))
        if not pt.removeSelection(0) or pt.getNSelections() != 0:
            fail("selection not removed")

        # Events a screen reader follows, by kind, while the focus and the selection move.
        counts = {}

        def on_event(event):
            kind = event.type.split(":")[0] if event.type.startswith("focus") else \
                ":".join(event.type.split(":")[:3 if "state-changed" in event.type else 2])
            counts[kind] = counts.get(kind, 0) + 1

        kinds = ["focus:", "object:state-changed:focused", "object:text-caret-moved",
                 "object:text-selection-changed"]
        for k in kinds:
            pyatspi.Registry.registerEventListener(on_event, k)
        dx, dy, dw, dh = doc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        subprocess.run(["xdotool", "mousemove", str(dx + dw // 2), str(dy + dh // 2), "click",
                        "1"], check=True)
        pump(1)
        for key in ("Tab", "Tab"):
            subprocess.run(["xdotool", "key", key], check=True)
            pump(1)
        # Reading on to the next page moves the caret there.
        before = counts.get("object:text-caret-moved", 0)
        subprocess.run(["xdotool", "key", "Down"], check=True)
        pump(EVENT_SECONDS, lambda: counts.get("object:text-caret-moved", 0) > before)
        if counts.get("object:text-caret-moved", 0) == before:
            fail("no caret event after Down: %r" % counts)
        base2 = pages[0].queryText().characterCount + 1
        if doc.queryText().caretOffset != base2:
            fail("caret after Down: %d (page 2 starts at %d)" %
                 (doc.queryText().caretOffset, base2))
        proc.stdin.write("select 1 0 1 5\n")
        proc.stdin.flush()
        pump(1)
        pt.setCaretOffset(9)
        pump(EVENT_SECONDS, lambda: counts.get("object:text-caret-moved", 0) >= 2)
        for k in kinds:
            pyatspi.Registry.deregisterEventListener(on_event, k)
        print("events: %r" % counts, flush=True)
        for k in ("object:state-changed:focused", "object:text-caret-moved",
                  "object:text-selection-changed"):
            if counts.get(k, 0) == 0:
                fail("no %s event" % k)
        if counts.get("object:state-changed:focused", 0) < 3:
            fail("focus moved three times: %r" % counts)

        check_extremes(proc, [doc, pages[0]])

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
        if len(sys.argv) > 2:
            check_ebook(sys.argv[2], os.path.join(scratch, "data"), scratch)
            check_viewer(sys.argv[2], os.path.join(scratch, "data"), scratch)
            check_viewer_password(sys.argv[2], os.path.join(scratch, "data"), scratch)
            check_viewer_document(sys.argv[2], os.path.join(scratch, "data"), scratch)
            check_told_and_focused(sys.argv[2], os.path.join(scratch, "told"), scratch)
            check_viewer_combo_edits(sys.argv[2], os.path.join(scratch, "data"), scratch)
            check_chm(sys.argv[2], os.path.join(scratch, "chm"))
            check_chm_links(sys.argv[2], os.path.join(scratch, "chm"))
            check_start_page(sys.argv[2], os.path.join(scratch, "data"), scratch)
            check_dialog_focus(sys.argv[2], os.path.join(scratch, "dialogs"), scratch)
    finally:
        try:
            code = end_probe(proc)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    if code != 0:
        fail("the probe ended with %d" % code)
    scratch = tempfile.mkdtemp(prefix="zelvane-uia-")
    try:
        check_big(probe, scratch)
        check_hazard(probe, scratch)
        check_stress(probe, scratch)
        check_password(probe, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
