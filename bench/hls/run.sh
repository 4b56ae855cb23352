#!/bin/sh
# Playlist download against aria2c on loopback nginx: 200 segments of 256 KiB.
# This engine fetches the playlist and every segment through the download service;
# aria2c fetches the same segment URLs one at a time (-j1) from a list. Both write
# into OUT (default: a folder under /tmp; give a folder on another file system, e.g.
# a mounted ext4 image, to measure there). Wall and CPU seconds (user + system) of
# each round; the best round of each.
# Run by hand from the source root: bench/hls/run.sh [segments] [segment KiB] [rounds] [OUT]
set -eu

SEGMENTS=${1:-200}
SEG_KIB=${2:-256}
ROUNDS=${3:-3}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${TARSA_BENCH_BUILD:-$SRC/build-bench}
WORK=$(mktemp -d /tmp/tarsa-hls-bench-XXXXXX)
OUT=${4:-$WORK}
NGINX_PID=

cleanup() {
    if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
    rm -rf "$WORK" "$OUT/out-engine" "$OUT/out-aria"
}
trap cleanup EXIT INT TERM

. "$SRC/bench/hls/serve.sh"
build_driver "$SRC" "$BUILD" "$WORK"
serve_playlist "$WORK" "$SEGMENTS" "$SEG_KIB"
i=0; : > "$WORK/list.txt"
while [ $i -lt "$SEGMENTS" ]; do echo "$BASE/seg$i.ts" >> "$WORK/list.txt"; i=$((i + 1)); done

# "wall cpu" of one command (GNU time: elapsed, user + system seconds).
measure() {
    /usr/bin/time -f "%e %U %S" -o "$WORK/time.txt" "$@" >"$WORK/cmd.log" 2>&1 || { cat "$WORK/cmd.log"; exit 1; }
    awk '{printf "%.3f %.3f", $1, $2 + $3}' "$WORK/time.txt"
}
best() { # best of "$1" and "$2" (empty first)
    if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc)" = 1 ]; then echo "$2"; else echo "$1"; fi
}
ew=; ec=; aw=; ac=
r=0
while [ $r -lt "$ROUNDS" ]; do
    rm -rf "$OUT/out-engine" "$OUT/out-aria"; mkdir -p "$OUT/out-engine" "$OUT/out-aria"
    sync
    set -- $(measure "$WORK/hls_fetch" "$BASE/index.m3u8" "$OUT/out-engine")
    e_wall=$1; e_cpu=$2
    set -- $(measure aria2c -q -j1 --allow-overwrite=true --file-allocation=none --auto-file-renaming=false \
        -d "$OUT/out-aria" -i "$WORK/list.txt")
    a_wall=$1; a_cpu=$2
    echo "round $((r + 1)): engine ${e_wall}s wall ${e_cpu}s CPU, aria2c ${a_wall}s wall ${a_cpu}s CPU"
    ew=$(best "$ew" "$e_wall"); ec=$(best "$ec" "$e_cpu"); aw=$(best "$aw" "$a_wall"); ac=$(best "$ac" "$a_cpu")
    r=$((r + 1))
done

# The engine's segments must be the served bytes.
dir=$(ls -d "$OUT"/out-engine/.TarsaDownloadCache/*)
i=0
while [ $i -lt "$SEGMENTS" ]; do
    cmp -s "$WORK/www/hls/seg$i.ts" "$dir/b_$i.ts" || { echo "segment $i differs"; exit 1; }
    i=$((i + 1))
done
echo "best of $ROUNDS: engine ${ew}s wall ${ec}s CPU, aria2c ${aw}s wall ${ac}s CPU;" \
    "ratio wall $(echo "scale=2; $ew / $aw" | bc), CPU $(echo "scale=2; $ec / $ac" | bc)"
