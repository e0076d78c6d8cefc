// `rpc::ConnectionRepository`: the multi-core client's table of per-target connection pools,
// striped so that unrelated targets do not contend. Pools are created on first use, dropped
// by the periodic check once they have no connection left, and stopped (but kept) by Stop.
// All methods are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/target_descriptor.h"
#include "threads/concurrent_hashmap.h"

namespace kelvane::rpc {

class TargetConnectionFactory;
class TargetConnectionPool;

class ConnectionRepository {
 public:
  // `linger_timeout_s`: a connection idle for longer is closed by the periodic check.
  ConnectionRepository(int linger_timeout_s, std::shared_ptr<TargetConnectionFactory> factory);
  ~ConnectionRepository();

  ConnectionRepository(const ConnectionRepository&) = delete;
  ConnectionRepository& operator=(const ConnectionRepository&) = delete;

  // The pool of `target`, created when missing; empty for a descriptor without target name,
  // address or port. After Stop a missing pool is made already
  // stopped and not kept, so that its requests fail rather than open connections.
  std::shared_ptr<TargetConnectionPool> GetOrCreatePool(const TargetDescriptor& target);
  // Asks every pool until one has a connection with `call_id` in flight.
  bool MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                          const std::string& received_on_details,
                          const std::string& response_text);
  // Closes idle connections and drops closed connections and empty pools.
  void RunPeriodicChecks();
  // Stops every pool; the pools stay in the table.
  void Stop();

  int64_t pool_count() const { return pools_.size(); }
  // The pools in the table now.
  std::vector<std::shared_ptr<TargetConnectionPool>> Pools() const;

 private:
  const int64_t linger_timeout_ns_;
  ConcurrentHashmap<TargetDescriptor, std::shared_ptr<TargetConnectionPool>> pools_;
  const std::shared_ptr<TargetConnectionFactory> factory_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kelvane::rpc
