#!/usr/bin/env bash
# Measures the resident memory a Java service keeps per adapter cycle: builds the Release
# library (build/release) and the ASan test tree's Java classes and stand-in cluster
# (build/test, from the test command), then runs com.kelvane.demo.AdapterCyclesMemory.
#   scripts/adapter-cycles-memory.sh [CYCLES [ALLOWED_MB]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
release=${KELVANE_RELEASE_BUILD_DIR:-$root/build/release}
tests=${KELVANE_TEST_BUILD_DIR:-$root/build/test}
cmake --build "$release" --target kelvane
cmake --build "$tests" --target kelvane_jni_testing kelvane_standin_cluster
classpath=$tests/cpp/test/jni/test-classes:$tests/java/bridge-classes:$tests/java/proto-classes
classpath=$classpath:/usr/share/java/protobuf.jar
classes=$(mktemp -d)
trap 'rm -rf "$classes"' EXIT
javac -d "$classes" -cp "$classpath" "$root/tools/java/com/kelvane/demo/AdapterCyclesMemory.java"
java -Dkelvane.library="$release/libkelvane.so" -Dkelvane.cluster="$tests/kelvane_standin_cluster" \
  -cp "$classes:$classpath" com.kelvane.demo.AdapterCyclesMemory "$@" | grep -v '^\[ [IWE] '
