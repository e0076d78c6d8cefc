#!/usr/bin/env bash
# Runs the tests of the ctest label "rdma-guest" on a real verbs provider: soft-RoCE (the
# kernel's rdma_rxe driver with rdma-core's rxe provider) inside a small QEMU guest. Run as
# root: `bash scripts/rdma-guest-test.sh`.
#
# On the host it installs what it needs from Debian (QEMU, Debian's kernel package, a static
# busybox, kmod, cpio, rdma-core with its providers and utilities, perftest; installing the
# kernel package only adds files, the running kernel stays as it is), builds the label's
# programs in the AddressSanitizer test tree (build/test, configured as scripts/run-tests.sh
# configures it), makes a small initramfs of installed files (busybox and the modules of
# virtio, 9p, overlayfs, rdma_rxe and ib_uverbs with their dependencies) and boots Debian's
# kernel with 2 CPUs and 4 GiB.
#
# The guest mounts this machine's root file system read-only over virtio-9p and changes root
# into it, so it runs the very build, JDK and libraries of the host; /tmp and /run are tmpfs
# and the build tree gets an overlay with a tmpfs upper layer (ctest writes there). It gives
# its virtio network device eth0 the static addresses 192.0.2.1/24 and 2001:db8::1/64 (the
# device hangs off an unconnected QEMU hub: no packet leaves the guest), adds
# `rdma link add rxe0 type rxe netdev eth0`, waits for rxe0's RoCE v2 GIDs, shows
# `ibv_devinfo -d rxe0`, raises the locked-memory limit, runs `ctest -L rdma-guest` and powers
# off. The host prints the guest's test summary and its run time and returns the tests' status.
#
# Acceleration: KVM when /dev/kvm answers and boots the kernel, else TCG (software emulation).
# The script says which it used. A KVM that is PVM (the kvm_pvm module: it only runs kernels
# built as PVM guests, which Debian's is not) is passed over for TCG at once; any other KVM
# under which the guest has not started its init within KELVANE_RDMA_GUEST_KVM_BOOT_SECONDS
# (default 120) is stopped and the guest booted again under TCG.
#
# Skips (a message starting "rdma-guest: SKIPPED", status 0) when not run as root, when the
# packages cannot be installed, or when QEMU cannot start the guest at all.
#
# Settings (environment): KELVANE_TEST_BUILD_DIR (default build/test), KELVANE_RDMA_GUEST_ACCEL
# (kvm or tcg: no probing), KELVANE_RDMA_GUEST_TIMEOUT (seconds for the whole guest run,
# default 3600), KELVANE_RDMA_GUEST_CTEST_ARGS (more ctest arguments), KELVANE_TEST_EXCLUDE
# (gtest patterns separated by ':' of tests to leave out, for instance
# "HighlevelAdapterOverRdma*:RxeCounters*"), KELVANE_RDMA_GUEST_NO_BUILD=1 (use the tree as it
# is). Under software emulation a test may take long: each has KELVANE_TEST_TIMEOUT (default
# 900) seconds. The guest's init passes on no environment: KELVANE_RDMA_GUEST_CTEST_ARGS,
# KELVANE_TEST_EXCLUDE, KELVANE_TEST_TIMEOUT, ASAN_OPTIONS and UBSAN_OPTIONS reach its tests
# through a file in the results directory. The guest's ctest output is in that directory when
# the label's program ends (its path is printed).
#
# With "--bench" the guest runs the benchmarks instead of the tests, in one run on rxe0: perftest's
# `ib_send_lat` (busy polling, and with -e sleeping on completion events) and
# `ib_read_bw -s 1048576` between two processes of the guest, then bench/rdma_guest_bench of the
# Release tree (KELVANE_RDMA_GUEST_BENCH_BUILD_DIR, default build/release; configured when
# missing as a Release tree with benchmarks and without tests): an empty RPC and 1 MiB read RPCs
# between two processes over rxe0 and over TCP, and two threads waking each other. It prints
# the figures, the guest's context switches per call, the ratios (the RPC round trip against
# twice perftest's typical one-way latency, the read rate against perftest's average read
# bandwidth, RDMA against TCP, the completion threads' polling against threads that sleep at
# once), the guest's load and a profile of the whole guest during the RDMA calls.
#
# Inside the guest the same script runs with "--inside" (after the change of root).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVANE_TEST_BUILD_DIR:-$root/build/test}
mode=tests
if [ "${1:-}" = "--bench" ]; then
  mode=bench
  build=${KELVANE_RDMA_GUEST_BENCH_BUILD_DIR:-$root/build/release}
