#!/bin/sh
# Playlist download against aria2c on loopback nginx: 200 segments of 256 KiB.
# This engine fetches the playlist and every segment one by one through the download
# service; aria2c fetches the same segment URLs one at a time (-j1) from a list.
# Run by hand from the source root: bench/hls/run.sh [segments] [segment KiB] [rounds]
set -eu

SEGMENTS=${1:-200}
SEG_KIB=${2:-256}
ROUNDS=${3:-3}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${TARSA_BENCH_BUILD:-$SRC/build-bench}
WORK=$(mktemp -d /tmp/tarsa-hls-bench-XXXXXX)
NGINX_PID=

cleanup() {
    if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# Optimised library and the driver.
cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTARSA_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target tarsa -j2 >/dev/null 2>&1
c++ -std=c++20 -O2 -I"$SRC/src" "$SRC/bench/hls/hls_fetch.cpp" "$BUILD/libtarsa.a" \
    $(pkg-config --libs libcjson libcrypto librtmp) -pthread -o "$WORK/hls_fetch"

# Content: random segments and their playlist.
mkdir -p "$WORK/www/hls" "$WORK/tmp"
i=0
while [ $i -lt "$SEGMENTS" ]; do
    head -c $((SEG_KIB * 1024)) /dev/urandom > "$WORK/www/hls/seg$i.ts"
    i=$((i + 1))
done
{
    echo "#EXTM3U"; echo "#EXT-X-TARGETDURATION:2"
    i=0
    while [ $i -lt "$SEGMENTS" ]; do echo "#EXTINF:2.0,"; echo "seg$i.ts"; i=$((i + 1)); done
    echo "#EXT-X-ENDLIST"
} > "$WORK/www/hls/index.m3u8"

# nginx on a free loopback port.
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
USER_LINE=; [ "$(id -u)" = 0 ] && USER_LINE="user root;"
cat > "$WORK/nginx.conf" <<CONF
$USER_LINE
worker_processes 1;
master_process off;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $WORK/tmp; proxy_temp_path $WORK/tmp; fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp; scgi_temp_path $WORK/tmp;
  default_type application/octet-stream; sendfile on; keepalive_timeout 30;
  server { listen 127.0.0.1:$PORT; root $WORK/www; }
}
CONF
/usr/sbin/nginx -p "$WORK" -c "$WORK/nginx.conf" -g "daemon off;" &
NGINX_PID=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$PORT/hls/index.m3u8" && break; sleep 0.1; done

BASE="http://127.0.0.1:$PORT/hls"
i=0; : > "$WORK/list.txt"
while [ $i -lt "$SEGMENTS" ]; do echo "$BASE/seg$i.ts" >> "$WORK/list.txt"; i=$((i + 1)); done

now() { date +%s.%N; }
best_engine=; best_aria=
r=0
while [ $r -lt "$ROUNDS" ]; do
    rm -rf "$WORK/out-engine" "$WORK/out-aria"; mkdir -p "$WORK/out-engine" "$WORK/out-aria"
    t0=$(now)
    "$WORK/hls_fetch" "$BASE/index.m3u8" "$WORK/out-engine" >"$WORK/engine.log" 2>&1 || { cat "$WORK/engine.log"; exit 1; }
    t1=$(now)
    aria2c -q -j1 --allow-overwrite=true --file-allocation=none --auto-file-renaming=false \
        -d "$WORK/out-aria" -i "$WORK/list.txt"
    t2=$(now)
    e=$(echo "$t1 - $t0" | bc); a=$(echo "$t2 - $t1" | bc)
    echo "round $((r + 1)): engine ${e}s, aria2c ${a}s"
    if [ -z "$best_engine" ] || [ "$(echo "$e < $best_engine" | bc)" = 1 ]; then best_engine=$e; fi
    if [ -z "$best_aria" ] || [ "$(echo "$a < $best_aria" | bc)" = 1 ]; then best_aria=$a; fi
    r=$((r + 1))
done

# The engine's segments must be the served bytes.
dir=$(ls -d "$WORK"/out-engine/.TarsaDownloadCache/*)
i=0
while [ $i -lt "$SEGMENTS" ]; do
    cmp -s "$WORK/www/hls/seg$i.ts" "$dir/b_$i.ts" || { echo "segment $i differs"; exit 1; }
    i=$((i + 1))
done
echo "best of $ROUNDS: engine ${best_engine}s, aria2c ${best_aria}s, ratio $(echo "scale=2; $best_engine / $best_aria" | bc)"
