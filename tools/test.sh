#!/usr/bin/env bash
# Runs every test: the C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer
# (the concurrency tests also under ThreadSanitizer), the Python tests against the installed
# module, and the Python tests again against the module built with both sanitizers.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/tools/setup.sh"
cd "$ROOT"

echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# Every target, the extension module included (build/asan/fenlo/_fenlo*.so, beside copies
# of the package's Python files): the Python tests at the end import it. Line tables only
# (-g1) are enough for the sanitizers' reports and take a third less time to build than
# full debug information; the test programs' own files are compiled without optimisation.
FENLO_TARGETS= bash tools/cmake-build.sh build/asan -DFENLO_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DFENLO_TEST_CXX_FLAGS=-O0 -DFENLO_SANITIZE=address,undefined
FENLO_SANITIZED=1 ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  .venv/bin/ctest --test-dir build/asan --output-on-failure -j"$(nproc)"

echo "== Concurrency tests under ThreadSanitizer"
FENLO_TARGETS="concurrency_tests mqtt_client_tests" bash tools/cmake-build.sh build/tsan -DFENLO_BUILD_TESTS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DFENLO_TEST_CXX_FLAGS=-O0 \
  -DFENLO_SANITIZE=thread
for test in channels/concurrency_tests mqtt/mqtt_client_tests; do
  FENLO_SANITIZED=1 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build/tsan/tests/cpp/$test"
done

echo "== Python tests"
.venv/bin/python -m pytest -q tests/python

echo "== Python tests against the module built with AddressSanitizer and UndefinedBehaviorSanitizer"
# The interpreter is not instrumented, so the sanitizer runtime of the compiler that built
# build/asan is preloaded, with the C++ runtime (the sanitizer looks up the C++ exception
# functions it wraps when it starts). Python's own allocator is bypassed so that the
# sanitizer sees every object. Python frees little at exit by design: no leak report. A
# failing malloc returns NULL (MemoryError), as it does without the sanitizer.
# FENLO_SANITIZED makes the tests use their smaller sizes. Subprocesses that the tests start
# inherit all of it.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/asan/CMakeCache.txt)
preload=""
for runtime in libasan.so libstdc++.so; do
  path=$("$cxx" -print-file-name="$runtime")
  [ -f "$path" ] || { echo "$cxx has no $runtime" >&2; exit 1; }
  preload="$preload $path"
done
# At exit, the interpreter ends daemon threads inside calls with pthread_exit, whose forced
# unwind runs the module's cleanups; the sanitizer then unpoisons the thread's stack and on
# the way checks its own sigaltstack() result buffer against stale stack poisoning, failing
# an internal CHECK. Only that interceptor's check is suppressed.
printf 'interceptor_name:sigaltstack\n' > build/asan/python-tests.supp
FENLO_SANITIZED=1 PYTHONPATH="$ROOT/build/asan" LD_PRELOAD="${preload# }" PYTHONMALLOC=malloc \
  ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:suppressions=$ROOT/build/asan/python-tests.supp" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  .venv/bin/python -m pytest -q tests/python

