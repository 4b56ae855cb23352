#!/usr/bin/env bash
# Idle cost of the RTMP message channel: tarsa_daemon connected to the stand-in message
# server on loopback, nothing else to do. Over IDLE_SECONDS it reports the CPU time of the
# whole daemon (utime+stime of /proc/PID/stat, in clock ticks) and the wake-ups of every
# thread (voluntary context switches from /proc/PID/task/TID/status) per second, and the
# daemon's resident memory (VmRSS, VmHWM) with the connection up.
# Budget: the RTMP worker thread wakes at most twice a second.
#
# Usage: bench/rtmp/idle.sh [build-dir]      (default: build-memory/, a plain release build)
# Environment: IDLE_SECONDS (default 60).
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src_dir/build-memory}
idle_seconds=${IDLE_SECONDS:-60}
secret=BenchSecret0123456789abcdefghijk

cmake -S "$src_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target tarsa_daemon tarsa_db tarsa_event fake_rtmp_server >/dev/null

work=$(mktemp -d /tmp/tarsa-rtmp-idle.XXXXXX)
daemon_pid=""
cleanup() {
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
    sleep 0.5
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

coproc SERVER { "$build/tests/fake_rtmp_server" --secret "$secret"; }
read -r first <&"${SERVER[0]}"
port=${first#port }
# One command to the server; its answer in $answer (no subshell: it would lose the coprocess).
answer=""
ask() { echo "$1" >&"${SERVER[1]}"; read -r answer <&"${SERVER[0]}"; }

mkdir -p "$work/media/disk1" "$work/var"
echo "device_id=BENCH01" > "$work/db.conf"
env TARSA_MEDIA_ROOT="$work/media" TARSA_VAR_DIR="$work/var" TARSA_PID_FILE="$work/var/pid" \
    TARSA_DB_PROGRAM="$build/tests/tarsa_db" TARSA_EVENT_PROGRAM="$build/tests/tarsa_event" \
    TARSA_FAKE_DB_FILE="$work/db.conf" TARSA_FAKE_EVENT_LOG="$work/event.log" \
    TARSA_LOCAL_SOCKET="$work/var/s.sock" TARSA_CMD_BIND=127.0.0.1 TARSA_CMD_PORT=0 \
    TARSA_DEVICE_HOST=cloud.invalid TARSA_RTMP_HOST="127.0.0.1:$port" TARSA_RTMP_SECRET="$secret" \
    "$build/tarsa_daemon" -d disk1 -o downloads 2>"$work/daemon.log" &
daemon_pid=$!
for _ in $(seq 50); do
    ask status
    case "$answer" in *"session 1"*) break ;; esac
    sleep 0.1
done
case "$answer" in *"session 1"*) ;; *) echo "the daemon did not connect"; exit 1 ;; esac
sleep 2  # start-up work done

ticks() { awk '{print $14 + $15}' "/proc/$daemon_pid/stat"; }
switches() {
    for t in /proc/"$daemon_pid"/task/*; do
        printf '%s %s %s\n' "${t##*/}" "$(tr -d ' ' < "$t/comm")" "$(awk '/^voluntary_ctxt_switches/{print $2}' "$t/status")"
    done
}
t0=$(ticks); switches > "$work/before"
sleep "$idle_seconds"
t1=$(ticks); switches > "$work/after"

hz=$(getconf CLK_TCK)
echo "idle ${idle_seconds}s connected: CPU $((t1 - t0)) ticks ($(awk -v t=$((t1 - t0)) -v hz="$hz" -v s="$idle_seconds" 'BEGIN{printf "%.3f%%", 100*t/hz/s}'))"
echo "wake-ups per second by thread (tid name):"
join "$work/before" "$work/after" | awk -v s="$idle_seconds" '{printf "  %s %-16s %.2f\n", $1, $2, ($5 - $3) / s}'
grep -E '^(VmRSS|VmHWM)' "/proc/$daemon_pid/status" | sed 's/^/  /'
ask status
echo "server: $answer"