fi
guest_timeout=${KELVANE_RDMA_GUEST_TIMEOUT:-3600}
kvm_boot_seconds=${KELVANE_RDMA_GUEST_KVM_BOOT_SECONDS:-120}
start_seconds=$SECONDS

# The guest's addresses, on a device that reaches nothing outside the guest.
guest_ipv4=192.0.2.1
guest_ipv6=2001:db8::1
# Marks in the guest's console and result files.
init_mark="rdma-guest-init: started"

say() { echo "rdma-guest: $*"; }
skip() {
  say "SKIPPED: $*"
  exit 0
}

# ------------------------------------------------------------------------------------------
# Inside the guest, after the change of root.
# ------------------------------------------------------------------------------------------
inside() {
  local results=$1 guest_build=$2
  shift 2
  export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  export HOME=/tmp/home TMPDIR=/tmp LANG=C.UTF-8
  mkdir -p "$HOME"
  # The host's settings for the tests: the guest's init passes on no environment.
  [ -f "$results/settings" ] && . "$results/settings"
  local inside_start=$SECONDS

  fail() {
    say "guest set-up failed: $*"
    echo 1 > "$results/status"
    exit 1
  }

  # The host's name, which the host's /etc/hosts (the guest's too) resolves: the library looks
  # its own name up.
  [ -s /etc/hostname ] && hostname "$(cat /etc/hostname)" 2>/dev/null
  ip link set lo up || fail "lo"
  # The IPv6 address without duplicate detection: its GID exists as soon as it is added.
  sysctl -q -w net.ipv6.conf.eth0.accept_dad=0 >/dev/null 2>&1 || true
  ip link set eth0 up || fail "eth0 up"
  ip addr add "$guest_ipv4/24" dev eth0 || fail "IPv4 address"
  ip -6 addr add "$guest_ipv6/64" dev eth0 nodad || fail "IPv6 address"
  rdma link add rxe0 type rxe netdev eth0 || fail "rdma link add rxe0"
  rdma link show

  # The GID table fills from the interface's addresses: wait for the IPv4-mapped one.
  local gids=/sys/class/infiniband/rxe0/ports/1/gids
  local mapped
  mapped=$(printf '0000:0000:0000:0000:0000:ffff:%02x%02x:%02x%02x' ${guest_ipv4//./ })
  local waited=0
  until grep -qx "$mapped" "$gids"/* 2>/dev/null; do
    ((waited++ < 300)) || fail "rxe0 has no GID for $guest_ipv4"
    sleep 0.2
  done
  say "rxe0 GIDs:"
  # The table has a thousand slots: read them with the shell's builtins, not a program each.
  local file gid type ipv4_index=
  for file in "$gids"/*; do
    read -r gid < "$file" 2>/dev/null || continue
    [ "$gid" = "0000:0000:0000:0000:0000:0000:0000:0000" ] && continue
    read -r type < "/sys/class/infiniband/rxe0/ports/1/gid_attrs/types/${file##*/}" 2>/dev/null
    echo "  ${file##*/} $gid ${type:-}"
    [ "$gid" = "$mapped" ] && [ "${type:-}" = "RoCE v2" ] && ipv4_index=${file##*/}
  done
  say "ibv_devinfo -d rxe0:"
  ibv_devinfo -d rxe0 || fail "ibv_devinfo -d rxe0"
  say "rxe0 ready after $((SECONDS - inside_start)) s in the guest"

  # Registered memory is locked memory; the tests that want the default limit set it
  # themselves for their child processes.
  ulimit -l unlimited || fail "ulimit -l unlimited"
  say "locked-memory limit: $(ulimit -l)"
  say "clock source: $(cat /sys/devices/system/clocksource/clocksource0/current_clocksource 2>/dev/null)"

  if [ "${KELVANE_RDMA_GUEST_MODE:-tests}" = bench ]; then
    [ -n "$ipv4_index" ] || fail "rxe0 has no RoCE v2 GID for $guest_ipv4"
    run_bench "$results" "$guest_build" "$ipv4_index"
    echo "$?" > "$results/status"
    say "guest benchmarks took $((SECONDS - inside_start)) s"
    sync
    return
  fi

  cd "$guest_build" || fail "no build tree $guest_build"
  local status
  # shellcheck disable=SC2086
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    KELVANE_TEST_TIMEOUT=${KELVANE_TEST_TIMEOUT:-900} \
    ctest -V --timeout 3600 -L rdma-guest ${KELVANE_RDMA_GUEST_CTEST_ARGS:-} \
    > "$results/ctest.log" 2>&1
  status=$?
  cat "$results/ctest.log"
  say "guest tests took $((SECONDS - inside_start)) s"
  echo "$status" > "$results/status"
  sync
}

# The benchmarks of --bench, inside the guest: perftest on rxe0 between two processes (a server
# in the background, a client against the guest's address), then the RPC benchmark; the figures
# and ratios go to the console and to $results/bench.log.
run_bench() {
  local results=$1 release=$2 gid_index=$3
  local program=$release/bench/rdma_guest_bench
  [ -x "$program" ] || { say "no $program"; return 1; }
  local status=0
  # perftest's server listens on its port for the client's exchange of addresses.
  perftest_pair() {
    local name=$1 label=$2
    shift 2
    "$name" -d rxe0 -x "$gid_index" -F "$@" > "$results/$label.server" 2>&1 &
    local server=$!
    local waited=0
    # Port 18515 (hex 4853) in state LISTEN (0A).
    until grep -qE '^ *[0-9]+: [0-9A-F]+:4853 [0-9A-F]+:[0-9A-F]+ 0A' /proc/net/tcp /proc/net/tcp6 2>/dev/null; do
      ((waited++ < 600)) || { say "$name: the server did not listen"; kill "$server"; return 1; }
      sleep 0.1
    done
    "$name" -d rxe0 -x "$gid_index" -F "$@" "$guest_ipv4" > "$results/$label.client" 2>&1
    local client_status=$?
    wait "$server"
    cat "$results/$label.client"
    return "$client_status"
  }
  say "load before: $(cat /proc/loadavg)"
  perftest_pair ib_send_lat ib_send_lat -n 5000 || status=1
  # The same latency with both sides sleeping on completion events, as the library's
  # completion threads do (stated beside the target, which is against busy polling).
  perftest_pair ib_send_lat ib_send_lat_events -n 5000 -e || status=1
  perftest_pair ib_read_bw ib_read_bw -s 1048576 -n 400 || status=1
  say "load before the RPC benchmark: $(cat /proc/loadavg)"
  # Three seconds a row: the emulated guest's figures swing with the host's load, and rows
  # of milliseconds a call would otherwise rest on a few dozen calls.
  "$program" --address="$guest_ipv4" --benchmark_out="$results/rdma_guest_bench.json" \
    --benchmark_out_format=json --benchmark_min_time=3 || status=1
  say "load after: $(cat /proc/loadavg)"
  # Where an empty RPC's time goes: every CPU of the guest sampled while the program makes RDMA
  # calls for 10 s (its start-up included; idle time is the swapper's), by thread name and
  # shared object, and the hottest symbols. The samples go to the guest's tmpfs.
  if perf record -q -a -e cpu-clock -o /tmp/perf.data -- "$program" --address="$guest_ipv4" \
    --benchmark_filter='BM_EmptyCall/rdma' --benchmark_min_time=10 > "$results/perf-run.log" 2>&1
  then
    say "profile of the RDMA empty calls, by thread and object:"
    perf report -i /tmp/perf.data --stdio --sort comm,dso 2>/dev/null | grep '%' | head -30
    say "profile of the RDMA empty calls, by object and symbol:"
    perf report -i /tmp/perf.data --stdio --sort dso,sym 2>/dev/null | grep '%' | head -40
    grep 'BM_EmptyCall' "$results/perf-run.log"
  else
    say "perf record failed: $(tail -3 "$results/perf-run.log")"
  fi
  python3 - "$results" <<'PY' | tee "$results/bench.log" || status=1
import json, re, sys
results = sys.argv[1]
def row(name, width):
    # The figures' row: its first column is the message size.
    for line in open(f"{results}/{name}.client"):
        fields = line.split()
        if len(fields) >= width and re.fullmatch(r"\d+", fields[0]) and re.fullmatch(r"\d+", fields[1]):
            return [float(f) for f in fields[:width]]
    raise SystemExit(f"{name}: no figures in its output")
lat = row("ib_send_lat", 6)   # bytes iterations t_min t_max t_typical t_avg
lat_events = row("ib_send_lat_events", 6)
bw = row("ib_read_bw", 4)     # bytes iterations BW_peak BW_average (MiB/s)
runs = {b["name"]: b for b in json.load(open(f"{results}/rdma_guest_bench.json"))["benchmarks"]}
def ns(name):
    b = runs[name]
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale
rtt_rdma, rtt_tcp = ns("BM_EmptyCall/rdma/real_time"), ns("BM_EmptyCall/tcp/real_time")
read_rdma = runs["BM_Read1MiB/rdma/real_time"]["bytes_per_second"] / 2**20
read_tcp = runs["BM_Read1MiB/tcp/real_time"]["bytes_per_second"] / 2**20
print(f"ib_send_lat {int(lat[0])} B: typical one-way {lat[4]:.2f} us (average {lat[5]:.2f} us)")
print(f"ib_send_lat -e (completion events) {int(lat_events[0])} B: typical one-way {lat_events[4]:.2f} us")
wake = ns("BM_ThreadWakeUpRoundTrip/real_time")
print(f"two threads waking each other (one round trip, two wake-ups): {wake / 1e3:.1f} us")
print(f"ib_read_bw 1 MiB: average {bw[3]:.1f} MiB/s (peak {bw[2]:.1f})")
print(f"empty RPC round trip: rdma {rtt_rdma / 1e3:.1f} us, tcp {rtt_tcp / 1e3:.1f} us")
print(f"1 MiB read RPCs: rdma {read_rdma:.1f} MiB/s, tcp {read_tcp:.1f} MiB/s")
def switches(name):
    return runs[name].get("context_switches_per_iteration", float("nan"))
print("context switches of the guest per iteration: empty RPC rdma "
      f"{switches('BM_EmptyCall/rdma/real_time'):.1f}, tcp {switches('BM_EmptyCall/tcp/real_time'):.1f}; "
      f"1 MiB read rdma {switches('BM_Read1MiB/rdma/real_time'):.1f}, tcp {switches('BM_Read1MiB/tcp/real_time'):.1f}; "
      f"wake-up round trip {switches('BM_ThreadWakeUpRoundTrip/real_time'):.1f}")
def thread_switches(name):
    # Per call, by process and thread name: "sleep" a wait, "preempt" a preemption or a yield.
    counts = {k[len("switches."):]: v for k, v in runs[name].items()
              if k.startswith("switches.") and v >= 0.05}
    return ", ".join(f"{k} {v:.2f}" for k, v in sorted(counts.items())) or "none"
for name in ("BM_EmptyCall/rdma/real_time", "BM_EmptyCallSleepingLoops/real_time"):
    if name in runs:
        print(f"switches per call by thread, {name.split('/real_time')[0]}: {thread_switches(name)}")
print(f"ratio empty RPC (rdma) / (2 x ib_send_lat typical): {rtt_rdma / 1e3 / (2 * lat[4]):.2f}x (target <= 2.5x)")
print(f"ratio empty RPC (rdma) / (2 x ib_send_lat -e typical): {rtt_rdma / 1e3 / (2 * lat_events[4]):.2f}x (stated)")
print(f"ratio empty RPC (rdma) / thread wake-up round trip: {rtt_rdma / wake:.2f}x (stated)")
print(f"ratio 1 MiB read RPCs (rdma) / ib_read_bw: {read_rdma / bw[3]:.2f}x (target >= 0.5x)")
print(f"ratio empty RPC round trip rdma / tcp: {rtt_rdma / rtt_tcp:.2f}x (time; below 1 is faster)")
if "BM_EmptyCallSleepingLoops/real_time" in runs:
    rtt_sleeping = ns("BM_EmptyCallSleepingLoops/real_time")
    print(f"empty RPC round trip rdma with completion threads that sleep at once: "
          f"{rtt_sleeping / 1e3:.1f} us, {switches('BM_EmptyCallSleepingLoops/real_time'):.1f} "
          f"context switches per call; ratio polling / sleeping: {rtt_rdma / rtt_sleeping:.2f}x")
print(f"ratio 1 MiB read rate rdma / tcp: {read_rdma / read_tcp:.2f}x")
PY
  return "$status"
}

# ------------------------------------------------------------------------------------------
# On the host. A function, so that bash has read all of it before it runs: an edit of this
# file during a run cannot change the run.
# ------------------------------------------------------------------------------------------
host() {
  [ "$(id -u)" -eq 0 ] || skip "must run as root (it installs packages and boots a guest)"

  packages=(qemu-system-x86 linux-image-amd64 busybox-static kmod cpio rdma-core ibverbs-providers
    ibverbs-utils perftest iproute2)
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    say "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    { apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}"; } ||
      skip "could not install ${missing[*]}"
  fi

  # The kernel that linux-image-amd64 stands for, with its modules.
  kernel_package=$(dpkg-query -W -f='${Depends}' linux-image-amd64 2>/dev/null | grep -o 'linux-image-[^ ,]*' | head -1)
  kernel_version=${kernel_package#linux-image-}
  kernel=/boot/vmlinuz-$kernel_version
  modules=/lib/modules/$kernel_version
  [ -n "$kernel_version" ] && [ -r "$kernel" ] && [ -d "$modules" ] ||
    skip "no kernel of linux-image-amd64 ($kernel_package) in /boot and /lib/modules"
  [ -r "$modules/kernel/drivers/infiniband/sw/rxe/rdma_rxe.ko" ] ||
    [ -r "$modules/kernel/drivers/infiniband/sw/rxe/rdma_rxe.ko.xz" ] ||
    skip "kernel $kernel_version has no rdma_rxe module"

  if [ -z "${KELVANE_RDMA_GUEST_NO_BUILD:-}" ] && [ "$mode" = bench ]; then
    bash "$root/scripts/install-deps.sh" || exit 1
    export CCACHE_BASEDIR=$root
    export CCACHE_DIR=${CCACHE_DIR:-/var/cache/kelvane-ccache}
    mkdir -p "$CCACHE_DIR"
    if [ ! -f "$build/CMakeCache.txt" ]; then
      CC=gcc CXX=g++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_UNITY_BUILD=ON -DKELVANE_BUILD_BENCH=ON -DKELVANE_BUILD_TESTS=OFF || exit 1
    fi
    cmake --build "$build" -j "${KELVANE_JOBS:-$(nproc)}" --target rdma_guest_bench || exit 1
  elif [ -z "${KELVANE_RDMA_GUEST_NO_BUILD:-}" ]; then
    bash "$root/scripts/install-deps.sh" || exit 1
    export CCACHE_BASEDIR=$root
    export CCACHE_DIR=${CCACHE_DIR:-/var/cache/kelvane-ccache}
    export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
    export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
    mkdir -p "$CCACHE_DIR"
    if [ ! -f "$build/CMakeCache.txt" ]; then
      # The settings of scripts/run-tests.sh, so that both share the tree without rebuilding it.
      CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
        -DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=lld -no-pie" -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
        -DCMAKE_UNITY_BUILD=ON -DKELVANE_SANITIZE=ON -DKELVANE_BUILD_FUZZ=ON \
        -DKELVANE_FUZZ_SECONDS="${KELVANE_FUZZ_SECONDS:-10}" -DKELVANE_WERROR=ON \
        -DKELVANE_BUILD_TESTS=ON -DKELVANE_TEST_SHARD_SIZE="${KELVANE_TEST_SHARD_SIZE:-50}" || exit 1
    fi
    cmake --build "$build" -j "${KELVANE_JOBS:-$(nproc)}" --target rdma_guest_targets || exit 1
  fi
  if [ "$mode" = bench ]; then
    [ -x "$build/bench/rdma_guest_bench" ] || { say "no $build/bench/rdma_guest_bench"; exit 1; }
  else
    [ -f "$build/CTestTestfile.cmake" ] || { say "no test tree at $build"; exit 1; }
  fi

  work=$(mktemp -d /tmp/rdma-guest.XXXXXX)
  cleanup() {
    [ -n "${qemu_pid:-}" ] && kill "$qemu_pid" 2>/dev/null
    [ -n "${tail_pid:-}" ] && kill "$tail_pid" 2>/dev/null
    rm -rf "$work"
  }
  trap cleanup EXIT

  # --- the initramfs: busybox, the modules in load order, and the init -----------------------
  initramfs=$work/initramfs
  mkdir -p "$initramfs"/{bin,lib/modules,newroot,proc,sys,dev}
  cp /bin/busybox "$initramfs/bin/busybox"
  # rdma_rxe computes its ICRC with the crypto API's "crc32", which the kernel would load on
  # demand through a modprobe the initramfs does not have; the same holds for the socket
  # statistics (tcp_diag) the client reads of its TCP connections.
  wanted_modules=(virtio_pci virtio_net 9pnet_virtio 9p overlay crc32_generic rdma_rxe ib_uverbs
    tcp_diag)
  for module in "${wanted_modules[@]}"; do
    modprobe -S "$kernel_version" --show-depends "$module" ||
      { say "modprobe cannot resolve $module for $kernel_version"; exit 1; }
  done | awk '$1 == "insmod" && !seen[$2]++ { print $2 }' > "$work/module-files"
  while read -r file; do
    name=$(basename "$file")
    case $name in
      *.ko.xz) xz -dc "$file" > "$initramfs/lib/modules/${name%.xz}"; name=${name%.xz} ;;
      *.ko.zst) zstd -qdc "$file" > "$initramfs/lib/modules/${name%.zst}"; name=${name%.zst} ;;
      *) cp "$file" "$initramfs/lib/modules/$name" ;;
    esac
    echo "$name" >> "$initramfs/lib/modules/order"
  done < "$work/module-files"

  cat > "$initramfs/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
