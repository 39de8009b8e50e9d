#!/usr/bin/env python3
"""Every name a page or a caller can reach appears in the reference that describes it.

The names are read from the dispatch tables themselves, so a function added to a table and not
to its reference fails here. A table that yields no name at all fails too: its layout changed
and the pattern below must follow it.
"""
import glob
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", ".."))

HOST_ROW = r'^\s*\{"(\w+)",\s*$'
# The host answers GetLastErrorDesc before its table, by name.
HOST_NAME = HOST_ROW + r'|IsCommandName\(\w+, "(\w+)"\)'
NP_ROW = r'\{\{"(\w+)",|Info\(\s*"(\w+)"'
COM_MEMBER = r'\{u"(\w+)",\s*(?:0x[0-9a-fA-F]+|\d+|DISPID_\w+),'

# (reference, sources, pattern)
TABLES = [
    ("docs/reference/host.md", ["hosts/nmMessageSigning.cpp"], HOST_NAME),
    ("docs/reference/enrollment-host.md", ["hosts/nmCertEnroll.cpp"], HOST_ROW),
    ("docs/reference/seal.md", ["hosts/nmTesselAgent.cpp"], r'\{"(\w+)", nm\w+\}'),
    ("docs/reference/seal.md", ["activex/TesselAgentCtl.cpp"], COM_MEMBER),
    ("docs/reference/plugins.md", ["plugins/npapi/SharedScriptMethods.h"], NP_ROW),
    ("docs/reference/plugins.md", ["plugins/npapi/bramel/ScriptablePluginObject.cpp"], NP_ROW),
    ("docs/reference/plugins.md", ["plugins/npapi/quessa/ScriptablePluginObject.cpp"], NP_ROW),
    ("docs/reference/plugins.md", ["plugins/npapi/certenrollment/EnrollScriptMethods.cpp"],
     NP_ROW),
    ("docs/reference/pdf-control.md", ["pdf/control/AxPDFViewerMembers.cpp"], COM_MEMBER),
    ("docs/reference/pdf-control.md", ["pdf/control/ResultObjects.cpp"], COM_MEMBER),
    ("docs/reference/pdf-control.md", ["pdf/control/PlacingMethods.cpp"], COM_MEMBER),
    ("docs/reference/pdf-control.md", ["pdf/control/AxPDFViewer.h"], r'DISPID_(Notify\w+)\s*='),
    ("docs/reference/usb-key.md", ["keyutil/KeyTolvern.map"], r'^\s+(\w+);'),
    ("docs/reference/usb-key.md", ["keyutil/numis/NumisCtrl.cpp"], COM_MEMBER),
    ("docs/reference/usb-key.md", ["keyutil/unlock/VELM_Dravon_UnlockCtrl.cpp"], COM_MEMBER),
]


def names_in(path, pattern):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        text = f.read()
    return [next(g for g in m.groups() if g) for m in re.finditer(pattern, text, re.M)]


def main():
    failures = []
    for reference, sources, pattern in TABLES:
        with open(os.path.join(ROOT, reference), encoding="utf-8") as f:
            documented = set(re.findall(r"`(\w+)`", f.read()))
        for source in sources:
            names = [n for n in names_in(source, pattern) if n not in ("global", "local")]
            if not names:
                failures.append(f"{source}: no names found; the table's layout changed")
            for name in names:
                if name not in documented:
                    failures.append(f"{reference}: `{name}` of {source} is not described")
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    for reference in sorted({t[0] for t in TABLES}):
        if reference not in readme:
            failures.append(f"README.md does not link {reference}")
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
