#!/usr/bin/env bash
# cmake-build.sh DIR [CMAKE OPTIONS...]: configures and builds the native tests and
# benchmarks in DIR with the environment's interpreter and clingo wheel. DIR is configured
# again only when it is new or the options differ from the last configuration's.
# FENLO_TARGETS (space-separated) limits the build to those targets.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$1; shift
options="$*"
if [ ! -f "$dir/CMakeCache.txt" ] || [ "$(cat "$dir/.configured-with" 2>/dev/null)" != "$options" ]; then
  "$ROOT/.venv/bin/cmake" -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja" \
    -DPython3_EXECUTABLE="$ROOT/.venv/bin/python" "$@" >/dev/null
  printf '%s' "$options" >"$dir/.configured-with"
fi
targets=()
for t in ${FENLO_TARGETS:-}; do targets+=(--target "$t"); done
"$ROOT/.venv/bin/cmake" --build "$dir" "${targets[@]}" -- -j"$(nproc)"
