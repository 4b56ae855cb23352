#!/bin/sh
# Fills sysroot/ with the router's (mipsel) variants of the libraries the programs (the daemon,
# tarsa_ctl with its web server) and their tests link against, plus the C and C++ runtime
# that qemu-mipsel needs to run the programs.
# The packages are fetched with apt-get download and unpacked with dpkg-deb -x: installing them
# beside the host's own packages fails on version skew between the two architectures.
#
# Usage: scripts/cross_sysroot.sh [sysroot-dir]     (default: sysroot/ in the source tree)
# Needs root once for "dpkg --add-architecture mipsel && apt-get update".
set -eu

src_dir=$(cd "$(dirname "$0")/.." && pwd)
sysroot=${1:-$src_dir/sysroot}
arch=mipsel
roots="libcjson-dev libssl-dev librtmp-dev libmicrohttpd-dev libgtest-dev libc6 libstdc++6 libgcc-s1 libatomic1"

# The C library's headers and start files come from the cross compiler's own copy
# (/usr/mipsel-linux-gnu); a second set in the sysroot would shadow them.
skip='^(libc6-dev|libc-dev-bin|linux-libc-dev|libcrypt-dev|libnsl-dev|libtirpc-dev|rpcsvc-proto|libtirpc-common)$'

apt_retry() {
    n=0
    until "$@"; do
        n=$((n + 1))
        [ "$n" -ge 10 ] && return 1
        echo "cross_sysroot: '$*' failed (apt lock?), retrying in 10 s" >&2
        sleep 10
    done
}

# The cross compiler and the user-mode emulator that runs the target's tests.
if ! command -v mipsel-linux-gnu-g++ >/dev/null || ! command -v qemu-mipsel >/dev/null; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "cross_sysroot: install g++-mipsel-linux-gnu and qemu-user first" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt_retry apt-get update -q
    apt_retry apt-get install -y -q --no-install-recommends g++-mipsel-linux-gnu qemu-user
fi

if ! dpkg --print-foreign-architectures | grep -qx "$arch" \
    || ! apt-cache show "libcjson-dev:$arch" >/dev/null 2>&1; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "cross_sysroot: run 'dpkg --add-architecture $arch && apt-get update' as root first" >&2
        exit 1
    fi
    dpkg --add-architecture "$arch"
    apt_retry apt-get update -q
fi

pkgs=$(for p in $roots; do echo "$p:$arch"; done)
# Closure over Depends/Pre-Depends, restricted to target-architecture packages.
closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
        --no-breaks --no-replaces --no-enhances $pkgs 2>/dev/null \
    | grep -v '^ ' | grep -v '^<' | grep ":$arch\$" | sed "s/:$arch\$//" \
    | grep -Ev "$skip" | sort -u)

debs="$sysroot/.debs"
mkdir -p "$debs"
stamp="$sysroot/.packages"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$closure" ]; then
    echo "cross_sysroot: $sysroot is up to date"
    exit 0
fi

missing=""
(
    cd "$debs"
    want=""
    for p in $closure; do
        ls "${p}"_*_"$arch".deb >/dev/null 2>&1 || want="$want $p:$arch"
    done
    [ -z "$want" ] && exit 0
    # One call fetches in parallel; on failure, package by package to name what is missing.
    for try in 1 2 3; do
        apt-get download -q -o APT::Sandbox::User=root $want >/dev/null && exit 0
        sleep 5
    done
    for p in $want; do
        apt-get download -q -o APT::Sandbox::User=root "$p" >/dev/null || echo "$p" >>"$debs/.missing"
    done
)
if [ -s "$debs/.missing" ]; then
    missing=$(cat "$debs/.missing")
    rm -f "$debs/.missing"
    echo "cross_sysroot: could not fetch for $arch: $missing" >&2
fi
for d in "$debs"/*.deb; do
    dpkg-deb -x "$d" "$sysroot"
done

# Debian's runtime lives in /lib and /usr/lib; the loader asks for /lib/ld.so.1. Absolute
# symlinks inside the packages (e.g. libfoo.so -> /lib/...) would point at the host's files:
# point them into the sysroot instead.
find "$sysroot" -type l | while read -r link; do
    target=$(readlink "$link")
    case "$target" in
    "$sysroot"/*) ;;
    /*) ln -sfn "$sysroot$target" "$link" ;;
    esac
done

if [ -n "$missing" ]; then
    # Build what can be built; the next run tries the missing ones again.
    echo "cross_sysroot: the target build needs these; programs that link them will not build" >&2
    exit 0
fi
echo "$closure" >"$stamp"
echo "cross_sysroot: $(echo "$closure" | wc -l) packages unpacked into $sysroot"
