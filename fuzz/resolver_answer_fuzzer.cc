// Answers of the registry's resolver service: the bytes of a ResolveTargetResponse and of a
// ResolveTargetBatchResponse become endpoint lists. An answer never ends the process, and an
// endpoint either names a usable address and port or is invalid.
#include <string>

#include "foundation/RESOLVER.pb.h"
#include "fuzz_support.h"
#include "rpc/service_endpoint.h"

namespace {

void CheckEndpoint(const kelvane::resolver::NetworkEndpoint& message) {
  const kelvane::rpc::ServiceEndpoint endpoint =
      kelvane::rpc::ServiceEndpoint::FromNetworkEndpoint(message);
  if (!endpoint.IsValid()) return;
  kelvane::fuzz::Require(message.port() > 0 && message.port() <= 65535, "port in range");
  kelvane::fuzz::Require(endpoint.port() == message.port(), "port kept");
  kelvane::fuzz::Require(endpoint.address() == message.ip(), "address kept");
  const char encryption = endpoint.traffic_encryption();
  kelvane::fuzz::Require(encryption == 'E' || encryption == 'P', "stated encryption");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  kelvane::resolver::ResolveTargetResponse single;
  if (single.ParseFromString(bytes)) {
    for (const auto& address : single.address()) CheckEndpoint(address);
  }
  kelvane::resolver::ResolveTargetBatchResponse batch;
  if (batch.ParseFromString(bytes)) {
    for (const auto& target : batch.resolved_target()) {
      for (const auto& endpoint : target.endpoints()) CheckEndpoint(endpoint);
    }
  }
  return 0;
}
