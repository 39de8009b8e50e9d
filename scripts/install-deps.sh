#!/usr/bin/env bash
# Installs every Debian package the toolkit needs to build, test and benchmark.
# Idempotent: when everything is present it prints nothing and exits 0.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev ccache
    lld # the linker: a third of the default one's CPU time for the large test programs
    libssl-dev openssl libcjson-dev libcurl4-openssl-dev libxml2-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libcairo2-dev libpng-dev libgif-dev fonts-wqy-microhei
    fonts-dejavu-core # the Latin faces of the font table and of the tests' fonts.conf
    fonts-arphic-ukai # the face that stands in for KaiTi, in which signer texts are drawn
    fonts-urw-base35 # Type 1 and CFF programs embedded in the PDF engine's device corpus
    softhsm2 opensc libp11-kit-dev
    libmupdf-dev libmujs-dev libgumbo-dev libopenjp2-7-dev libjbig2dec0-dev
    libjpeg-dev libfreetype-dev libharfbuzz-dev zlib1g-dev
    libdeflate-dev # cross-reference streams inflated in one call (pdf/engine/XrefStreamWhole.cpp)
    poppler-utils qpdf
    mupdf-tools # mutool: the PDF engine tests compare page boxes and outlines with it
    python3 # a strict JSON and UTF-8 reader for the hosts' answers; drives the browser tests
    chromium # the example page and extension in real browsers (tests/examples)
    firefox-esr # the same in the other browser family
    nodejs # the example extension's relay against a stand-in browser (tests/examples)
    valgrind # memcheck shows SM4 makes no branch or load that depends on the key or data
    # The presenter (GTK 3, and Xlib's shared-memory images for the frames) and its tests on a
    # virtual X server, driven and captured.
    libgtk-3-dev libxext-dev xvfb xauth xdotool x11-apps x11-utils
    openbox # a window manager for the display tests of full screen (it grants and frames)
    # The display tests: pictures of the windows shown under Xvfb, the close-button request, and
    # the pointer's cursor read back (XFixes).
    imagemagick libx11-dev libxfixes-dev
    # The viewer base: Unicode properties and normalisation, text code-page detection, the default
    # printer, opening files with the desktop's handler, locales compiled for the separator tests.
    libicu-dev libuchardet-dev libcups2-dev xdg-utils locales
    libminizip-dev # the e-book readers: EPUB and zipped FictionBook archives
    libchm-dev libchm-bin # CHM archives; enum_chmLib and extract_chmLib check the reader
    # Image decoders of the viewer (TIFF, WebP, JPEG XR) and the tools that make the tests' images.
    libtiff-dev libwebp-dev libjxr-dev libjxr-tools webp libopenjp2-tools
    libtiff-tools # tiffcp: a tiled copy of a striped TIFF for the image decoder tests
    # The viewer base's system services against real peers: a private print server with queues
    # made by lpadmin, zone marks read and set by getfattr and setfattr, the clipboard read back.
    cups-daemon cups-client attr xclip
    tzdata # the zones of the PDF signing-time tests
    libnss3-tools # certutil, pk12util: the NSS database pdfsig signs the verification fixtures with
    libdw-dev libelf-dev # zelvane-crashreport's stack walks, symbols and source lines (and dbghelp's)
    libsynctex-dev # the PDF viewer's source synchronisation with SyncTeX files
    libwebkit2gtk-4.1-dev # the e-book viewer's embedded HTML window, loaded on its first page
    # The viewer's UI Automation providers read by a screen reader's library: a private session
    # bus, the accessibility bus and its registry, and the AT-SPI client for Python.
    dbus at-spi2-core python3-pyatspi
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
