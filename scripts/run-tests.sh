#!/usr/bin/env bash
# Installs what is missing, starts the journal when none runs, and runs the three test passes:
#   1. the library and every test with AddressSanitizer and UndefinedBehaviorSanitizer
#      (clang, build/test), including the replay of every saved fuzz input;
#   2. the tests of the concurrency core (threads, tasks, async_io, util, metrics), of the
#      network client (its connections, workers, endpoint monitor and ping client) and of the
#      RPC channel (channel, retries, controls, target selection), of the metadata cache, of
#      the object cache, of segments and of the per-file services with ThreadSanitizer
#      (GCC, build/tsan, which also keeps GCC's warnings checked as errors);
#   3. the fuzz targets (libFuzzer with ASan and UBSan, built in the first pass's tree from
#      the same library): a short run of each over its seed corpus, and the replay of its
#      saved failing inputs.
# Both trees are unity builds (cmake/Unity.cmake) with light debug information and a fast
# linker: a fresh 2-core machine must finish well inside CI's limit.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVANE_TEST_BUILD_DIR:-$root/build/test}
tsan_build=${KELVANE_TSAN_BUILD_DIR:-$root/build/tsan}
jobs=${KELVANE_JOBS:-$(nproc)}
# A short run of every parser over its corpus, one core each: the saved inputs replay in full
# and longer runs are for a fuzzing machine, not for each change.
fuzz_seconds=${KELVANE_FUZZ_SECONDS:-10}
# Tests per process: under the sanitizers a test program's start costs more than most tests,
# so each program's tests run in shards of about this many (scripts/gtest-shard.py), and the
# summary still counts every test.
shard_size=${KELVANE_TEST_SHARD_SIZE:-50}

bash "$root/scripts/install-deps.sh" || exit 1

# A version manager's python3 (pyenv's shim) runs a chain of shell scripts on every call, and
# the shards and many tests call python3: the interpreter the shim stands for goes first.
py_real=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null)
if [ -n "$py_real" ] && [ "$(readlink -f "$(command -v python3)")" != "$(readlink -f "$py_real")" ]; then
  export PATH="$(dirname "$py_real"):$PATH"
fi
[ -x "$root/scripts/start-journald.sh" ] && bash "$root/scripts/start-journald.sh" || true

export CCACHE_BASEDIR=$root
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/kelvane-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# The core is built with a precompiled header, which ccache caches only when told to.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
mkdir -p "$CCACHE_DIR"

# The test programs of the concurrency core, of the network client, of the RPC channel, of
# the metadata cache, of the object cache with its read results, of coded segments' leases,
# of segments, of the file layer, of the POSIX adapters and of RDMA queue pairs
# (cpp/test/CMakeLists.txt says which network and RDMA tests), the only ones the
# ThreadSanitizer tree builds.
tsan_targets=(threads_test tasks_test async_io_test util_test metrics_test net_test rpc_test time_test volume_test
  cache_test ec_test io_test file_test posix_test rdma_test)

# A test the ThreadSanitizer pass leaves out, for a reason outside our code:
# ShutdownFromOwnWorkerLogsTheFailedJoinAndJoinsTheRest joins a worker from itself on
# purpose (the join fails with EDEADLK, then the thread is detached); the runtime's join
# and detach interceptors do not survive a failed self-join (internal CHECK failure).
tsan_excluded='ThreadPoolExecutorTest.ShutdownFromOwnWorkerLogsTheFailedJoinAndJoinsTheRest'

# The checks GCC's runtime makes by default: clang's also keeps every frame on a heap "fake
# stack" to catch uses after return, which makes each of the library's many threads cost a
# few megabytes of page faults and more than doubles the test run.
asan_stack_option=detect_stack_use_after_return=0
# Symbolized reports from clang's runtimes.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-19/bin/llvm-symbolizer}

# Line tables are all a report needs; non-PIE test programs start faster under ASan, and
# most tests wait on sockets and child processes, so ctest runs twice as many as cores.
asan_pass() {
  CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
    -DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=lld -no-pie" -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
    -DCMAKE_UNITY_BUILD=ON -DKELVANE_SANITIZE=ON -DKELVANE_BUILD_FUZZ=ON \
    -DKELVANE_FUZZ_SECONDS="$fuzz_seconds" -DKELVANE_WERROR=ON -DKELVANE_BUILD_TESTS=ON \
    -DKELVANE_TEST_SHARD_SIZE="$shard_size" &&
    cmake --build "$build" -j "$jobs" || return 1
  rm -rf "$build/test-results"
  (
    cd "$build" &&
      ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:$asan_stack_option} \
      UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
      ctest --output-on-failure -j $((jobs * 2)) --timeout 300 -LE fuzz_smoke | tee "$counts/asan"
  )
  local status=$?
  python3 "$root/scripts/count-tests.py" "$counts/asan" "$build/test-results" > "$counts/asan.count"
  return $status
}

