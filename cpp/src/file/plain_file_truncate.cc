// Truncation on storage and the authoritative size from the metadata service.
#include <cerrno>
#include <memory>
#include <string>

#include "base/kelvane_exception.h"
#include "file/advisory_lock_manager.h"
#include "file/file_size_updater.h"
#include "file/plain_file.h"
#include "io/credentials_holder.h"
#include "io/file_segment.h"
#include "metadata/MRCHIGHLEVEL.rpc.h"
#include "rpc/rpc_control.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// Holds the implicit whole-file lock of a truncate and gives it back on every path.
class ImplicitTruncateLock {
 public:
  ImplicitTruncateLock(AdvisoryLockManager* lock_manager, int32_t mode, const std::string& file_id)
      : lock_manager_(lock_manager), file_id_(file_id) {
    if (lock_manager_ == nullptr || (mode != 4 && mode != 5)) return;
    lock_ = lock_manager_->SetImplicitLock(0, -1, /*exclusive=*/true, /*wait=*/mode == 5);
  }
  ~ImplicitTruncateLock() {
    if (lock_ == nullptr) return;
    try {
      lock_manager_->Unlock(*lock_);
    } catch (const KelvaneException& e) {
      KLOG_WARNING << "Releasing the implicit lock of the truncate of " << file_id_
                   << " failed: " << e.what();
    }
  }
  ImplicitTruncateLock(const ImplicitTruncateLock&) = delete;
  ImplicitTruncateLock& operator=(const ImplicitTruncateLock&) = delete;

 private:
  AdvisoryLockManager* const lock_manager_;
  const std::string& file_id_;
  std::unique_ptr<osd::Lock> lock_;
};

}  // namespace

void PlainFile::Truncate(int64_t new_file_size, int64_t truncate_epoch) {
  KCHECK(new_file_size >= 0) << global_file_id_;
  KCHECK(!no_data_access_) << global_file_id_;
  WriterLock io_lock(&io_lock_);
  EnforceLostLockPolicy();
  modification_time_ns_.store(Clock::Get()->GetRealtimeNanos());
  needs_flush_.store(true);
  ImplicitTruncateLock implicit_lock(lock_manager_, implicit_locking_mode_.load(), global_file_id_);

  // The segment of the new end goes first: until it is cut, no other segment's size can be
  // taken for the file's end.
  const int64_t eof_offset = new_file_size == 0 ? 0 : new_file_size - 1;
  FileSegment* new_eof_segment =
      GetAndFetchSegment(eof_offset, /*allocate_segment=*/true, /*adopt_truncate_epoch=*/false,
                         /*cache_absent_segments=*/false)
          .second;
  if (new_eof_segment == nullptr) {
    // The metadata service allocated no segment for the offset: its answer is at fault.
    KLOG_ERROR << "No segment holds offset " << eof_offset << " of " << global_file_id_
               << " after allocating it";
    throw PosixErrorException(
        EIO, "No segment for offset " + std::to_string(eof_offset) + " of " + global_file_id_);
  }
  new_eof_segment->Truncate(new_file_size, truncate_epoch);
  {
    ReaderLock layout_lock(&layout_lock_);
    TaskGroupWithException tasks(GetSegmentsExecutor(), GetCurrentOperationContext());
    for (const std::unique_ptr<FileSegment>& segment : segments_) {
      FileSegment* target = segment.get();
      if (target == new_eof_segment) continue;
      tasks.Add("FileSegment::Truncate", [target, new_file_size, truncate_epoch] {
        target->Truncate(new_file_size, truncate_epoch);
      });
    }
    tasks.Join();
  }
  if (file_size_updater_ != nullptr) file_size_updater_->Flush(true);
}

void PlainFile::GetFileSizeAndTruncateEpoch(pbrpc::OSDWriteResponse* file_size) {
  KCHECK_AS(file_size != nullptr, "file_size != nullptr");
  pbrpc::GetFileSizeAndTruncateEpochRequest request;
  credentials_holder_->GetFileAccessCapability(request.mutable_access_capability());
  pbrpc::GetFileSizeAndTruncateEpochResponse response;
  RpcControl control;
  mrc_service_client_->getFileSizeAndTruncateEpoch(&control, &request, &response);
  control.Wait();
  file_size->set_size_in_bytes(response.file_size());
  file_size->set_truncate_epoch(response.truncate_epoch());
}

}  // namespace kelvane
