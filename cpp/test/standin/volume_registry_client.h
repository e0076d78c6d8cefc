// `standin::VolumeRegistryClient`: the generated volume registry client over the real RPC
// stack, for tests and benchmarks: a standalone channel factory and a channel to
// "direct:127.0.0.1:<port>". The client's calls take the caller's RpcControl settings.
//
// Needs the process's ScopedGlobalBufferPool for its whole life. Calls may come from any
// number of threads at once; construction and destruction (which stops the factory) from one.
#pragma once

#include <cstdint>
#include <memory>

#include "registry/DIRVOLUMES.rpc.h"

namespace kelvane {
class RpcChannelFactory;
}  // namespace kelvane

namespace kelvane::standin {

class VolumeRegistryClient {
 public:
  explicit VolumeRegistryClient(uint16_t port);
  ~VolumeRegistryClient();
  VolumeRegistryClient(const VolumeRegistryClient&) = delete;
  VolumeRegistryClient& operator=(const VolumeRegistryClient&) = delete;

  dir::VolumeRegistry* service() { return service_.get(); }

 private:
  std::unique_ptr<RpcChannelFactory> factory_;
  std::unique_ptr<dir::VolumeRegistry> service_;
};

}  // namespace kelvane::standin
