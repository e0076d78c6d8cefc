// A DNS server for tests: Debian's dnsmasq on 127.0.0.1 at a free port, answering only the
// SRV and address records it is given (no upstream server, no hosts file, no configuration
// file), as a child process that lives as long as the object. And a scope that points the
// calling thread's DNS resolver at such a server, so that the code under test never asks the
// host's resolver. Owned by one test; not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/scoped_child_process.h"
#include "testing/scoped_temp_dir.h"

namespace kelvane::testing {

class DnsServer {
 public:
  struct SrvRecord {
    std::string name;    // "_kelvane._tcp.myregistry"
    std::string target;  // a host name or an address text
    uint16_t port = 0;
  };
  struct AddressRecord {
    std::string name;
    std::string address;  // IPv4 or IPv6 text
  };

  // Starts the server and returns once it answers; fails the test (ok() false) when it does
  // not within a few seconds.
  explicit DnsServer(const std::vector<SrvRecord>& srv_records,
                     const std::vector<AddressRecord>& address_records = {});
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  bool ok() const { return process_ != nullptr; }
  uint16_t port() const { return port_; }
  // The names asked so far, in order (the server's own readiness probes left out).
  std::vector<std::string> queries() const;

 private:
  ScopedTempDir directory_;
  std::string log_path_;
  std::string probe_name_;  // the readiness probe's name, unique to this server
  std::unique_ptr<ScopedChildProcess> process_;
  uint16_t port_ = 0;
};

// For its lifetime, the calling thread's resolver state (glibc keeps one per thread: it
// serves res_query and the DNS part of getaddrinfo) asks only 127.0.0.1:`port`, with one
// try per query and no reload of resolv.conf. The previous state is restored at the
// end. Other threads keep the host's resolver.
class ScopedThreadDnsServer {
 public:
  explicit ScopedThreadDnsServer(uint16_t port);
  ~ScopedThreadDnsServer();
  ScopedThreadDnsServer(const ScopedThreadDnsServer&) = delete;
  ScopedThreadDnsServer& operator=(const ScopedThreadDnsServer&) = delete;
};

}  // namespace kelvane::testing
