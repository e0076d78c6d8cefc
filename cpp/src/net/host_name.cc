/*
 * Answers questions about host names and interface addresses by asking the system on each call;
 * nothing is cached. A process-wide override under its own mutex takes precedence in
 * GetLocalHostname, and through it in GetLocalDomainName. The address functions copy numeric texts
 * out of the system's linked lists into sets, which drop duplicates, and free the lists before
 * returning.
 */
#include "net/host_name.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/string_util.h"
#include "net/resolve_latency.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace kelvane {

namespace {

struct HostnameOverride {
  Mutex mutex;
  std::string hostname;  // guarded by mutex
};

// Never destroyed: threads may ask for the host name until the process ends.
HostnameOverride& GetHostnameOverride() {
  static HostnameOverride* const override_value = new HostnameOverride();
  return *override_value;
}

}  // namespace

void SetLocalHostnameOverride(const std::string& hostname) {
  KCHECK(Logging::Get()->IsInitialized()) << "logging must be initialised first";
  KLOG_INFO << "Setting local hostname to " << hostname;
  HostnameOverride& override_value = GetHostnameOverride();
  MutexLock lock(&override_value.mutex);
  override_value.hostname = hostname;
}

std::string GetLocalHostname() {
  {
    // The lock ends with this block, so a slow resolver call below does not hold up other threads.
    // An empty override counts as unset, so setting "" brings the system's name back.
    HostnameOverride& override_value = GetHostnameOverride();
    MutexLock lock(&override_value.mutex);
    if (!override_value.hostname.empty()) return override_value.hostname;
  }
  // The zeroed buffer and the size less one keep the last byte NUL even if the name is cut off.
  char hostname[1024] = {};
  gethostname(hostname, sizeof(hostname) - 1);

  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Without this flag the resolver leaves ai_canonname null; with it, the first entry carries the
  // name.
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* results = nullptr;
  int rc = getaddrinfo(hostname, nullptr, &hints, &results);
  if (rc != 0) {
    KLOG_ERROR << "Could not get local hostname: " << gai_strerror(rc);
    return "";
  }
  std::string canonical;
  if (results != nullptr && results->ai_canonname != nullptr) canonical = results->ai_canonname;
  freeaddrinfo(results);
  return canonical;
}

std::string GetDomainName(const std::string& hostname) {
  // "a.b.c" gives "b.c"; a name that ends in its only dot gives an empty text.
  size_t dot = hostname.find('.');
  if (dot == std::string::npos) return "";
  return hostname.substr(dot + 1);
}

std::string GetLocalDomainName() { return GetDomainName(GetLocalHostname()); }

std::set<std::string> ResolveHostname(const std::string& hostname) {
  // Started before the literal check, so calls that need no lookup are timed too.
  LatencyHistogramMetric::ScopeTimer timer(&GetDnsResolveLatencyMetric());
  struct in_addr ipv4;
  if (inet_pton(AF_INET, hostname.c_str(), &ipv4) == 1) return {hostname};

  std::set<std::string> addresses;
  struct addrinfo* results = nullptr;
  int rc = getaddrinfo(hostname.c_str(), nullptr, nullptr, &results);
  if (rc != 0) {
    KLOG_ERROR << "Could not resolve " << hostname << ": " << gai_strerror(rc);
    return addresses;
  }
  // Without hints the resolver may list an address once per socket type; the set keeps one of
  // them.
  for (struct addrinfo* result = results; result != nullptr; result = result->ai_next) {
    const void* address = nullptr;
    if (result->ai_family == AF_INET) {
      // The address sits at a different offset in each family's structure, and inet_ntop wants the
      // bare address.
      address = &reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
    } else if (result->ai_family == AF_INET6) {
      address = &reinterpret_cast<const sockaddr_in6*>(result->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(result->ai_family, address, text, sizeof(text)) == nullptr) {
      KLOG_ERROR << "Could not resolve " << hostname << ": " << ErrnoToString(errno);
      continue;
    }
    addresses.insert(text);
  }
  freeaddrinfo(results);
  return addresses;
}

std::set<std::string> GetLocalInterfaceAddresses() {
  std::set<std::string> addresses;
  struct ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) {
    KLOG_ERROR << "Could not get local interface addresses";
    return addresses;
  }
  for (struct ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    // An interface may have no address, and on Linux the list also holds link-layer entries, which
    // the family check below skips.
    if (entry->ifa_addr == nullptr) continue;
    int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char host[NI_MAXHOST] = {};
    // NI_NUMERICHOST prevents a reverse lookup. A link-local IPv6 text may carry a scope suffix
    // such as %eth0.
    if (getnameinfo(entry->ifa_addr, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) !=
        0) {
      KLOG_ERROR << "getnameinfo failed for " << entry->ifa_name;
      // One failing entry is left out; the others are still returned.
      continue;
    }
    addresses.insert(host);
  }
  freeifaddrs(interfaces);
  return addresses;
}

}  // namespace kelvane
