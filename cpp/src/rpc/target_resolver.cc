#include "rpc/target_resolver.h"

#include <utility>

#include "net/host_name.h"
#include "net/network_address.h"
#include "util/logging.h"

namespace kelvane::rpc {

void DirectOnlyTargetResolver::ResolveTarget(const std::string& target,
                                             ResolveTargetCallback callback) {
  KCHECK(callback) << "cb";
  const std::string_view text(target);
  std::string_view prefix;
  if (text.starts_with(kDirectTargetPrefix)) {
    prefix = kDirectTargetPrefix;
  } else if (text.starts_with(kRdmaTargetPrefix)) {
    prefix = kRdmaTargetPrefix;
  } else {
    KLOG_ERROR << "Can only resolve direct: and rdma: targets, but not " << target;
    callback(target, ResolveTargetResult::RESOLVED, {});
    return;
  }
  const std::string rest(text.substr(prefix.size()));
  auto host_and_port = ParseHostAndPort(rest);
  if (!host_and_port) {
    KLOG_ERROR << "Can only resolve host:port, but not " << rest << ": "
               << host_and_port.error();
    callback(target, ResolveTargetResult::RESOLVED, {});
    return;
  }
  if (host_and_port->port == 0) {
    // Port 0 parses, but no service listens there: an endpoint with it would be invalid.
    KLOG_ERROR << "Can only resolve host:port, but not " << rest << ": port 0";
    callback(target, ResolveTargetResult::RESOLVED, {});
    return;
  }
  const bool use_rdma = prefix == kRdmaTargetPrefix;
  ServiceEndpoints endpoints;
  // The set is ordered, so the endpoints come in ascending text order of the addresses.
  for (const std::string& address : ResolveHostname(host_and_port->host)) {
    endpoints.emplace_back(address, host_and_port->port, '?', use_rdma);
  }
  callback(target, ResolveTargetResult::RESOLVED, std::move(endpoints));
}

std::vector<std::string> DirectOnlyTargetResolver::GetRegistryAddresses() {
  KLOG_FATAL << "Can only resolve direct targets, but not registry:";
  return {};
}

void DirectOnlyTargetResolver::SetFailureDomain(const std::string&) {}

std::vector<std::string> DirectOnlyTargetResolver::MaybeReorderTargets(
    const std::vector<std::string>& targets) {
  return targets;
}

void DirectOnlyTargetResolver::InvalidateTarget(const std::string&) {}

void DirectOnlyTargetResolver::Start(RpcChannelFactory*) {}

void DirectOnlyTargetResolver::Shutdown() {}

}  // namespace kelvane::rpc