# -O1 keeps the instrumented tests fast. GCC's warnings are checked here as errors, except
# those that -O1 and unity batches give falsely (inside std::string and std::vector, the
# fence note of -Wtsan, and -Wsubobject-linkage for a type of one file seen by another).
tsan_flags="-O1 -g1 -Wno-error=maybe-uninitialized -Wno-error=stringop-overflow \
-Wno-error=array-bounds -Wno-error=tsan -Wno-subobject-linkage"
tsan_pass() {
  CC=gcc CXX=g++ cmake -S "$root" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="$tsan_flags" -DCMAKE_CXX_FLAGS_DEBUG="$tsan_flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=mold -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=mold \
    -DCMAKE_UNITY_BUILD=ON -DKELVANE_TSAN=ON -DKELVANE_WERROR=ON -DKELVANE_BUILD_TESTS=ON \
    -DKELVANE_TEST_SHARD_SIZE="$shard_size" &&
    cmake --build "$tsan_build" -j "$jobs" --target "${tsan_targets[@]}" || return 1
  rm -rf "$tsan_build/test-results"
  (
    cd "$tsan_build" &&
      TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0 second_deadlock_stack=1} suppressions=$root/scripts/tsan-suppressions.txt" \
      KELVANE_TEST_EXCLUDE="$tsan_excluded" \
      ctest --output-on-failure -j $((jobs * 2)) --timeout 300 | tee "$counts/tsan"
  )
  local status=$?
  python3 "$root/scripts/count-tests.py" "$counts/tsan" "$tsan_build/test-results" > "$counts/tsan.count"
  return $status
}

fuzz_pass() {
  cmake --build "$build" -j "$jobs" --target fuzz_targets || return 1
  local status=0
  find "$build/fuzz/artifacts" -type f -delete 2>/dev/null
  (
    cd "$build" &&
      ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:$asan_stack_option} \
      UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
      ctest --output-on-failure -j "$jobs" -L 'fuzz_smoke|fuzz_regression' | tee "$counts/fuzz"
  ) || status=1
  python3 "$root/scripts/count-tests.py" "$counts/fuzz" "$build/test-results" > "$counts/fuzz.count"
  # Inputs that failed: to be fixed and kept under fuzz/regressions/<target>/.
  local found
  found=$(find "$build/fuzz/artifacts" -type f 2>/dev/null)
  if [ -n "$found" ]; then
    echo "Failing fuzz inputs (copy each to fuzz/regressions/<target>/ with its fix):"
    echo "$found"
  fi
  return $status
}

# Each pass's ctest output, for the total at the end.
counts=$(mktemp -d)
# The tests' scratch directories: a death test's child and a test killed by its timeout never
# remove theirs, so all of them live below one directory that goes with the run.
test_tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-tests.XXXXXX")
trap 'rm -rf "$counts" "$test_tmp"' EXIT
export TMPDIR=$test_tmp

declare -A results
passes=(asan tsan fuzz)
for pass in "${passes[@]}"; do
  echo "=== ${pass} pass ==="
  start=$SECONDS
  if "${pass}_pass"; then
    results[$pass]="passed"
  else
    results[$pass]="FAILED"
  fi
  results[$pass]+=" ($((SECONDS - start)) s)"
done

echo
echo "=== summary ==="
status=0
for pass in "${passes[@]}"; do
  case $pass in
    asan) title="AddressSanitizer+UBSan build, all tests" ;;
    tsan) title="ThreadSanitizer build, concurrency and client tests" ;;
    fuzz) title="fuzz targets, smoke runs and saved inputs" ;;
  esac
  printf '%-48s %s\n' "$title" "${results[$pass]}"
  [[ ${results[$pass]} == passed* ]] || status=1
done
# One closing line over the three passes, a test counted once however ctest grouped it.
passed=0
failed=0
for pass in "${passes[@]}"; do
  p= f=
  read -r p f 2>/dev/null < "$counts/$pass.count"
  if [ -z "${p:-}" ]; then
    failed=$((failed + 1))  # the pass ran no tests: its build failed
    continue
  fi
  passed=$((passed + p))
  failed=$((failed + f))
done
# The names of the failed tests, so that the tail of a long log says what to look at.
for pass in "${passes[@]}"; do
  names=$(tail -n +2 "$counts/$pass.count" 2>/dev/null | sed 's/^/\t/')
  [ -n "$names" ] && printf 'failed in the %s pass:\n%s\n' "$pass" "$names"
done
echo
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ] || status=1
exit $status