echo "$init_mark"
stop() { sync; poweroff -f; echo o > /proc/sysrq-trigger; sleep 10; }
for module in \$(cat /lib/modules/order); do
  insmod /lib/modules/\$module || { echo "rdma-guest-init: insmod \$module failed"; stop; }
done
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot /newroot ||
  { echo "rdma-guest-init: cannot mount the host's root"; stop; }
# The tmpfs on /tmp and /run would hide a checkout or build tree of the host there: such trees
# are kept aside and bound again on top of it.
for tree in $root $build; do
  case \$tree in
    /tmp/*|/run/*) mkdir -p /keep\$tree && mount -o bind /newroot\$tree /keep\$tree ||
      { echo "rdma-guest-init: cannot keep \$tree"; stop; } ;;
  esac
done
for dir in tmp run; do mount -t tmpfs -o mode=1777 tmpfs /newroot/\$dir; done
for tree in $root $build; do
  if [ -d /keep\$tree ]; then
    mkdir -p /newroot\$tree && mount -o bind /keep\$tree /newroot\$tree ||
      { echo "rdma-guest-init: cannot bind \$tree again"; stop; }
  fi
done
mount -t proc proc /newroot/proc
mount -t sysfs sys /newroot/sys
mount -t devtmpfs dev /newroot/dev
mkdir -p /newroot/dev/pts /newroot/dev/shm
mount -t devpts devpts /newroot/dev/pts
for fd in 0 1 2; do ln -sf /proc/self/fd/\$fd /newroot/dev/\$(echo stdin stdout stderr | cut -d' ' -f\$((fd + 1))); done
ln -sf /proc/self/fd /newroot/dev/fd
mount -t tmpfs -o mode=1777 tmpfs /newroot/dev/shm
mkdir -p /newroot/tmp/rdma-guest-results /newroot/tmp/overlay/upper /newroot/tmp/overlay/work
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 results /newroot/tmp/rdma-guest-results ||
  { echo "rdma-guest-init: cannot mount the results directory"; stop; }
mount -t overlay overlay \
  -o lowerdir=/newroot$build,upperdir=/newroot/tmp/overlay/upper,workdir=/newroot/tmp/overlay/work \
  /newroot$build || { echo "rdma-guest-init: cannot lay the overlay on $build"; stop; }
chroot /newroot /bin/bash $root/scripts/rdma-guest-test.sh --inside /tmp/rdma-guest-results $build
stop
EOF
  chmod +x "$initramfs/init"
  (cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initramfs.cpio.gz" ||
    { say "cannot pack the initramfs"; exit 1; }

  # --- acceleration ---------------------------------------------------------------------------
  kvm_answers() {
    [ -c /dev/kvm ] || return 1
    # KVM_GET_API_VERSION is 12 on every KVM since 2.6.22.
    /usr/bin/python3 -c 'import fcntl, os; fd = os.open("/dev/kvm", os.O_RDWR); exit(fcntl.ioctl(fd, 0xAE00) != 12)' 2>/dev/null
  }
  accel=${KELVANE_RDMA_GUEST_ACCEL:-}
  probe_kvm=0
  if [ -z "$accel" ]; then
    if ! kvm_answers; then
      say "no usable /dev/kvm: using tcg (software emulation)"
      accel=tcg
    elif [ -d /sys/module/kvm_pvm ]; then
      say "/dev/kvm is PVM (kvm_pvm), which boots only kernels built as PVM guests; Debian's is not: using tcg (software emulation)"
      accel=tcg
    else
      accel=kvm
      probe_kvm=1
    fi
  fi

  results=$work/results
  run_guest() {
    local accel=$1 boot_limit=$2 name
    rm -rf "$results" "$work/console.log"
    mkdir -p "$results"
    for name in KELVANE_RDMA_GUEST_CTEST_ARGS KELVANE_TEST_EXCLUDE KELVANE_TEST_TIMEOUT ASAN_OPTIONS \
      UBSAN_OPTIONS; do
      [ -n "${!name+set}" ] && printf 'export %s=%q\n' "$name" "${!name}"
    done > "$results/settings"
    echo "export KELVANE_RDMA_GUEST_MODE=$mode" >> "$results/settings"
    : > "$work/console.log"
    local accel_options=(-accel tcg,thread=multi -cpu max)
    [ "$accel" = kvm ] && accel_options=(-accel kvm -cpu host)
    # Under TCG the guest's kernel distrusts the emulated TSC and falls back to the HPET, whose
    # every read (a program's clock read becomes a system call instead of the vDSO's, and each
    # wake-up from idle reads it) is an emulated device access. TCG's TSC follows the host's,
    # the same on both vCPUs.
    local clock_options=
    [ "$accel" = tcg ] && clock_options="clocksource=tsc tsc=reliable"
    say "booting $kernel with -accel $accel, 2 CPUs, 4 GiB; the tests' output: $results/ctest.log"
    qemu-system-x86_64 "${accel_options[@]}" -smp 2 -m 4096 -nodefaults -display none -no-reboot \
      -kernel "$kernel" -initrd "$work/initramfs.cpio.gz" \
      -append "console=ttyS0 panic=-1 quiet $clock_options" \
      -serial "file:$work/console.log" \
      -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap" \
      -virtfs "local,path=$results,mount_tag=results,security_model=none" \
      -netdev hubport,id=net0,hubid=0 -device virtio-net-pci,netdev=net0 \
      2> >(grep -v "is not connected to host network" >&2) &
    qemu_pid=$!
    tail -n +1 -f "$work/console.log" --pid "$qemu_pid" &
    tail_pid=$!
    local waited=0
    while kill -0 "$qemu_pid" 2>/dev/null; do
      if ((boot_limit > 0 && waited >= boot_limit)) && ! grep -q "$init_mark" "$work/console.log"; then
        say "the guest did not start its init within ${boot_limit} s under $accel"
        kill "$qemu_pid" 2>/dev/null
        wait "$qemu_pid" 2>/dev/null
        wait "$tail_pid" 2>/dev/null
        qemu_pid= tail_pid=
        return 2
      fi
      if ((waited >= guest_timeout)); then
        say "the guest ran longer than ${guest_timeout} s (KELVANE_RDMA_GUEST_TIMEOUT): stopping it"
        kill "$qemu_pid" 2>/dev/null
        break
      fi
      sleep 1
      ((waited++))
    done
    wait "$qemu_pid"
    local qemu_status=$?
    wait "$tail_pid" 2>/dev/null
    qemu_pid= tail_pid=
    grep -q "$init_mark" "$work/console.log" || return 3
    return 0
    : "$qemu_status"
  }

  run_guest "$accel" $((probe_kvm ? kvm_boot_seconds : 0))
  outcome=$?
  if ((outcome == 2)) && [ "$accel" = kvm ]; then
    say "falling back to tcg (software emulation)"
    accel=tcg
    run_guest tcg 0
    outcome=$?
  fi
  ((outcome == 3)) && skip "QEMU could not start the guest under $accel"

  elapsed=$((SECONDS - start_seconds))
  echo
  if [ "$mode" = bench ]; then
    say "=== guest benchmark figures (accel $accel) ==="
    [ -f "$results/bench.log" ] && cat "$results/bench.log"
  else
    say "=== guest test summary (accel $accel) ==="
  fi
  if [ -f "$results/ctest.log" ]; then
    # ctest's closing lines: the count, the failed tests and the total time.
    sed -n '/tests passed\|tests failed/,$p' "$results/ctest.log"
  fi
  status=1
  if [ -f "$results/status" ]; then
    status=$(cat "$results/status")
  else
    say "the guest wrote no test status"
  fi
  say "run time ${elapsed} s (accel $accel), test status $status"
  exit "$status"
}

if [ "${1:-}" = "--inside" ]; then
  shift
  inside "$@"
  exit $?
fi
host "$@"
exit $?
