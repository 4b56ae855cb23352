#!/bin/sh
# Cross-builds the router's programs (tarsa_daemon, webpage_probe, tarsa_ctl) for little-endian
# 32-bit MIPS, built for size, runs the unit tests under qemu-mipsel and prints the stripped
# size of each program.
#
# Usage: scripts/cross_build.sh [build-dir]            (default: build-mipsel/)
# Environment:
#   TARSA_SYSROOT        target sysroot folder (default: sysroot/ in the source tree)
#   TARSA_CROSS_OPT      optimisation flag instead of -Os (CI uses -O1: quicker to compile)
#   TARSA_CROSS_TESTS=0  build and size the programs only
#   TARSA_CROSS_TEST_FLAGS  extra compile flags for the tests' own code (CI: -O0)
set -eu

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src_dir/build-mipsel}
sysroot=${TARSA_SYSROOT:-$src_dir/sysroot}
opt=${TARSA_CROSS_OPT:--Os}
jobs=${TARSA_JOBS:-2}

"$src_dir/scripts/cross_sysroot.sh" "$sysroot"

# Ninja builds a list of targets in parallel (make would take them one after the other).
generator=""
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then
    generator="-G Ninja"
fi
cmake $generator -S "$src_dir" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$src_dir/cmake/toolchain-mipsel.cmake" \
    -DTARSA_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_C_FLAGS_MINSIZEREL="$opt -DNDEBUG" -DCMAKE_CXX_FLAGS_MINSIZEREL="$opt -DNDEBUG" \
    -DTARSA_WERROR=ON -DTARSA_TEST_CODE_FLAGS="${TARSA_CROSS_TEST_FLAGS:-}" >/dev/null

# The programs that exist so far, and the tests that run on the target: every unit test
# program (no "_it" token) and the fuzz corpus replays. Integration tests need real servers
# and stay on the host.
programs=""
for p in tarsa_daemon webpage_probe tarsa_ctl; do
    case "$p" in
    webpage_probe) pattern="$src_dir/src/probe/*.cpp" ;;
    *) pattern="$src_dir/src/*/${p}_main.cpp" ;;
    esac
    # shellcheck disable=SC2086
    if ls $pattern >/dev/null 2>&1; then programs="$programs $p"; fi
done
targets="$programs"
if [ "${TARSA_CROSS_TESTS:-1}" != 0 ]; then
    for f in $(find "$src_dir/tests" -name '*_test.cpp' -o -name '*_fuzz.cpp'); do
        name=$(basename "$f" .cpp)
        case "$f" in */support/* | */fakes/*) continue ;; esac
        case "$name" in *_it | *_it_*) continue ;; esac
        targets="$targets $name"
    done
fi
[ -n "$targets" ] && cmake --build "$build" -j"$jobs" --target $targets

status=0
if [ "${TARSA_CROSS_TESTS:-1}" != 0 ]; then
    # Children started by a test (tests/fakes programs) are target programs too.
    QEMU_LD_PREFIX=$sysroot ctest --test-dir "$build" -L unit -LE integration \
        -j"$jobs" --output-on-failure --timeout 300 || status=$?
fi

# Stripped sizes against the flash budget (KiB).
mkdir -p "$build/stripped"
echo "stripped size for the router (mipsel, $opt):"
for p in $programs; do
    case "$p" in
    tarsa_daemon) budget=512 ;;
    webpage_probe) budget=32 ;;
    *) budget="" ;;
    esac
    exe=$(find "$build" -maxdepth 3 -type f -name "$p" -perm -u+x ! -path '*/stripped/*' | head -n1)
    mipsel-linux-gnu-strip --strip-all -o "$build/stripped/$p" "$exe"
    bytes=$(stat -c %s "$build/stripped/$p")
    kib=$(((bytes + 1023) / 1024))
    verdict=""
    # The flash budget is for the size-optimised build the router ships.
    if [ -n "$budget" ] && [ "$opt" != "-Os" ]; then
        verdict="(budget $budget KiB applies to -Os)"
    elif [ -n "$budget" ]; then
        if [ "$kib" -le "$budget" ]; then verdict="(budget $budget KiB: ok)"; else
            verdict="(budget $budget KiB: OVER)"
        fi
    fi
    printf '  %-14s %8d bytes %5d KiB %s\n' "$p" "$bytes" "$kib" "$verdict"
done
exit $status
