#!/usr/bin/env bash
# The plug-in library exports exactly its five entry points and carries its MIME type in the
# .zelvane.version section.
set -euo pipefail
library="$1" mime="${2:-application/npZelvane.BRAMEL.x86}"
exports=$(nm -D --defined-only "$library" | awk '{print $3}' | sort | tr '\n' ' ')
expected="NP_GetEntryPoints NP_GetMIMEDescription NP_Initialize NP_Install NP_Shutdown "
if [ "$exports" != "$expected" ]; then
    echo "exports: $exports" >&2
    echo "expected: $expected" >&2
    exit 1
fi
readelf -p .zelvane.version "$library" | grep -qF "MIMEType=$mime"
readelf -p .zelvane.version "$library" | grep -q "FileExtents=\*"
