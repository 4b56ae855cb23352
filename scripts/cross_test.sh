#!/bin/sh
# CI: cross-builds the programs and the unit tests for the router (mipsel) and runs the
# unit tests under qemu-mipsel. Compiled with -O1, which builds faster than -Os; the README's
# scripts/cross_build.sh gives the sizes that count.
set -eu
src_dir=$(cd "$(dirname "$0")/.." && pwd)
TARSA_CROSS_OPT=${TARSA_CROSS_OPT:--O1} TARSA_CROSS_TEST_FLAGS=${TARSA_CROSS_TEST_FLAGS:--O0} exec "$src_dir/scripts/cross_build.sh" "${1:-$src_dir/build-ci-mipsel}"
