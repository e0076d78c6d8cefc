#include "testing/dns_server.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

namespace kelvane::testing {
namespace {

constexpr char kDnsmasq[] = "/usr/sbin/dnsmasq";
// Every server answers a probe name of its own, so that readiness can be probed whatever the
// test's records, and a server of a test running in parallel that won the race for the port
// is not taken for ours.
constexpr char kProbeSuffix[] = "._tcp.dns-server.test";
constexpr int kStartAttempts = 5;
// Only to stop a hang: a dnsmasq that lost its port exits, and the wait ends with it.
constexpr auto kReadyTimeout = std::chrono::seconds(60);
constexpr int kProbeWaitMs = 20;
constexpr int kTypeSrv = 33;
constexpr int kClassIn = 1;

// Binds a socket of `type` to 127.0.0.1:`port` (0: any free one); the socket, or -1.
int BindLoopback(int type, uint16_t port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A port that was free on 127.0.0.1 a moment ago for UDP and TCP alike, as dnsmasq listens on
// both (it may still lose a race for it; the caller then tries again). Busy loopback tests
// keep many TCP ports of the ephemeral range, so a free UDP port alone is often taken for TCP.
uint16_t PickFreePort() {
  for (int tries = 0; tries < 64; ++tries) {
    const int udp = BindLoopback(SOCK_DGRAM, 0);
    if (udp < 0) return 0;
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    const int tcp = port != 0 ? BindLoopback(SOCK_STREAM, port) : -1;
    close(udp);
    if (tcp >= 0) {
      close(tcp);
      return port;
    }
  }
  return 0;
}

std::string UniqueProbeName() {
  static std::atomic<int> counter{0};
  return "_probe-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)) +
         kProbeSuffix;
}

// One SRV query for `probe_name` to 127.0.0.1:`port`, waiting up to kProbeWaitMs for the
// answer. True when an answer with at least one record came.
bool Probe(uint16_t port, const std::string& probe_name) {
  unsigned char query[NS_PACKETSZ];
  const int query_length = res_mkquery(QUERY, probe_name.c_str(), kClassIn, kTypeSrv, nullptr,
                                       0, nullptr, query, sizeof(query));
  if (query_length < 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      send(fd, query, query_length, 0) == query_length) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, kProbeWaitMs) == 1) {
      unsigned char answer[NS_PACKETSZ];
      const ssize_t length = recv(fd, answer, sizeof(answer), 0);
      // The header's answer count: another server knows nothing of this probe name.
      answered = length >= HFIXEDSZ && ((answer[6] << 8) | answer[7]) > 0;
    }
  }
  close(fd);
  return answered;
}

bool Exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

DnsServer::DnsServer(const std::vector<SrvRecord>& srv_records,
                     const std::vector<AddressRecord>& address_records) {
  for (int attempt = 0; attempt < kStartAttempts && process_ == nullptr; ++attempt) {
    const uint16_t port = PickFreePort();
    if (port == 0) continue;
    log_path_ = directory_.WriteFile("queries.log", "");
    probe_name_ = UniqueProbeName();
    std::vector<std::string> arguments = {kDnsmasq,
                                          "--keep-in-foreground",
                                          "--no-resolv",
                                          "--no-hosts",
                                          "--conf-file=/dev/null",
                                          "--pid-file=",
                                          "--bind-interfaces",
                                          "--listen-address=127.0.0.1",
                                          "--port=" + std::to_string(port),
                                          "--log-queries",
                                          "--log-facility=" + log_path_,
                                          "--srv-host=" + probe_name_ + ",localhost,1"};
    for (const SrvRecord& record : srv_records) {
      arguments.push_back("--srv-host=" + record.name + "," + record.target + "," +
                          std::to_string(record.port));
    }
    for (const AddressRecord& record : address_records) {
      arguments.push_back("--host-record=" + record.name + "," + record.address);
    }
    auto process = std::make_unique<ScopedChildProcess>(arguments, std::vector<std::string>{});
    if (process->pid() < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    bool ready = false;
    // dnsmasq gives no sign of readiness but answering; a probe that finds the port closed
    // returns at once, so each round waits for an answer for a moment.
    while (!ready && !Exited(process->pid()) && std::chrono::steady_clock::now() < deadline) {
      ready = Probe(port, probe_name_);
    }
    if (ready) {
      process_ = std::move(process);
      port_ = port;
    }
  }
  if (process_ == nullptr) ADD_FAILURE() << "dnsmasq did not start";
}

DnsServer::~DnsServer() = default;

std::vector<std::string> DnsServer::queries() const {
  // Lines read "<date> dnsmasq[<pid>]: query[SRV] <name> from 127.0.0.1".
  std::vector<std::string> names;
  std::istringstream log(ScopedTempDir::ReadFile(log_path_));
  std::string line;
  while (std::getline(log, line)) {
    const size_t query = line.find(": query[");
    if (query == std::string::npos) continue;
    const size_t start = line.find("] ", query);
    const size_t end = line.rfind(" from ");
    if (start == std::string::npos || end == std::string::npos || end <= start + 2) continue;
    std::string name = line.substr(start + 2, end - start - 2);
    if (name != probe_name_) names.push_back(std::move(name));
  }
  return names;
}

ScopedThreadDnsServer::ScopedThreadDnsServer(uint16_t port) {
  res_init();
  _res.nscount = 1;
  std::memset(&_res.nsaddr_list[0], 0, sizeof(_res.nsaddr_list[0]));
  _res.nsaddr_list[0].sin_family = AF_INET;
  _res.nsaddr_list[0].sin_port = htons(port);
  _res.nsaddr_list[0].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // glibc would otherwise reload resolv.conf over these settings when it changes.
  _res.options |= RES_NORELOAD;
  _res.options &= ~(RES_DNSRCH | RES_DEFNAMES);
  // One try: the server answers every query at once, and a second try would ask it twice.
  // The wait is generous for a loaded machine.
  _res.retrans = 10;
  _res.retry = 1;
}

ScopedThreadDnsServer::~ScopedThreadDnsServer() {
  _res.options &= ~RES_NORELOAD;
  res_init();
}

}  // namespace kelvane::testing
