#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent; run as root.
set -euo pipefail
packages=(
  build-essential cmake ninja-build ccache pkg-config
  protobuf-compiler libprotobuf-dev libprotoc-dev  # libprotoc: our generator of service clients
  libboost-dev libboost-program-options-dev libboost-regex-dev
  libasio-dev libssl-dev openssl libcurl4-openssl-dev libisal-dev
  libsystemd-dev systemd nlohmann-json3-dev libcpp-httplib-dev liblttng-ust-dev
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
  libtbb-dev  # oneTBB: only the hash map benchmark compares with it
  libspdlog-dev  # only the logging benchmark compares with it
  clang-19 libfuzzer-19-dev libclang-rt-19-dev  # the sanitizer tree, the fuzz targets
  llvm-19  # llvm-symbolizer: names in clang's sanitizer reports
  lld-19 mold  # fast linkers of the two test trees
  iproute2  # ss: a test compares the TCP statistics we collect with what it shows
  nftables  # nft: a test drops a connection's packets in its own network namespace to make it retransmit
  fio  # the direct-I/O benchmark compares with its O_DIRECT reads and writes
  util-linux libc-bin  # lscpu, getconf: a test compares the CPU facts we read with theirs
  libjemalloc-dev  # jemalloc: only the buffer pool benchmark compares with it (loaded with dlopen)
  chromium  # headless browser: a test loads the status pages and reads their DOM
  prometheus python3-prometheus-client  # promtool and a text parser check the "/prometheus" page
  prometheus-cpp-dev  # only the status-page benchmark compares with its text serializer
  python3  # the Debian interpreter that runs the exposition-format parser
  curl  # the HTTP server tests fetch their pages with it
  nginx-light  # serves objects with real ranges to the external-location reads
  dnsmasq-base  # a real DNS server serves the SRV records of the registry-resolution tests
  libnss-wrapper  # the user-mapping tests resolve users and groups from fixture files
  acl attr  # setfacl, getfacl, getfattr, setfattr: the kernel checks the ACL blobs we produce
  fuse3 libfuse3-dev  # the tests mount the inode adapter through the kernel (fusermount3, libfuse3)
  python3-cryptography  # an independent XTS computation checks the cache's block encryption
  lttng-tools  # lttng, lttng-sessiond: a test lists the trace events our probes register
  babeltrace2  # a test reads back the events recorded in its own tracing session
  openjdk-17-jdk-headless  # jni.h for the JNI bridge; javac and java for its tests and the demo
  libibverbs-dev  # the verbs header; libibverbs1 is opened at run time, never linked
  lldb file  # the crash-reporting tests read our minidumps back with lldb and file
  jq  # the crash-reporting tests read the JSON section of a dump with an independent parser
  gdb  # gcore: the minidump benchmark compares with a core file of the same process
  libprotobuf-java junit4  # the JUnit tests and the demo decode results with the schemas' Java classes
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
