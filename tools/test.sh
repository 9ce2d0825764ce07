#!/usr/bin/env bash
# Runs every test: the C++ unit tests (plain, then under AddressSanitizer and
# UndefinedBehaviorSanitizer) and the Python tests against the installed module.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/tools/setup.sh"
cd "$ROOT"

echo "== C++ unit tests"
bash tools/cmake-build.sh build/tests -DFENLO_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
.venv/bin/ctest --test-dir build/tests --output-on-failure -j"$(nproc)"

echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
bash tools/cmake-build.sh build/asan -DFENLO_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS=-O1 -DFENLO_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  .venv/bin/ctest --test-dir build/asan --output-on-failure -j"$(nproc)"

echo "== Concurrency tests under ThreadSanitizer"
FENLO_TARGETS=concurrency_tests bash tools/cmake-build.sh build/tsan -DFENLO_BUILD_TESTS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENLO_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/cpp/channels/concurrency_tests

echo "== Python tests"
.venv/bin/python -m pytest -q tests/python
