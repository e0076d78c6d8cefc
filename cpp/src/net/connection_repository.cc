#include "net/connection_repository.h"

#include <algorithm>
#include <utility>

#include "base/cpu_set.h"
#include "base/time_units.h"
#include "net/target_connection_pool.h"
#include "time/clock.h"

namespace kelvane::rpc {

namespace {

constexpr uint64_t kInitialPoolTableSize = 1024;
constexpr uint64_t kMaxPoolTableStripes = 1024;

uint64_t PoolTableStripes() {
  const uint64_t cpus = static_cast<uint64_t>(std::max(1, GetNumberOfUsableCpus()));
  return std::min<uint64_t>(20 * cpus, kMaxPoolTableStripes);
}

}  // namespace

ConnectionRepository::ConnectionRepository(int linger_timeout_s,
                                           std::shared_ptr<TargetConnectionFactory> factory)
    : linger_timeout_ns_(static_cast<int64_t>(linger_timeout_s) * kNanosPerSecond),
      pools_(PoolTableStripes(), kInitialPoolTableSize),
      factory_(std::move(factory)) {}

ConnectionRepository::~ConnectionRepository() = default;

std::shared_ptr<TargetConnectionPool> ConnectionRepository::GetOrCreatePool(
    const TargetDescriptor& target) {
  std::shared_ptr<TargetConnectionPool> pool;
  if (!target.IsValid()) return pool;
  if (stopped_.load()) {
    if (pools_.Find(target, &pool)) return pool;
    pool = std::make_shared<TargetConnectionPool>(target, factory_);
    pool->Stop();
    return pool;
  }
  pools_.CreateAndOrUpdateWithShared(target, nullptr, &pool, target, factory_);
  // A Stop that ran meanwhile may have passed this pool's bucket before it was inserted.
  if (stopped_.load()) pool->Stop();
  return pool;
}

bool ConnectionRepository::MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                                              const std::string& received_on_details,
                                              const std::string& response_text) {
  // Pools are asked without a stripe lock held: a match resets a connection, and the
  // callbacks of the requests it fails may look up pools again.
  for (const std::shared_ptr<TargetConnectionPool>& pool : Pools()) {
    if (pool->MaybeCancelRequest(call_id, received_on, received_on_details, response_text)) {
      return true;
    }
  }
  return false;
}

void ConnectionRepository::RunPeriodicChecks() {
  const int64_t threshold_ns = Clock::Get()->SteadyCoarseNow() - linger_timeout_ns_;
  for (const std::shared_ptr<TargetConnectionPool>& pool : Pools()) {
    if (!pool->RunPeriodicChecks(threshold_ns)) continue;
    // Only this pool leaves: the entry may already hold a newer one.
    pools_.UpdateAndMaybeErase(pool->target(),
                               [&pool](std::shared_ptr<TargetConnectionPool>* entry) {
                                 return *entry == pool;
                               });
  }
}

std::vector<std::shared_ptr<TargetConnectionPool>> ConnectionRepository::Pools() const {
  std::vector<std::shared_ptr<TargetConnectionPool>> pools;
  pools_.Iterate([&pools](const std::shared_ptr<TargetConnectionPool>* pool,
                          const TargetDescriptor&) { pools.push_back(*pool); });
  return pools;
}

void ConnectionRepository::Stop() {
  stopped_.store(true);
  // Stopping waits for connections to close, so no stripe lock may be held meanwhile.
  for (const std::shared_ptr<TargetConnectionPool>& pool : Pools()) pool->Stop();
}

}  // namespace kelvane::rpc
