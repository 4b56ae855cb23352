#!/bin/sh
# Resident memory of tarsa_daemon on the host build: idle, and while it downloads a large
# file at full speed from a loopback nginx. Figures come from /proc/PID/status (VmRSS now,
# VmHWM peak) and /usr/bin/time -v (maximum resident set size over the whole run); the same
# download by curl and wget is measured the same way for comparison.
# Budget: idle at most 8 MiB, downloading at most 10 MiB.
#
# Usage: bench/memory/measure.sh [build-dir]     (default: build-memory/, a plain release build)
# Environment: IDLE_SECONDS (default 10), FILE_MIB (size of the download, default 512),
#              DOWNLOAD_SECONDS (longest time to sample the download, default 60),
#              PUSH_CHANNEL=1 (the push channel up against the fake cloud on loopback).
set -eu

src_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src_dir/build-memory}
idle_seconds=${IDLE_SECONDS:-10}
file_mib=${FILE_MIB:-512}
download_seconds=${DOWNLOAD_SECONDS:-60}

cmake -S "$src_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target tarsa_daemon >/dev/null
cmake --build "$build" -j2 --target tarsa_db tarsa_event >/dev/null
[ "${PUSH_CHANNEL:-0}" = 1 ] && cmake --build "$build" -j2 --target fake_cloud >/dev/null

work=$(mktemp -d /tmp/tarsa-memory.XXXXXX)
daemon_pid=""
time_pid=""
nginx_pid=""
fake_pid=""
cleanup() {
    [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
    [ -n "$time_pid" ] && kill "$time_pid" 2>/dev/null || true
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
    sleep 0.5
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# One request over the command port: big-endian magic and length, then the JSON text.
cmd_port() { # port cmdCode cmdBody-json
    python3 - "$@" <<'EOF'
import json, socket, struct, sys
port, code, body = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
req = json.dumps({"type": 1, "body": json.dumps({"cmdCode": code, "cmdBody": body})}).encode()
s = socket.create_connection(("127.0.0.1", port), timeout=5)
s.sendall(struct.pack(">Ii", 1234567890, len(req)) + req)
head = b""
while len(head) < 8:
    chunk = s.recv(8 - len(head))
    if not chunk:
        break
    head += chunk
if len(head) == 8:
    _, n = struct.unpack(">Ii", head)
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    print(data.decode(errors="replace"))
EOF
}

# The largest resident mappings (KiB), to show where the memory goes.
top_mappings() { # pid
    awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anon]" : $6) }
         /^Rss:/ { rss[name] += $2 }
         END { for (n in rss) if (rss[n] > 0) printf "%8d KiB  %s\n", rss[n], n }' "/proc/$1/smaps" 2>/dev/null |
        sort -rn | head -n 8
}

# Resident KiB in shared libraries and in the rest (heap, stacks, anonymous memory and the
# daemon's own binary): the second part is what the daemon's code decides.
split_kib() { # pid -> "libs own"
    awk '/^[0-9a-f]+-[0-9a-f]+ / { lib = ($6 ~ /\.so/) } /^Rss:/ { if (lib) l += $2; else o += $2 }
         END { printf "%d %d\n", l, o }' "/proc/$1/smaps" 2>/dev/null || echo "0 0"
}

status_kib() { # pid field
    awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0
}

# --- the daemon's surroundings, as scripts/run.sh sets them up, inside a temporary folder ---
media="$work/media"
disk=disk1
dir=downloads
mkdir -p "$media/$disk" "$work/var"
cat >"$work/db.conf" <<'CONF'
device_id=0A1B2C3D4E5F
password=change-me
device_name=TARSA-R1
dlna_name=Tarsa Media
fw_version=V1.0.0
CONF
cmd_port_no=$(free_port)
export TARSA_MEDIA_ROOT="$media"
export TARSA_VAR_DIR="$work/var"
export TARSA_PID_FILE="$work/var/tarsa_daemon.pid"
export TARSA_DB_PROGRAM="$build/tests/tarsa_db"
export TARSA_EVENT_PROGRAM="$build/tests/tarsa_event"
export TARSA_FAKE_DB_FILE="$work/db.conf"
export TARSA_FAKE_EVENT_LOG="$work/event.log"
export TARSA_LOCAL_SOCKET="$work/var/tarsaevent.susock"
export TARSA_CMD_BIND=127.0.0.1
export TARSA_CMD_PORT="$cmd_port_no"
# Cloud hosts: a name that never resolves, so nothing leaves the machine.
for name in $(grep -rhoE '"TARSA_[A-Z0-9_]*_HOST"' "$src_dir/src" | tr -d '"' | sort -u); do
    case "$name" in TARSA_CTL_HOST | TARSA_PROBE_HOST | TARSA_DL_REFERER_HOST) continue ;; esac
    export "$name=cloud.invalid"
