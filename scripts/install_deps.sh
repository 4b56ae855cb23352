#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
# Runs apt-get update only when something is missing. Services that apt starts are
# stopped again: the tests start their own servers on free loopback ports.
set -euo pipefail

PACKAGES=(
  build-essential g++ make cmake pkg-config
  libcjson-dev libssl-dev librtmp-dev libgtest-dev
  nginx-light vsftpd tinyproxy ffmpeg aria2 curl wget
  libmicrohttpd-dev chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Another apt run may hold the lock for a while: wait for it, then retry a few times.
apt_retry() {
  local n
  for n in 1 2 3 4 5; do
    if $SUDO apt-get -o DPkg::Lock::Timeout=300 "$@"; then return 0; fi
    echo "apt-get $1 failed (attempt $n), retrying" >&2
    sleep $((n * 5))
  done
  return 1
}

echo "Installing: ${missing[*]}"
apt_retry update -q
apt_retry install -y -q --no-install-recommends "${missing[@]}"

for s in nginx vsftpd tinyproxy; do
  $SUDO service "$s" stop >/dev/null 2>&1 || true
done
