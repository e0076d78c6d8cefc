// The stand-in cluster as a program of its own: a registry, K storage devices and the volumes
// named on the command line, on 127.0.0.1 (or the --address) with ports chosen by the kernel.
// It prints the registry address, one line per volume and "ready", then serves until SIGTERM
// or SIGINT arrives or its standard input closes.
//
//   kelvane_standin_cluster [--devices K] [--volume NAME[@TENANT]]...
//                           [--coded NAME=K+M,R,BLOCK,OBJECT]... [--encrypted NAME]...
//                           [--address IPV4] [--rdma]
//
// --address makes every server listen on that address of this host, and the registry answer
// it, instead of 127.0.0.1; a RoCE device is reached through the address of its interface.
//
// --rdma starts the process's buffer pool from the RDMA options as a service does (rdma.enabled
// set, every option's default otherwise): every server then also accepts RDMA connections,
// and the registry answers every endpoint as an RDMA one. The program ends with status 1 when
// RDMA does not start (no device, or a locked-memory limit below the check).
//
// --coded gives the new files of volume NAME (named by a --volume) one open-ended coded
// segment: K data and M parity stripes on devices 1..K+M (K+M at most the devices), R parity
// writes per commit, BLOCK and OBJECT bytes (OBJECT a multiple of BLOCK). --encrypted makes
// the files of the coded volume NAME encrypted: AES-XTS-128 under a fixed test key, on the
// block-length format.
//
// Output: "registry <address>:<port>", then "volume <name> <uuid> <tenant>" per volume (the
// tenant "-" when none), then "ready".
//
// Each line of its standard input is a fault command ("down DEVICE", "up DEVICE",
// "missing DEVICE", "wipe DEVICE", "corrupt DEVICE", "scramble DEVICE", "unclean DEVICE",
// "refuse-truncates DEVICE", "move VOLUME FILE_ID STRIPE DEVICE", "lease VOLUME FILE_ID",
// "expire-leases",
// "delay VOLUME MS", "clear"), "lay VOLUME PATH BYTES" (a committed coded file) or one of the
// queries "stripes VOLUME FILE_ID", "check VOLUME FILE_ID [LAID]" and
// "caught-up VOLUME FILE_ID" (see standin/cluster_faults.h),
// answered with one line, "ok ..." or "error <why>".
// Coded volumes ask their clients to verify the CRCs of what they read. The line
// "metric PATH" is answered "ok <value>" with the value of this process's counter or gauge at
// PATH, or "error no counter or gauge PATH".
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/global_constant.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/metric_registry.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/rdma_config.h"
#include "standin/cluster.h"
#include "standin/cluster_faults.h"
#include "standin/metadata_service.h"

namespace {

constexpr size_t kMaxLine = 4096;

struct Arguments {
  int devices = 3;
  std::string address = "127.0.0.1";
  bool rdma = false;
  std::vector<std::pair<std::string, std::string>> volumes;  // name, tenant
  std::map<std::string, kelvane::standin::MetadataService::SegmentLayout> coded;  // by volume
  std::vector<std::string> encrypted;  // coded volumes whose files are encrypted
};

// The key of the encrypted volumes: a test key, not a secret (its halves differ, as XTS
// needs).
constexpr char kTestSegmentKey[] = "0123456789abcdefghijklmnopqrstuv";

[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "kelvane_standin_cluster: " << problem << "\n"
            << "usage: kelvane_standin_cluster [--devices K] [--volume NAME[@TENANT]]... "
               "[--coded NAME=K+M,R,BLOCK,OBJECT]... [--encrypted NAME]... [--address IPV4] "
               "[--rdma]\n";
  std::exit(2);
}

Arguments Parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--rdma") {
      arguments.rdma = true;
      continue;
    }
    if (i + 1 >= argc) Usage("missing value after " + word);
    const std::string value = argv[++i];
    if (word == "--devices") {
      char* end = nullptr;
      const long devices = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || devices < 1 || devices > 64) {
        Usage("--devices takes a number from 1 to 64");
      }
      arguments.devices = static_cast<int>(devices);
    } else if (word == "--address") {
      in_addr parsed{};
      if (inet_pton(AF_INET, value.c_str(), &parsed) != 1) {
        Usage("--address takes an IPv4 address");
      }
      arguments.address = value;
    } else if (word == "--volume") {
      const size_t at = value.find('@');
      std::string name = value.substr(0, at);
      std::string tenant = at == std::string::npos ? "" : value.substr(at + 1);
      if (name.empty()) Usage("--volume needs a name");
      arguments.volumes.emplace_back(std::move(name), std::move(tenant));
    } else if (word == "--coded") {
      const size_t equals = value.find('=');
      long k = 0, m = 0, r = 0, block = 0, object = 0;
      char tail = 0;
      if (equals == std::string::npos || equals == 0 ||
          std::sscanf(value.c_str() + equals + 1, "%ld+%ld,%ld,%ld,%ld%c", &k, &m, &r, &block,
                      &object, &tail) != 5 ||
          k < 1 || k > 64 || m < 1 || m > k || r < 0 || r > m || block < 1 ||
          block > (1L << 30) || object < block || object > (1L << 30) || object % block != 0) {
        Usage("--coded takes NAME=K+M,R,BLOCK,OBJECT (1 <= M <= K <= 64, 0 <= R <= M, "
              "OBJECT a multiple of BLOCK, both at most 1 GiB)");
      }
      kelvane::standin::MetadataService::SegmentLayout segment;
      segment.stripe_count = static_cast<int32_t>(k);
      segment.code_stripe_count = static_cast<int32_t>(m);
      segment.required_code_stripe_writes = static_cast<int32_t>(r);
      segment.replication_factor = 1;
      segment.block_size = static_cast<int32_t>(block);
      segment.object_size = object;
      arguments.coded[value.substr(0, equals)] = segment;
    } else if (word == "--encrypted") {
      arguments.encrypted.push_back(value);
    } else {
      Usage("unknown argument " + word);
    }
  }
  for (const auto& [name, segment] : arguments.coded) {
    bool named = false;
    for (const auto& volume : arguments.volumes) named = named || volume.first == name;
    if (!named) Usage("--coded names no --volume: " + name);
    if (segment.total_stripes() > arguments.devices) {
      Usage("--coded " + name + " needs " + std::to_string(segment.total_stripes()) + " devices");
    }
  }
  for (const std::string& name : arguments.encrypted) {
    const auto coded = arguments.coded.find(name);
    if (coded == arguments.coded.end()) Usage("--encrypted names no --coded volume: " + name);
    coded->second.persistent_format = kelvane::pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
    coded->second.encryption_key = kTestSegmentKey;
  }
  return arguments;
}

