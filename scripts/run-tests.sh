#!/usr/bin/env bash
# Installs what is missing, builds the library and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, starts the journal when none runs, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVANE_TEST_BUILD_DIR:-$root/build/test}
jobs=${KELVANE_JOBS:-$(nproc)}

bash "$root/scripts/install-deps.sh"
[ -x "$root/scripts/start-journald.sh" ] && bash "$root/scripts/start-journald.sh" || true

export CCACHE_BASEDIR=$root
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/kelvane-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
mkdir -p "$CCACHE_DIR"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DKELVANE_SANITIZE=ON -DKELVANE_WERROR=ON -DKELVANE_BUILD_TESTS=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 300
