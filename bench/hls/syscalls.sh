#!/bin/sh
# System calls per playlist segment: strace -c -f over one playlist download of
# SEGMENTS segments of SEG_KIB KiB from loopback nginx.
# Run by hand: bench/hls/syscalls.sh [source tree] [build folder] [segments] [segment KiB]
# The source tree defaults to this one; another tree (an older revision) is built
# into the given build folder, so that before and after are measured the same way.
set -eu

SELF=$(cd "$(dirname "$0")/../.." && pwd)
SRC=${1:-$SELF}
BUILD=${2:-$SELF/build-bench}
SEGMENTS=${3:-200}
SEG_KIB=${4:-256}
WORK=$(mktemp -d /tmp/tarsa-hls-strace-XXXXXX)
NGINX_PID=

cleanup() {
    if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

. "$SELF/bench/hls/serve.sh"
build_driver "$SRC" "$BUILD" "$WORK"
serve_playlist "$WORK" "$SEGMENTS" "$SEG_KIB"

mkdir -p "$WORK/out"
strace -f -c -o "$WORK/strace.txt" "$WORK/hls_fetch" "$BASE/index.m3u8" "$WORK/out" >/dev/null
[ -n "${KEEP_STRACE:-}" ] && cp "$WORK/strace.txt" "$KEEP_STRACE"
total=$(awk '$NF == "total" {print $4}' "$WORK/strace.txt")
echo "source: $SRC"
echo "calls in total: $total for $SEGMENTS segments: $(echo "scale=1; $total / $SEGMENTS" | bc) per segment"
echo "the most frequent (calls per segment):"
awk -v n="$SEGMENTS" 'NR > 2 && $1 !~ /^-/ && $NF != "total" { calls = ($4 ~ /^[0-9]+$/) ? $4 : 0; if (calls > 0) printf "  %-16s %8.1f\n", $NF, calls / n }' \
    "$WORK/strace.txt" | sort -k2 -n -r | head -25
