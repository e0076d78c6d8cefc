#include "util/open_file_info.h"

#include <utility>

#include "time/clock.h"

namespace kelvane {

void OpenFileInfo::SetOpenState(int64_t capability_expiry_ms, int32_t access_mode,
                                const pbrpc::FileLayout& layout,
                                const std::string& external_location,
                                int64_t external_location_expiry_ms) {
  // The table's page shows the layout; segment keys must never reach it.
  pbrpc::FileLayout shown = layout;
  for (pbrpc::Segment& segment : *shown.mutable_segment()) segment.clear_encryption_key();
  const int64_t now_ms = Clock::Get()->GetSteadyCoarseMillis();
  MutexLock lock(&mutex_);
  last_update_ms_ = now_ms;
  access_ = access_mode == pbrpc::FileAccessCapability::READ_ONLY ? "R/O" : "R/W";
  capability_expiry_ms_ = capability_expiry_ms;
  layout_ = std::move(shown);
  last_update_error_.clear();
  external_location_ = external_location;
  external_location_expiry_ms_ = external_location_expiry_ms;
}

void OpenFileInfo::StartOperation(int64_t bytes) {
  operations_.fetch_add(1, std::memory_order_relaxed);
  operation_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  last_access_ms_.store(Clock::Get()->GetSteadyCoarseMillis(), std::memory_order_relaxed);
  const int32_t in_flight = operations_in_flight_.fetch_add(1) + 1;
  int32_t max = max_operations_in_flight_.load();
  while (in_flight > max && !max_operations_in_flight_.compare_exchange_weak(max, in_flight)) {
  }
}

void OpenFileInfo::FinishOperation() { operations_in_flight_.fetch_sub(1); }

void OpenFileInfo::SetLocks(const std::vector<osd::Lock>& locks, int64_t lock_timeout_ms) {
  MutexLock lock(&mutex_);
  locks_ = locks;
  if (lock_timeout_ms > 0) lock_timeout_ms_ = lock_timeout_ms;
}

void OpenFileInfo::SetLockTimeout(int64_t lock_timeout_ms) {
  if (lock_timeout_ms <= 0) return;
  MutexLock lock(&mutex_);
  lock_timeout_ms_ = lock_timeout_ms;
}

void OpenFileInfo::SetAccessPattern(int32_t index, int32_t pattern, int32_t prefetch_horizon) {
  if (index < 0) return;
  MutexLock lock(&mutex_);
  const size_t slot = static_cast<size_t>(index);
  if (slot >= access_patterns_.size()) {
    access_patterns_.resize(slot + 1, 0);
    prefetch_horizons_.resize(slot + 1, 0);
  }
  if (access_patterns_[slot] != pattern) {
    access_patterns_[slot] = pattern;
    access_pattern_changes_.fetch_add(1);
  }
  prefetch_horizons_[slot] = prefetch_horizon;
}

void OpenFileInfo::SetLastUpdateError(const std::string& error) {
  MutexLock lock(&mutex_);
  last_update_error_ = error;
}

void OpenFileInfo::SetEncryptionContext(const pbrpc::FileEncryptionContext& context) {
  MutexLock lock(&mutex_);
  encryption_context_ = context;
}

int64_t OpenFileInfo::last_update_ms() const {
  MutexLock lock(&mutex_);
  return last_update_ms_;
}

std::string OpenFileInfo::access() const {
  MutexLock lock(&mutex_);
  return access_;
}

int64_t OpenFileInfo::capability_expiry_ms() const {
  MutexLock lock(&mutex_);
  return capability_expiry_ms_;
}

pbrpc::FileLayout OpenFileInfo::layout() const {
  MutexLock lock(&mutex_);
  return layout_;
}

std::string OpenFileInfo::external_location() const {
  MutexLock lock(&mutex_);
  return external_location_;
}

int64_t OpenFileInfo::external_location_expiry_ms() const {
  MutexLock lock(&mutex_);
  return external_location_expiry_ms_;
}

std::string OpenFileInfo::last_update_error() const {
  MutexLock lock(&mutex_);
  return last_update_error_;
}

pbrpc::FileEncryptionContext OpenFileInfo::encryption_context() const {
  MutexLock lock(&mutex_);
  return encryption_context_;
}

std::vector<osd::Lock> OpenFileInfo::locks() const {
  MutexLock lock(&mutex_);
  return locks_;
}

int64_t OpenFileInfo::lock_timeout_ms() const {
  MutexLock lock(&mutex_);
  return lock_timeout_ms_;
}

std::vector<int32_t> OpenFileInfo::access_patterns() const {
  MutexLock lock(&mutex_);
  return access_patterns_;
}

std::vector<int32_t> OpenFileInfo::prefetch_horizons() const {
  MutexLock lock(&mutex_);
  return prefetch_horizons_;
}

void OpenFileInfo::SetEcState(int32_t segment_no, const std::string& text) {
  MutexLock lock(&mutex_);
  ec_states_[segment_no] = text;
}

void OpenFileInfo::SetEcLeaseState(int32_t segment_no, const std::string& text) {
  MutexLock lock(&mutex_);
  ec_lease_states_[segment_no] = text;
}

std::map<int32_t, std::string> OpenFileInfo::ec_states() const {
  MutexLock lock(&mutex_);
  return ec_states_;
}

std::map<int32_t, std::string> OpenFileInfo::ec_lease_states() const {
  MutexLock lock(&mutex_);
  return ec_lease_states_;
}

}  // namespace kelvane
