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

void OpenFileInfo::SetLastUpdateError(const std::string& error) {
  MutexLock lock(&mutex_);
  last_update_error_ = error;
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

}  // namespace kelvane