done
if [ "${PUSH_CHANNEL:-0}" = 1 ]; then
    "$build/tests/fake_cloud" --port-file "$work/cloud.ports" >/dev/null 2>&1 &
    fake_pid=$!
    for _ in $(seq 100); do [ -s "$work/cloud.ports" ] && break; sleep 0.1; done
    cloud_http=$(awk '$1 == "http" { print $2 }' "$work/cloud.ports")
    cloud_agent=$(awk '$1 == "agent" { print $2 }' "$work/cloud.ports")
    fake_get() { python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())' "http://127.0.0.1:$cloud_http$1"; }
    python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], data=b"push.device_id=0a1b2c3d4e5f&device.password=change-me")' \
        "http://127.0.0.1:$cloud_http/_fake/set" >/dev/null
    fake_get "/_fake/push/key?name=token" >"$work/push_token.pem"
    fake_get "/_fake/push/key?name=app" >"$work/push_app.pem"
    export TARSA_PUSH_HOST="127.0.0.1:$cloud_http" TARSA_DEVICE_HOST="127.0.0.1:$cloud_http"
    export TARSA_PUSH_AGENT_HOST="127.0.0.1:$cloud_agent"
    export TARSA_PUSH_TOKEN_KEY="$work/push_token.pem" TARSA_PUSH_APP_KEY="$work/push_app.pem"
fi

/usr/bin/time -v -o "$work/time.txt" "$build/tarsa_daemon" -d "$disk" -o "$dir" \
    >"$work/daemon.log" 2>&1 &
time_pid=$!
for _ in $(seq 50); do
    daemon_pid=$(pgrep -P "$time_pid" || true)
    [ -n "$daemon_pid" ] && break
    sleep 0.1
done
if [ -z "$daemon_pid" ]; then
    echo "measure: the daemon did not start; its log:" >&2
    cat "$work/daemon.log" >&2
    exit 1
fi

sleep "$idle_seconds"
if ! kill -0 "$daemon_pid" 2>/dev/null; then
    echo "measure: the daemon ended during the idle phase; its log:" >&2
    tail -n 30 "$work/daemon.log" >&2
    exit 1
fi
if [ "${PUSH_CHANNEL:-0}" = 1 ] && ! grep -q "push agent connected" "$work/daemon.log"; then
    echo "measure: the push channel did not come up; its log:" >&2
    tail -n 30 "$work/daemon.log" >&2
    exit 1
fi
idle_rss=$(status_kib "$daemon_pid" VmRSS)
idle_hwm=$(status_kib "$daemon_pid" VmHWM)
idle_threads=$(status_kib "$daemon_pid" Threads)
idle_maps=$(top_mappings "$daemon_pid")
idle_split=$(split_kib "$daemon_pid")

# --- a download at full speed from a loopback nginx ---
www="$work/www"
mkdir -p "$www" "$work/nginx"
chmod 755 "$work" "$www"  # nginx's workers run as an unprivileged user when started as root
head -c $((file_mib * 1024 * 1024)) /dev/urandom >"$www/big.bin" 2>/dev/null ||
    dd if=/dev/urandom of="$www/big.bin" bs=1M count="$file_mib" 2>/dev/null
