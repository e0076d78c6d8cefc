#!/usr/bin/env bash
# Runs one JUnit class (or, with "main", a program's main class) in a JVM with -Xcheck:jni;
# fails when it fails or the JVM's checks warned about a JNI call.
#   run_java_test.sh JAVA PRELOAD LIBRARY CLUSTER CLASSPATH CLASS [main]
set -uo pipefail
java=$1 preload=$2 library=$3 cluster=$4 classpath=$5 class=$6 mode=${7:-junit}
runner=(org.junit.runner.JUnitCore "$class")
[ "$mode" = main ] && runner=("$class")
output=$(mktemp)
trap 'rm -f "$output"' EXIT
if [ -n "$preload" ]; then
  # The JVM handles SIGSEGV itself and leaks by design; ASan still checks our code's memory.
  export LD_PRELOAD=$preload
  export ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:use_sigaltstack=0:detect_stack_use_after_return=0:abort_on_error=0
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
# With KELVANE_JAVA_TEST_STACKS_AFTER=N (seconds, set a little below ctest's time-out), a JVM
# still running after N seconds has every thread's native stack printed, so that a hang shows
# where it waits before ctest ends the test. The watcher's own sleep keeps no output open.
watcher=
if [ -n "${KELVANE_JAVA_TEST_STACKS_AFTER:-}" ] && command -v gdb > /dev/null; then
  (
    sleep "$KELVANE_JAVA_TEST_STACKS_AFTER" < /dev/null > /dev/null 2>&1 &
    pause=$!
    trap 'kill "$pause" 2> /dev/null; wait "$pause"; exit 0' TERM
    wait "$pause"
    # Every java process below this script: the test's JVM and the JVMs it started.
    for pid in $(ps -e -o pid=,ppid=,comm= | awk -v root=$$ '
        { parent[$1] = $2; name[$1] = $3 }
        END { for (p in parent) { q = p; while (q in parent && q != root) q = parent[q];
                                  if (q == root && name[p] == "java") print p } }'); do
      echo "run_java_test.sh: still running after ${KELVANE_JAVA_TEST_STACKS_AFTER} s: the threads of JVM $pid" >&2
      gdb -p "$pid" -batch -ex "thread apply all bt 30" < /dev/null 2>&1 | grep -v '^\[New LWP' >&2
    done
  ) &
  watcher=$!
fi
"$java" -Xcheck:jni -Xss4m -Dkelvane.library="$library" -Dkelvane.cluster="$cluster" \
  -cp "$classpath" "${runner[@]}" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
if [ -n "$watcher" ]; then
  kill "$watcher" 2> /dev/null
  wait "$watcher" 2> /dev/null
fi
if grep -q "WARNING" "$output"; then
  echo "run_java_test.sh: -Xcheck:jni warned (see WARNING lines above)"
  exit 1
fi
exit "$status"
