#!/usr/bin/env bash
# The main job on its built-in defaults: installs what is missing, builds the toolkit in
# release form and shows what it has built.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD=${ZELVANE_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVANE_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
if [ -x "$BUILD/hosts/demo.sh" ]; then
    exec "$BUILD/hosts/demo.sh"
fi
echo "Built in $BUILD:"
find "$BUILD" -maxdepth 3 -type f \( -name '*.a' -o -perm -u+x \) ! -name '*.sh' ! -path '*/CMakeFiles/*' | sort
