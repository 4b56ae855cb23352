#!/usr/bin/env bash
# Installs what is missing, builds, and starts tarsa_daemon on a stand-in of the router
# inside the checkout (run/, ignored by git):
#   run/media/disk1/        the USB disk (the media root is run/media); downloads land in
#                           run/media/disk1/downloads/
#   run/var/                temporary files and the PID file
#   run/db.conf             the router's stored values, read by the tarsa_db stand-in
#   run/event.log           every call of the tarsa_event stand-in (DLNA announcements)
#   run/daemon.log          the daemon's log
# Cloud services point at a host name that never resolves, so nothing leaves the machine.
# The daemon runs in the foreground; Ctrl-C ends it through its ordinary shutdown.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-run"
RUN="$ROOT/run"
JOBS="${TARSA_BUILD_JOBS:-2}"

"$ROOT/scripts/install_deps.sh"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(tarsa_daemon tarsa_db tarsa_event)
if [ -f "$ROOT/src/remote/tarsa_ctl_main.cpp" ]; then targets+=(tarsa_ctl); fi
cmake --build "$BUILD" -j"$JOBS" --target "${targets[@]}"

mkdir -p "$RUN/media/disk1" "$RUN/var"
if [ ! -f "$RUN/db.conf" ]; then
  cat > "$RUN/db.conf" <<'CONF'
device_id=0A1B2C3D4E5F
password=change-me
device_name=TARSA-R1
dlna_name=Tarsa Media
fw_version=V1.0.0
CONF
fi

export TARSA_MEDIA_ROOT="$RUN/media"
export TARSA_VAR_DIR="$RUN/var"
export TARSA_PID_FILE="$RUN/var/tarsa_daemon.pid"
export TARSA_DB_PROGRAM="$BUILD/tests/tarsa_db"
export TARSA_EVENT_PROGRAM="$BUILD/tests/tarsa_event"
export TARSA_FAKE_DB_FILE="$RUN/db.conf"
export TARSA_FAKE_EVENT_LOG="$RUN/event.log"
# Everything else of the router stays inside run/ or on loopback: the local control
# socket, the command port bound to 127.0.0.1, and every cloud host setting of the
# sources (TARSA_*_HOST, except the client's, the probe's and the referer text) set to a name that never resolves.
export TARSA_LOCAL_SOCKET="${TARSA_LOCAL_SOCKET:-$RUN/var/tarsaevent.susock}"
export TARSA_CMD_BIND="${TARSA_CMD_BIND:-127.0.0.1}"
while IFS= read -r name; do
  case "$name" in TARSA_CTL_HOST|TARSA_PROBE_HOST|TARSA_DL_REFERER_HOST) continue ;; esac
  export "$name=${!name:-cloud.invalid}"
done < <(grep -rhoE '"TARSA_[A-Z0-9_]*_HOST"' "$ROOT/src" | tr -d '"' | sort -u)

cat <<INFO
tarsa_daemon is starting (stop it with Ctrl-C).
  disk folder : $RUN/media/disk1   (downloads in $RUN/media/disk1/downloads)
  log         : $RUN/daemon.log    (follow it with: tail -f $RUN/daemon.log)
  DLNA calls  : $RUN/event.log
  identity    : $RUN/db.conf
Give it a download from another terminal:
  $BUILD/tarsa_ctl add http://example.com/file.mp4
or open the download page: start $BUILD/tarsa_ctl serve there, then browse to
  http://127.0.0.1:8090/
INFO

exec "$BUILD/tarsa_daemon" -d disk1 -o downloads 2>>"$RUN/daemon.log"
