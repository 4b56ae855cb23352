#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite:
#   1. one tree with AddressSanitizer, UndefinedBehaviorSanitizer and warnings as
#      errors, running every test (unit, integration, fuzz replay);
#   2. one tree with ThreadSanitizer, running the tests labelled "threaded";
#   3. the cross build for the router, its unit tests under qemu-mipsel.
# Exits non-zero on any failure. TARSA_TEST_JOBS sets the build parallelism (2),
# TARSA_TEST_PARALLEL the number of tests run at once (4: most of them wait on peers
# and timers, not on the processor), TARSA_TEST_TIMEOUT the per-test limit in seconds
# (300), TARSA_TEST_OPT the optimisation flags of the daemon's code in both trees
# ("-O1 -g1 -DNDEBUG"); the tests' own code is built with -O0.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${TARSA_TEST_JOBS:-2}"
PARALLEL="${TARSA_TEST_PARALLEL:-4}"
TIMEOUT="${TARSA_TEST_TIMEOUT:-300}"   # seconds per test
# -O1 with line tables: quicker to compile than -O2 -g, still readable sanitizer reports.
OPT="${TARSA_TEST_OPT:--O1 -g1 -DNDEBUG}"
START=$(date +%s)

"$ROOT/scripts/install_deps.sh"

ASAN_DIR="$ROOT/build-test/asan"
TSAN_DIR="$ROOT/build-test/tsan"

echo "== sanitizer build (address, undefined behaviour)"
cmake -S "$ROOT" -B "$ASAN_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$OPT" \
  -DTARSA_SANITIZE=ON -DTARSA_WERROR=ON -DTARSA_TEST_CODE_FLAGS=-O0 >/dev/null
cmake --build "$ASAN_DIR" -j"$JOBS"
echo "== all tests"
(cd "$ASAN_DIR" && ctest -j"$PARALLEL" --output-on-failure --timeout "$TIMEOUT")

echo "== thread sanitizer build"
cmake -S "$ROOT" -B "$TSAN_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$OPT" \
  -DTARSA_TSAN=ON -DTARSA_WERROR=ON -DTARSA_TEST_CODE_FLAGS=-O0 >/dev/null
# Only what the threaded tests run: their own programs, the daemon's programs and the
# stand-ins.
targets=()
while IFS= read -r f; do targets+=("$(basename "$f" .cpp)"); done < <(
  find "$ROOT/tests" -path "$ROOT/tests/fakes" -prune -o -name '*_mt_test.cpp' -print -o -name '*_mt_*_test.cpp' -print
  find "$ROOT/tests/fakes" -maxdepth 1 -name '*.cpp' 2>/dev/null)
while IFS= read -r f; do n="$(basename "$f" .cpp)"; targets+=("${n%_main}"); done < <(
  find "$ROOT/src" -name '*_main.cpp')
if [ -n "$(find "$ROOT/src/probe" -name '*.cpp' 2>/dev/null)" ]; then targets+=(webpage_probe); fi
cmake --build "$TSAN_DIR" -j"$JOBS" --target "${targets[@]}"
echo "== threaded tests under ThreadSanitizer"
(cd "$TSAN_DIR" && TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}" \
  ctest -j"$PARALLEL" -L threaded --output-on-failure --timeout "$TIMEOUT")

# ---- cross build for the router: programs and unit tests for mipsel at -O1,
# the unit tests run under qemu-mipsel ----
echo "== cross build for the router (mipsel), unit tests under qemu"
"$ROOT/scripts/cross_test.sh" "$ROOT/build-test/mipsel"

echo "== all tests passed in $(( $(date +%s) - START )) s"
