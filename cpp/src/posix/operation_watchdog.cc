#include "posix/operation_watchdog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

#include "threads/operation_context.h"
#include "threads/registered_timer.h"

namespace kelvane {

// Placeholder: counts nothing and reports nothing yet.

const std::array<const char*, kNumOperationKinds> kOperationNames = {
    "start", "stop", "statvfs", "getattr", "getxattr", "opendir", "readdir", "releasedir",
    "access", "create", "mkdir", "open", "truncate", "ftruncate", "write", "flush", "fsync",
    "fdatasync", "read", "unlink", "release", "readlink", "rmdir", "symlink", "rename", "link",
    "setxattr", "listxattr", "removexattr", "lock", "lookup", "setattr", "mknod", "catchup",
    "get_rebuild_state", "rebuild_object", "rebuild_stripes", "check_segment_consistency",
    "getacl", "setacl", "fallocate", "delete_file_data", "ioctl", "get_changed_objects",
    "get_object_size", "get_number_of_storage_files", "get_number_of_allocated_bytes",
    "convert_ec_encryption"};

WatchedOperation::WatchedOperation() : thread_id_(static_cast<int>(syscall(SYS_gettid))) {}

void WatchedOperation::Start(OperationWatchdogInterface* watchdog, int kind, int64_t start_ms,
                             OperationContext* context) {
  MutexLock lock(&mutex_);
  if (operation_key_ != NO_OPERATION) {
    nested_kinds_.push_back(kind);
    return;
  }
  watchdog_ = watchdog;
  operation_key_ = kind;
  start_time_ms_ = start_ms;
  context_ = context;
  hanging_ = false;
}

void WatchedOperation::Stop() {
  MutexLock lock(&mutex_);
  if (!nested_kinds_.empty()) {
    nested_kinds_.pop_back();
    return;
  }
  Reset();
}

void WatchedOperation::CheckForHanging() {}

std::string WatchedOperation::GetDescription() { return ""; }

void WatchedOperation::Reset() {
  watchdog_ = nullptr;
  operation_key_ = NO_OPERATION;
  start_time_ms_ = 0;
  context_ = nullptr;
  hanging_ = false;
  nested_kinds_.clear();
}

template <size_t N>
OperationWatchdog<N>::OperationWatchdog(int /*service_type*/)
    : long_running_threshold_ms_(60000), hanging_threshold_s_(120) {
  for (size_t i = 0; i < N; ++i) operation_names_[i] = kOperationNames[i];
}

template <size_t N>
OperationWatchdog<N>::~OperationWatchdog() = default;

template <size_t N>
WatchedOperation* OperationWatchdog<N>::StartOperation(int kind) {
  thread_local std::shared_ptr<WatchedOperation> record;
  if (!record) {
    record = std::make_shared<WatchedOperation>();
    MutexLock lock(&mutex_);
    watched_.push_back(record);
  }
  record->Start(this, kind, 0, GetCurrentOperationContext());
  return record.get();
}

template <size_t N>
void OperationWatchdog<N>::FinishOperation(int /*kind*/) {}

template <size_t N>
const char* OperationWatchdog<N>::GetOperationName(int kind) {
  return operation_names_.at(static_cast<size_t>(kind));
}

template <size_t N>
void OperationWatchdog<N>::CheckForHangingOperations() {}

template class OperationWatchdog<kNumOperationKinds>;

}  // namespace kelvane