http_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server { listen 127.0.0.1:$http_port; root $www; }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>>"$work/nginx/error.log" &
nginx_pid=$!
sleep 0.5
url="http://127.0.0.1:$http_port/big.bin"

reply=$(cmd_port "$cmd_port_no" 3 "{\"url\": \"$url\", \"name\": \"big.bin\"}" || true)
echo "add task reply: $reply"

peak_rss=0
start=$(date +%s)
out="$media/$disk/$dir/big.bin"
while :; do
    kill -0 "$daemon_pid" 2>/dev/null || break
    rss=$(status_kib "$daemon_pid" VmRSS)
    [ "${rss:-0}" -gt "$peak_rss" ] && peak_rss=$rss
    [ -f "$out" ] && [ "$(stat -c %s "$out")" -ge $((file_mib * 1024 * 1024)) ] && break
    [ $(($(date +%s) - start)) -ge "$download_seconds" ] && break
    sleep 0.2
done
elapsed=$(($(date +%s) - start))
got=$(find "$media/$disk" -type f -name 'big.bin*' ! -name '*.st' -printf '%s\n' | sort -n | tail -n1)
if [ "${got:-0}" -eq 0 ]; then
    echo "measure: nothing was downloaded; the daemon's log ends with:" >&2
    tail -n 25 "$work/daemon.log" >&2
fi
dl_hwm=$(status_kib "$daemon_pid" VmHWM)
dl_threads=$(status_kib "$daemon_pid" Threads)
dl_maps=$(top_mappings "$daemon_pid")

kill "$daemon_pid" 2>/dev/null || true
wait "$time_pid" 2>/dev/null || true
time_pid=""
daemon_pid=""
max_rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")

# --- the same download by curl and wget, for comparison ---
ref_rss() { # tool args...
    tool=$1
    shift
    command -v "$tool" >/dev/null || { echo "-"; return; }
    /usr/bin/time -v -o "$work/ref.txt" "$tool" "$@" >/dev/null 2>&1 || true
    awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/ref.txt"
    rm -f "$work/ref.out"
}
curl_rss=$(ref_rss curl -s -o "$work/ref.out" "$url")
wget_rss=$(ref_rss wget -q -O "$work/ref.out" "$url")

mib() { awk -v k="${1:-0}" 'BEGIN { printf "%.2f", k / 1024 }'; }
verdict() { awk -v k="${1:-0}" -v b="$2" 'BEGIN { print (k <= b * 1024) ? "ok" : "OVER" }'; }
echo
echo "tarsa_daemon resident memory (MiB)"
[ "${PUSH_CHANNEL:-0}" = 1 ] && echo "  (push channel up: bound, agent connected)"
printf '  idle after %ss:     VmRSS %s  VmHWM %s  threads %s  (budget 8: %s)\n' \
    "$idle_seconds" "$(mib "$idle_rss")" "$(mib "$idle_hwm")" "$idle_threads" "$(verdict "$idle_rss" 8)"
printf '  idle, of which:     shared libraries %s, own (heap, stacks, anonymous, binary) %s\n' \
    "$(mib "${idle_split% *}")" "$(mib "${idle_split#* }")"
printf '  downloading:        peak VmRSS %s  VmHWM %s  threads %s  (budget 10: %s)\n' \
    "$(mib "$peak_rss")" "$(mib "$dl_hwm")" "$dl_threads" "$(verdict "$dl_hwm" 10)"
printf '  whole run (time -v): max RSS %s\n' "$(mib "$max_rss")"
printf '  download: %s of %s bytes in %ss\n' "${got:-0}" $((file_mib * 1024 * 1024)) "$elapsed"
echo "largest mappings when idle:"
echo "$idle_maps"
echo "largest mappings after the download:"
echo "$dl_maps"
printf 'same download: curl max RSS %s, wget max RSS %s (MiB)\n' "$(mib "$curl_rss")" "$(mib "$wget_rss")"