// The answer to "metric PATH".
std::string MetricAnswer(const std::string& path) {
  const kelvane::MetricSnapshot snapshot = kelvane::MetricRegistry::Get()->GetMetric(path);
  const auto found = snapshot.find(path);
  if (found != snapshot.end()) {
    if (const auto* counter = dynamic_cast<const kelvane::CounterMetric*>(found->second)) {
      return "ok " + std::to_string(counter->Get());
    }
    if (const auto* gauge = dynamic_cast<const kelvane::GaugeMetric*>(found->second)) {
      return "ok " + std::to_string(gauge->Get());
    }
  }
  return "error no counter or gauge " + path;
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments arguments = Parse(argc, argv);

  // Blocked before any server thread starts, so only the signal descriptor sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::perror("signalfd");
    return 1;
  }

  // Before the first server: each server's RDMA face takes the pool's device contexts.
  std::unique_ptr<kelvane::ScopedGlobalBufferPool> pool;
  if (arguments.rdma) {
    if (!kelvane::SetGlobalConstantValue("rdma.enabled", "true")) {
      std::cerr << "kelvane_standin_cluster: cannot set rdma.enabled\n";
      return 1;
    }
    pool = std::make_unique<kelvane::ScopedGlobalBufferPool>(
        kelvane::rdma::RdmaConfig::FromGlobalConstants());
    if (kelvane::ScopedGlobalBufferPool::GetVerbsContexts() == nullptr) {
      std::cerr << "kelvane_standin_cluster: --rdma: RDMA did not start (see the log)\n";
      return 1;
    }
  }
  // Nothing reads the program's request records: without them its devices keep one copy
  // of each byte per replica, for as long as the file holds it.
  kelvane::standin::ClusterOptions options;
  options.storage_devices = arguments.devices;
  options.record_requests = false;
  options.address = arguments.address;
  kelvane::standin::Cluster cluster(options);
  if (arguments.rdma) cluster.resolver().SetRdmaEndpoints(true);
  std::cout << "registry " << cluster.registry_address() << "\n";
  std::map<std::string, std::string> volume_uuids;
  for (const auto& [name, tenant] : arguments.volumes) {
    const std::string uuid = cluster.CreateVolume(name, tenant);
    volume_uuids[name] = uuid;
    if (const auto coded = arguments.coded.find(name); coded != arguments.coded.end()) {
      kelvane::standin::MetadataService::StorageLayout layout;
      layout.segments = {coded->second};
      if (!coded->second.encryption_key.empty()) {
        kelvane::pbrpc::FileEncryptionContext context;
        context.set_key_owner(kelvane::pbrpc::FileEncryptionContext::SYSTEM);
        context.set_file_encryption_method(kelvane::pbrpc::AES_XTS_128);
        layout.encryption_context = context;
      }
      cluster.metadata(uuid)->SetStorageLayout(layout);
      // Damage at rest ("corrupt") is found by the client's CRC check of what it read.
      kelvane::pbrpc::IoPolicy policy;
      policy.set_enable_client_checksum_verification_after_read(true);
      cluster.metadata(uuid)->SetEffectiveIoPolicy(policy);
    }
    std::cout << "volume " << name << " " << uuid << " " << (tenant.empty() ? "-" : tenant)
              << "\n";
  }
  std::cout << "ready" << std::endl;
  kelvane::standin::ClusterFaults faults(&cluster, std::move(volume_uuids));

  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  char buffer[256];
  std::string pending;   // input after the last complete line
  bool too_long = false;  // the current line was longer than kMaxLine
  while (true) {
    if (poll(fds, 2, -1) < 0) continue;  // EINTR
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      if (read(signal_fd, &info, sizeof(info)) == sizeof(info) && info.ssi_signo != SIGPIPE) {
        break;
      }
    }
    if (fds[1].revents != 0) {
      // The end of input (or an error) ends the program.
      const ssize_t count = read(STDIN_FILENO, buffer, sizeof(buffer));
      if (count <= 0) break;
      pending.append(buffer, static_cast<size_t>(count));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string_view line = std::string_view(pending).substr(0, end);
        std::cout << (too_long                      ? "error line too long"
                      : line.starts_with("metric ") ? MetricAnswer(std::string(line.substr(7)))
                                                    : faults.Apply(line))
                  << std::endl;
        too_long = false;
        pending.erase(0, end + 1);
      }
      // No command is this long: drop it up to its end, which gets the one answer.
      if (pending.size() > kMaxLine) {
        too_long = true;
        pending.clear();
      }
    }
  }
  close(signal_fd);
  return 0;
}
