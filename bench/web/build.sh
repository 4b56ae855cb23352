#!/bin/sh
# Builds the web page load benchmark against an optimised build of the programs and
# the test helpers (the daemon, tarsa_ctl, the stand-in tools, nginx launcher).
#   bench/web/build.sh [BUILD_DIR]    then run BUILD_DIR/web_load [--seconds 60] [--tasks 100]
# Needs nginx and chromium (scripts/install_deps.sh).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench-web}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target tarsa_daemon tarsa_ctl tarsa_db tarsa_event tarsa_test_support >/dev/null
g++ -std=c++20 -O2 -Wall -Wextra -I"$root/src" -I"$root/tests" -DTARSA_BINARY_DIR="\"$build\"" \
    "$root/bench/web/web_load.cpp" "$build/tests/libtarsa_test_support.a" "$build/libtarsa.a" \
    $(pkg-config --libs libcjson libcrypto librtmp gtest) -lpthread -o "$build/web_load"
echo "$build/web_load"
