// Snapshot bookkeeping, deletion of file data, and the background pre-open of the files that
// the file-name prefetch engine expects to be opened next.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "file/file_handle.h"
#include "options/options.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/thread_pool_executor.h"
#include "util/logging.h"
#include "volume/inode_operations.h"

namespace kelvane {

// What an open hands to its pre-opens: its own arguments and the opener's identity.
struct InodeOperations::PreOpenRequest {
  int64_t snapshot_version = 0;
  uint32_t flags = 0;
  bool direct_io_requested = false;
  uint32_t mode = 0;
  uint32_t attributes = 0;
  int64_t mount_time_ms = 0;
  // A copy of the opener's context, so that pre-opens may run after the open returned.
  std::shared_ptr<OperationContext> context;
};

namespace {

// Makes `context` the thread's operation context for the scope and puts back whatever the
// thread had before: a pool thread has none, but a task run inline runs on the opener's
// thread, whose context must survive.
class ScopedOperationContextSwap {
 public:
  explicit ScopedOperationContextSwap(OperationContext* context)
      : saved_(GetCurrentOperationContext()) {
    if (saved_ != nullptr) ClearCurrentOperationContext();
    SetCurrentOperationContext(context);
  }
  ~ScopedOperationContextSwap() {
    ClearCurrentOperationContext();
    if (saved_ != nullptr) SetCurrentOperationContext(saved_);
  }
  ScopedOperationContextSwap(const ScopedOperationContextSwap&) = delete;
  ScopedOperationContextSwap& operator=(const ScopedOperationContextSwap&) = delete;

 private:
  OperationContext* const saved_;
};

}  // namespace

void InodeOperations::SetSnapshotDirectoryId(file_id_t id) {
  const file_id_t old_id = snapshot_directory_id_.exchange(id);
  if (old_id != file_id_t(0) && old_id != id) {
    KLOG_WARNING << "Snapshot directory ID has changed in volume " << volume_uuid_
                 << " from file_id_t{" << old_id.get() << "} to " << id.get() << ". That is odd.";
  }
}

void InodeOperations::AbsorbNewSnapshot(file_id_t old_file_id, const pbrpc::Stat& stat) {
  // The stat comes from a service answer; one that names the old id is faulty, not fatal.
  if (file_id_t(stat.file_id()) == old_file_id) {
    KLOG_ERROR << "Ignoring a new snapshot of file " << old_file_id.get() << " of volume "
               << volume_uuid_ << " that names the old file id";
    return;
  }
  metadata_cache_->AbsorbNewSnapshot(0, old_file_id, stat);
}

void InodeOperations::DeleteFileData(const pbrpc::FileStorageDescriptor& descriptor) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  open_volume_->DeleteFileDataOnStorage(descriptor);
}

VolumeInterface::PrefetchCallback InodeOperations::MakePreOpenCallback(
    const OpenFileParameters& parameters) {
  OperationContext* context = GetCurrentOperationContext();
  if (context == nullptr) return nullptr;
  auto captured = std::make_shared<PreOpenRequest>();
  captured->snapshot_version = parameters.snapshot_version;
  captured->flags = parameters.flags;
  captured->direct_io_requested = parameters.direct_io_requested;
  captured->mode = parameters.mode;
  captured->attributes = parameters.attributes;
  captured->mount_time_ms = parameters.mount_time_ms;
  captured->context.reset(context->Clone());
  return [this, captured](const std::vector<std::pair<int64_t, std::string>>& candidates,
                          file_id_t directory_id) {
    auto request = std::make_shared<PreOpenRequest>(*captured);
    request->context.reset(captured->context->Clone());
    references_.Increase();
    try {
      GetDefaultExecutor()->Add("InodeOperations::PreOpenFileName",
                                [this, request, directory_id, candidates] {
                                  PreOpenFileName(*request, directory_id, candidates);
                                });
    } catch (...) {
      references_.Decrease();
      throw;
    }
  };
}

void InodeOperations::PreOpenFileName(const PreOpenRequest& request, file_id_t directory_id,
                                      const std::vector<std::pair<int64_t, std::string>>& candidates) {
  // Declared first so that the reference goes last, after everything else of the task.
  ScopedCleanup release_reference([this] { references_.Decrease(); });
  try {
    AssertOpenVolume(__FILE__, __func__, __LINE__);
    ScopedOperationContextSwap context_swap(request.context.get());
    ScopedRpcRetryMode retry_mode(VolumeRetryMode());
    const std::string username = request.context->GetUsername(user_mapping_.get());
    const std::string ip_address = request.context->GetClientAddress();
    for (const auto& candidate : candidates) {
      const std::string& name = candidate.second;
      try {
        pbrpc::Stat stat;
        int32_t remaining_s = 0;
        OpenFileParameters parameters;
        if (metadata_cache_->Lookup(username, ip_address, request.snapshot_version, directory_id,
                                    name, &stat, /*exclude_posix_attrs=*/false,
                                    /*exclude_xattrs=*/true,
                                    /*exclude_acl=*/!options_->WantsAcls(), &remaining_s)) {
          parameters.file_id = file_id_t(stat.file_id());
        } else {
          parameters.parent_id = directory_id;
          parameters.name = name;
        }
        parameters.snapshot_version = request.snapshot_version;
        // A pre-open never creates or truncates.
        parameters.flags =
            request.flags & ~(pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC);
        parameters.direct_io_requested = request.direct_io_requested;
        parameters.mode = request.mode;
        parameters.attributes = request.attributes;
        parameters.umask = 0;
        parameters.mount_time_ms = request.mount_time_ms;
        pbrpc::Stat scratch;
        parameters.stat = &scratch;
        parameters.no_request_if_open = true;
        parameters.preopen = true;
        std::unique_ptr<FileHandle> handle = OpenFileWithTruncateSize(parameters);
        // The pre-open prepares the open state only; a handle would hold the file open.
        if (handle != nullptr) handle->Close();
        // Opened by name: the answer is also the lookup the application's open will need.
        if (parameters.parent_id.get() >= 1 && scratch.file_id() > 0) {
          metadata_cache_->AddLookupResult(
              username, ip_address, request.snapshot_version, file_id_t(scratch.file_id()),
              directory_id, name, scratch, /*reset_other_users=*/false,
              /*changed_attributes=*/0, /*exclude_posix_attrs=*/false, /*exclude_xattrs=*/true,
              /*exclude_acl=*/!scratch.has_acl(), /*prefetch_time_ns=*/0);
        }
      } catch (const PosixErrorException&) {
        // The name is gone or not accessible: nothing to prepare.
      } catch (const KelvaneException& e) {
        KLOG_INFO << "Prefetch failed for file " << name << ": " << e.what();
      }
    }
  } catch (const std::exception& e) {
    KLOG_INFO << "Prefetch failed in directory " << directory_id.get() << " of volume "
              << volume_uuid_ << ": " << e.what();
  } catch (...) {
    KLOG_INFO << "Prefetch failed in directory " << directory_id.get() << " of volume "
              << volume_uuid_;
  }
}

}  // namespace kelvane
