#!/bin/sh
# Builds the command port benchmark against an optimised library build, with the df,
# free and event tool stand-ins it runs under for the slow-tool load.
#   bench/cmdport/build.sh [BUILD_DIR]    then run BUILD_DIR/cmd_bench [--tools BUILD_DIR/bench-tools]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARSA_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target tarsa >/dev/null
g++ -std=c++20 -O2 -Wall -Wextra -I"$root/src" -I"$root/tests" "$root/bench/cmdport/cmd_bench.cpp" \
    "$build/libtarsa.a" $(pkg-config --libs libcjson libcrypto librtmp) -lpthread -o "$build/cmd_bench"
mkdir -p "$build/bench-tools"
for tool in fake_df fake_free tarsa_event; do
    g++ -std=c++20 -O2 -Wall -Wextra "$root/tests/fakes/$tool.cpp" -o "$build/bench-tools/$tool"
done
echo "$build/cmd_bench"
