#!/bin/sh
# The command port under load, plainly and under slow tools, and in the same run, for
# reference, aria2c's JSON-RPC driven by wrk: 32 clients, one request per connection
# (wrk with "Connection: close"), getVersion and tellWaiting of 100 waiting downloads.
# Run by hand from the source root: bench/cmdport/run.sh [seconds]
set -eu

SECONDS_PER_RUN=${1:-5}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${TARSA_BENCH_BUILD:-$SRC/build-bench}
WORK=$(mktemp -d /tmp/tarsa-cmd-bench-XXXXXX)
ARIA_PID=

cleanup() {
    if [ -n "$ARIA_PID" ]; then kill "$ARIA_PID" 2>/dev/null || true; wait "$ARIA_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# wrk is for this benchmark only, so it is installed here, not with the test tools.
need=""
command -v wrk >/dev/null 2>&1 || need="$need wrk"
command -v aria2c >/dev/null 2>&1 || need="$need aria2"
if [ -n "$need" ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null
    # shellcheck disable=SC2086
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $need >/dev/null
fi

"$SRC/bench/cmdport/build.sh" "$BUILD" >/dev/null

# aria2c with its RPC on a free loopback port and 100 paused downloads (nothing is
# fetched: they wait).
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
i=1
while [ $i -le 100 ]; do echo "http://127.0.0.1:9/video-$i.mp4"; i=$((i + 1)); done > "$WORK/input"
aria2c --enable-rpc --rpc-listen-port="$PORT" --rpc-listen-all=false --pause=true --quiet \
    --dir="$WORK/dl" --input-file="$WORK/input" &
ARIA_PID=$!
n=0
until curl -s "http://127.0.0.1:$PORT/jsonrpc?method=aria2.getVersion&id=1" >/dev/null 2>&1; do
    n=$((n + 1)); [ $n -gt 100 ] && { echo "aria2c did not start" >&2; exit 1; }
    sleep 0.1
done
WAITING=$(curl -s "http://127.0.0.1:$PORT/jsonrpc?method=aria2.tellWaiting&id=1&params=WzAsMTAwXQ%3D%3D" |
    python3 -c 'import json, sys; print(len(json.load(sys.stdin)["result"]))')

# One wrk run, printed like cmd_bench's lines: requests/s, p50, p99, max.
wrk_line() {
    what=$1
    url=$2
    out=$(wrk -t2 -c32 -d"${SECONDS_PER_RUN}s" --latency -H "Connection: close" "$url")
    echo "$out" | python3 -c '
import re, sys
text = sys.stdin.read()
def ms(v):
    n, unit = re.match(r"([\d.]+)(us|ms|s)", v).groups()
    return float(n) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
p50 = ms(re.search(r"50%\s+(\S+)", text).group(1))
p99 = ms(re.search(r"99%\s+(\S+)", text).group(1))
mx = ms(re.search(r"Latency\s+\S+\s+\S+\s+(\S+)", text).group(1))
total = re.search(r"(\d+) requests in", text).group(1)
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
sock = re.search(r"Socket errors: (.*)", text)
print("%-34s %9.0f req/s  p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms  (%s requests%s%s)" % (
    sys.argv[1], rps, p50, p99, mx, total,
    ", non-2xx " + errors.group(1) if errors else "", ", socket errors: " + sock.group(1) if sock else ""))
' "$what"
}

echo "== aria2c JSON-RPC (wrk, 32 connections, one request each; $WAITING waiting downloads)"
wrk_line "aria2c getVersion" "http://127.0.0.1:$PORT/jsonrpc?method=aria2.getVersion&id=1"
wrk_line "aria2c tellWaiting(0,100)" "http://127.0.0.1:$PORT/jsonrpc?method=aria2.tellWaiting&id=1&params=WzAsMTAwXQ%3D%3D"
kill "$ARIA_PID"; wait "$ARIA_PID" 2>/dev/null || true; ARIA_PID=

echo "== command port (cmd_bench, 32 clients, one request per connection)"
"$BUILD/cmd_bench" --seconds "$SECONDS_PER_RUN" --tools "$BUILD/bench-tools"
