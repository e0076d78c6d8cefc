#!/usr/bin/env bash
# Builds the library in Release (build/release) and runs the throughput trial of the README:
# one 256 MiB file and 2,000 files of 4 KiB through the client bridge on the stand-in cluster
# program, against java.nio on /dev/shm in the same JVM.
#   scripts/run-throughput-trial.sh [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVANE_BUILD_DIR:-$root/build/release}

export CCACHE_BASEDIR=$root
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/kelvane-ccache}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target kelvane kelvane_standin_cluster kelvane_java_demo
# shellcheck source=/dev/null
source "$build/java/demo.env"
"$KELVANE_DEMO_JAVA" -Dkelvane.library="$KELVANE_DEMO_LIBRARY" \
  -Dkelvane.cluster="$KELVANE_DEMO_CLUSTER" -cp "$KELVANE_DEMO_CLASSPATH" \
  com.kelvane.demo.ThroughputTrial "$@" | grep '^trial: '
