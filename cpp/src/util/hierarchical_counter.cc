#include "util/hierarchical_counter.h"

#include <utility>

#include "time/clock.h"

namespace kelvane {

HierarchicalCounter::HierarchicalCounter(Type type, std::string name, int32_t id,
                                         std::shared_ptr<HierarchicalCounter> parent,
                                         int64_t now_ms)
    : last_access_ms_(now_ms),
      created_ms_(now_ms),
      sample_time_ms_(now_ms),
      name_set_(!name.empty()),
      type_(type),
      id_(id),
      name_(std::move(name)),
      parent_(std::move(parent)) {}

HierarchicalCounter::~HierarchicalCounter() = default;

std::shared_ptr<HierarchicalCounter> HierarchicalCounter::GetParent() const {
  MutexLock lock(&parent_mutex_);
  return parent_;
}

void HierarchicalCounter::StartOperation(int64_t length) {
  const int32_t in_flight = CountOperation(length);
  // After the counts: a visit that missed them then sees the node as changed.
  StampAccess(Clock::Get()->GetSteadyCoarseMillis());
  RaiseMaxInFlight(in_flight);
}

void HierarchicalCounter::StartOperation(int64_t length, int64_t now_ms) {
  const int32_t in_flight = CountOperation(length);
  StampAccess(now_ms);
  RaiseMaxInFlight(in_flight);
}

int32_t HierarchicalCounter::CountOperation(int64_t length) {
  // One line, written back to back while this thread holds it.
  counters_[kIoOperations].fetch_add(1, std::memory_order_relaxed);
  if (length != 0) counters_[kIoBytes].fetch_add(length, std::memory_order_relaxed);
  return in_flight_.fetch_add(1, std::memory_order_relaxed) + 1;
}

void HierarchicalCounter::RaiseMaxInFlight(int32_t in_flight) {
  // A plain store could lose a higher maximum written meanwhile by another thread.
  int32_t max = max_in_flight_.load(std::memory_order_relaxed);
  while (in_flight > max &&
         !max_in_flight_.compare_exchange_weak(max, in_flight, std::memory_order_relaxed)) {
  }
}

void HierarchicalCounter::CountOne(Kind kind) {
  CountAt(kind, Clock::Get()->GetSteadyCoarseMillis());
}

void HierarchicalCounter::CountAt(Kind kind, int64_t now_ms) {
  counters_[kind].fetch_add(1, std::memory_order_relaxed);
  StampAccess(now_ms);
}

void HierarchicalCounter::StampAccess(int64_t now_ms) {
  // A stamp that went backwards could hide counts from the analysis's visits
  // (ChangedSinceVisit); most operations of a millisecond find it already stamped.
  int64_t last = last_access_ms_.load(std::memory_order_relaxed);
  while (now_ms > last &&
         !last_access_ms_.compare_exchange_weak(last, now_ms, std::memory_order_relaxed)) {
  }
}

void HierarchicalCounter::UpdateRates() {
  const int64_t window = GetLastAccessMs() - sample_time_ms_;
  if (window < 0) {
    rates_.fill(0);
  } else if (window >= 100) {
    for (int i = 0; i < kKinds; ++i) {
      const int64_t delta = counters_[i].load(std::memory_order_relaxed) - sampled_counters_[i];
      // Most kinds of most nodes did nothing: spare them the division.
      const int64_t rate = delta == 0 ? 0 : delta * 1000 / window;
      if (rate >= 0) rates_[i] = rate;
    }
  }
  busy_ = false;
  for (int i = 0; i < kKinds; ++i) busy_ = busy_ || rates_[i] > kBusyThresholds[i];
}

int64_t HierarchicalCounter::ComputeRate(Kind kind) const {
  const int64_t window = GetLastAccessMs() - sample_time_ms_;
  if (window < 0) return 0;
  if (window < 100) return -1;
  return (GetCount(kind) - sampled_counters_[kind]) * 1000 / window;
}

void HierarchicalCounter::TakeSample(int64_t now_ms) {
  for (int i = 0; i < kKinds; ++i) {
    sampled_counters_[i] = counters_[i].load(std::memory_order_relaxed);
  }
  sample_time_ms_ = now_ms;
}

void HierarchicalCounter::PropagateToParents(int64_t now_ms, Kind first) {
  std::array<int64_t, kKinds> delta{};
  bool any = false;
  for (int i = first; i < kKinds; ++i) {
    delta[i] = counters_[i].load(std::memory_order_relaxed) - propagated_counters_[i];
    any = any || delta[i] != 0;
  }
  // Most records of a run did nothing since the last one: spare them the parent's lock.
  if (!any) return;
  std::shared_ptr<HierarchicalCounter> parent = GetParent();
  if (parent == nullptr) return;
  for (int i = 0; i < kKinds; ++i) propagated_counters_[i] += delta[i];
  parent->AddAndPropagate(delta, now_ms);
}

void HierarchicalCounter::AddAndPropagate(const std::array<int64_t, kKinds>& values,
                                          int64_t now_ms) {
  bool any = false;
  for (int64_t value : values) any = any || value != 0;
  if (!any) return;
  auto add = [&values, now_ms](HierarchicalCounter* node) {
    for (int i = 0; i < kKinds; ++i) {
      node->counters_[i].fetch_add(values[i], std::memory_order_relaxed);
    }
    node->StampAccess(now_ms);
  };
  add(this);
  for (std::shared_ptr<HierarchicalCounter> node = GetParent(); node != nullptr;
       node = node->GetParent()) {
    add(node.get());
  }
}

void HierarchicalCounter::AddAndPropagateOne(int64_t value, int64_t now_ms, Kind kind) {
  if (value == 0) return;
  auto add = [value, now_ms, kind](HierarchicalCounter* node) {
    node->counters_[kind].fetch_add(value, std::memory_order_relaxed);
    node->StampAccess(now_ms);
  };
  add(this);
  for (std::shared_ptr<HierarchicalCounter> node = GetParent(); node != nullptr;
       node = node->GetParent()) {
    add(node.get());
  }
}

void HierarchicalCounter::SetName(std::string name) {
  name_ = std::move(name);
  name_set_ = true;
}

void HierarchicalCounter::IncrementOpenFiles() {
  open_files_.fetch_add(1, std::memory_order_acq_rel);
  for (std::shared_ptr<HierarchicalCounter> node = GetParent(); node != nullptr;
       node = node->GetParent()) {
    node->open_files_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void HierarchicalCounter::DecrementOpenFiles() {
  open_files_.fetch_sub(1, std::memory_order_acq_rel);
  for (std::shared_ptr<HierarchicalCounter> node = GetParent(); node != nullptr;
       node = node->GetParent()) {
    node->open_files_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void HierarchicalCounter::SetParent(std::shared_ptr<HierarchicalCounter> parent) {
  {
    MutexLock lock(&parent_mutex_);
    parent_.swap(parent);
  }
  // The old parent, possibly the last reference to it, goes without the lock.
}

void HierarchicalCounter::SetParentIfNoOpenFiles(
    const std::shared_ptr<HierarchicalCounter>& parent) {
  if (GetOpenFiles() != 0) return;
  // Storing the same parent again would only make the walks wait for the lock.
  if (GetParent() == parent) return;
  SetParent(parent);
}

}  // namespace kelvane
