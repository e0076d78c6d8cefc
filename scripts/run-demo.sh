#!/usr/bin/env bash
# Installs what is missing, builds the library in Release and runs the Java demo: a small Java
# program that loads libkelvane.so and works with files on the stand-in cluster.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVANE_BUILD_DIR:-$root/build/release}

bash "$root/scripts/install-deps.sh"
[ -x "$root/scripts/start-journald.sh" ] && bash "$root/scripts/start-journald.sh" || true

export CCACHE_BASEDIR=$root
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/kelvane-ccache}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
mkdir -p "$CCACHE_DIR"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target kelvane kelvane_standin_cluster kelvane_demo \
  kelvane_java_demo
# The Java binary, class path, library and cluster program, as the build wrote them.
# shellcheck source=/dev/null
source "$build/java/demo.env"
exec "$KELVANE_DEMO_JAVA" -Xcheck:jni -Dkelvane.library="$KELVANE_DEMO_LIBRARY" \
  -Dkelvane.cluster="$KELVANE_DEMO_CLUSTER" -cp "$KELVANE_DEMO_CLASSPATH" com.kelvane.demo.ClientDemo
