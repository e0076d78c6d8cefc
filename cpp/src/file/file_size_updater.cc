#include "file/file_size_updater.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include <google/protobuf/arena.h>

#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "base/string_util.h"
#include "base/time_units.h"
#include "cache/file_size_holder.h"
#include "cache/storage_io.h"
#include "file/helper.h"
#include "io/credentials_holder.h"
#include "metadata/MRCHIGHLEVEL.rpc.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_retry_mode.h"
#include "time/time_sync.h"
#include "util/logging.h"

namespace kelvane {
namespace {

constexpr int32_t kNoError = pbrpc::POSIX_ERROR_NONE;

// Whether `record` carries allocated sizes other than `current`'s.
bool AllocatedSizesDiffer(const FileSizeRecord& record, const FileSizeRecord& current) {
  if (record.allocated_size_record_size() == 0) return false;
  if (record.allocated_size_record_size() != current.allocated_size_record_size()) return true;
  for (int i = 0; i < record.allocated_size_record_size(); ++i) {
    const auto& a = record.allocated_size_record(i);
    const auto& b = current.allocated_size_record(i);
    if (a.device_class() != b.device_class() ||
        a.allocated_size_in_bytes() != b.allocated_size_in_bytes() ||
        a.physical_size_in_bytes() != b.physical_size_in_bytes()) {
      return true;
    }
  }
  return false;
}

// The record in the form the file layer's size cache takes.
pbrpc::OSDWriteResponse ToWriteResponse(const FileSizeRecord& record) {
  pbrpc::OSDWriteResponse response;
  if (record.has_logical_size_in_bytes()) {
    response.set_size_in_bytes(record.logical_size_in_bytes());
  }
  if (record.has_truncate_epoch()) response.set_truncate_epoch(record.truncate_epoch());
  int64_t allocated = 0;
  for (const auto& entry : record.allocated_size_record()) {
    allocated += entry.allocated_size_in_bytes();
  }
  if (allocated > 0) response.set_allocated_size_in_bytes(allocated);
  return response;
}

// The first block of an update's arena, sized so that the whole call stays below the size
// from which the C library's malloc sweeps its fast bins on every request (about 1 KiB); the
// rest of the request (record and capability) and the answer go into one more block.
constexpr size_t kCallArenaFirstBlockBytes = 384;
constexpr size_t kCallArenaMaxBlockBytes = 768;

}  // namespace

// The request, the answer and the reported record live on an arena that starts in the call's
// own block: building and parsing them costs the call's one allocation instead of one per
// part. The control goes first, the arena last.
struct FileSizeUpdater::Call {
  explicit Call(std::shared_ptr<FileSizeUpdater> owner) : self(std::move(owner)) {}

  alignas(16) char first_block[kCallArenaFirstBlockBytes];
  google::protobuf::Arena arena{StorageMessageArenaOptions(
      first_block, kCallArenaFirstBlockBytes, kCallArenaMaxBlockBytes)};
  pbrpc::UpdateFileSizeRequest* const request =
      google::protobuf::Arena::CreateMessage<pbrpc::UpdateFileSizeRequest>(&arena);
  pbrpc::UpdateFileSizeResponse* const response =
      google::protobuf::Arena::CreateMessage<pbrpc::UpdateFileSizeResponse>(&arena);
  // The record in the form the file layer's size cache takes.
  pbrpc::OSDWriteResponse* const write_response =
      google::protobuf::Arena::CreateMessage<pbrpc::OSDWriteResponse>(&arena);
  // A call in flight holds its updater.
  std::shared_ptr<FileSizeUpdater> self;
  RpcControl control;
};

FileSizeRecord MakeFileSizeRecordFromOpenResponse(const pbrpc::openResponse& open_response) {
  FileSizeRecord record;
  const pbrpc::Stat& stat = open_response.stat();
  record.set_logical_size_in_bytes(stat.posix_attrs().size());
  record.set_truncate_epoch(stat.system_attrs().truncate_epoch());
  for (const auto& entry : open_response.allocated_size_record()) {
    *record.add_allocated_size_record() = entry;
  }
  return record;
}

FileSizeUpdater::FileSizeUpdater(pbrpc::MRCService* mrc_service,
                                 UpdateCachedFileSizeCallback update_cached_filesize_cb)
    : mrc_service_(mrc_service), update_cached_filesize_cb_(std::move(update_cached_filesize_cb)) {
  KCHECK(update_cached_filesize_cb_);
}

FileSizeUpdater::~FileSizeUpdater() {
  MutexLock lock(&mutex_);
  WaitWhileInProgressUnmutexed(&lock);
}

void FileSizeUpdater::SetCredentialsUpdater(CredentialsHolder* credentials) {
  MutexLock lock(&mutex_);
  credentials_updater_ = credentials;
}

void FileSizeUpdater::SetFileSizeRecord(const FileSizeRecord& record, int64_t mtime_ns) {
  if (!record.has_logical_size_in_bytes() || !record.has_truncate_epoch()) return;
  MutexLock lock(&mutex_);
  if (!current_record_.has_logical_size_in_bytes() || !current_record_.has_truncate_epoch()) {
    // The size the file had when opened: known to the service already, so not dirty.
    current_record_ = record;
    reported_record_ = record;
    new_mtime_ns_.store(mtime_ns);
    return;
  }
  if (CompareFileSizeRecords(&record, &current_record_) > 0) {
    if (record.logical_size_in_bytes() != current_record_.logical_size_in_bytes()) {
      new_mtime_ns_.store(mtime_ns);
    }
    current_record_.set_logical_size_in_bytes(record.logical_size_in_bytes());
    current_record_.set_truncate_epoch(record.truncate_epoch());
    if (record.allocated_size_record_size() > 0) {
      *current_record_.mutable_allocated_size_record() = record.allocated_size_record();
    }
    dirty_.store(true);
  } else if (AllocatedSizesDiffer(record, current_record_)) {
    // An older or smaller record still brings the latest space accounting.
    *current_record_.mutable_allocated_size_record() = record.allocated_size_record();
    dirty_.store(true);
  }
}

void FileSizeUpdater::Touch() {
  // Every write completion calls this: plain loads keep the shared lines unwritten while
  // nothing changes (the time moves once a millisecond). The mtime is in place before dirty
  // is read, and SendUpdate clears dirty before it reads the mtime, so none is lost.
  const int64_t now_ns = TimeSync::GetInstance()->GetGlobalTimeMs() * kNanosPerMilli;
  if (new_mtime_ns_.load() != now_ns) new_mtime_ns_.store(now_ns);
  if (!dirty_.load()) dirty_.store(true);
}

void FileSizeUpdater::Flush(bool wait) {
  SendUpdateInternal(wait, /*confirm_freeze=*/false, /*waited=*/true);
  WaitForUpdateAndCheckError();
}

void FileSizeUpdater::ConfirmFreeze() {
  SendUpdateInternal(/*wait=*/true, /*confirm_freeze=*/true, /*waited=*/true);
  WaitForUpdateAndCheckError();
}

void FileSizeUpdater::SendUpdate(bool wait, bool confirm_freeze) {
  SendUpdateInternal(wait, confirm_freeze, /*waited=*/false);
}

void FileSizeUpdater::WaiterExecutor::Add(const char* /*name*/, std::function<void()> task) {
  FileSizeUpdater* const updater = updater_;
  if (updater->sending_thread_.load() == std::this_thread::get_id()) {
    // Completed inside the send, on the sending thread, which holds mutex_.
    updater->handed_completion_ = std::move(task);
    return;
  }
  // Notified under the lock: once it is free, a waiter may run the completion and the
  // updater may be gone.
  MutexLock lock(&updater->mutex_);
  updater->handed_completion_ = std::move(task);
  updater->update_done_.NotifyAll();
}

void FileSizeUpdater::SendUpdateInternal(bool wait, bool confirm_freeze, bool waited) {
  MutexLock lock(&mutex_);
  // Checked again after each wait: another waiter may have sent the state meanwhile, and
  // only one update may be in flight.
  for (;;) {
    if (!dirty_.load() || closing_) return;
    KCHECK(credentials_updater_ != nullptr);
    const pbrpc::FileAccessCapability::Mode mode = credentials_updater_->GetAccessMode();
    if (mode != pbrpc::FileAccessCapability::READ_WRITE &&
        mode != pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND && !confirm_freeze) {
      return;
    }
    if (!update_in_progress_) break;
    // Without wait the state stays dirty, and a later call sends it.
    if (!wait) return;
    WaitForUpdateDoneUnmutexed(&lock);
  }
  KCHECK(mrc_service_ != nullptr);
  std::shared_ptr<FileSizeUpdater> self = shared_from_this();
  // Cleared before the state is read: a Touch from here on marks it dirty again.
  dirty_.store(false);

  // One small allocation (see the block sizes above).
  static_assert(sizeof(Call) <= 1000);
  auto call = std::make_unique<Call>(std::move(self));
  pbrpc::UpdateFileSizeRequest* const request = call->request;
  *request->mutable_file_size_record() = current_record_;
  if (restored_ec_file_) request->set_restored_ec_file(true);
  if (!segments_to_catch_up_.empty()) {
    auto* offsets = request->mutable_ec_catchup_record()->mutable_segment_offsets_to_catchup();
    offsets->Reserve(static_cast<int>(segments_to_catch_up_.size()));
    for (int64_t offset : segments_to_catch_up_) offsets->Add(offset);
  }
  if (!caught_up_segments_.empty()) {
    auto* catch_up = request->mutable_ec_catchup_record();
    catch_up->mutable_catched_up_segment_offsets()->Reserve(
        static_cast<int>(caught_up_segments_.size()));
    for (int64_t offset : caught_up_segments_) catch_up->add_catched_up_segment_offsets(offset);
    catch_up->set_file_layout_version(caught_up_layout_version_);
  }
  if (ec_version_set_) request->set_ec_version(ec_version_);
  const int64_t new_mtime_ns = new_mtime_ns_.load();
  if (new_mtime_ns > 0) request->set_new_mtime_s(new_mtime_ns / kNanosPerSecond);
  request->set_close_file(false);
  if (confirm_freeze) request->set_confirm_freeze(true);
  *call->write_response = ToWriteResponse(current_record_);

  update_in_progress_ = true;
  last_error_errno_ = kNoError;

  RpcControl* const control = &call->control;
  // A background update must not block on retries; the periodic pass resends it.
  if (!wait) control->SetRetryMode(kRetryOnlyRedirect);
  // The caller waits for this update at once: it runs the completion, no pool thread.
  if (waited) control->SetCallbackExecutor(&waiter_executor_);
  Call* const sent = call.get();
  control->SetCallback([sent] { sent->self->CallFinished(std::unique_ptr<Call>(sent)); },
                       "FileSizeUpdater::CallFinished");
  control->SetPerRequestCallback([this](google::protobuf::Message* message,
                                        const std::string& /*target*/,
                                        pbrpc::RPCHeader::ErrorResponse* /*error*/) {
    KCHECK(message != nullptr);
    KCHECK(update_in_progress_);
    PrepareRequest(message);
  });
  if (waited) sending_thread_.store(std::this_thread::get_id());
  try {
    mrc_service_->update_file_size(control, request, call->response);
    sending_thread_.store(std::thread::id());
  } catch (...) {
    sending_thread_.store(std::thread::id());
    // Nothing went out and no completion will come: the update failed, the next call resends.
    KLOG_WARNING << "File size update in metadata service failed, retrying. Error: "
                 << CurrentExceptionText();
    update_in_progress_ = false;
    dirty_.store(true);
    last_error_errno_ = EIO;
    lock.unlock();
    self = std::move(call->self);
    call.reset();
    update_done_.NotifyAll();
    return;
  }
  // The completion owns it now.
  call.release();
}

void FileSizeUpdater::WaitForUpdateAndCheckError() {
  MutexLock lock(&mutex_);
  WaitWhileInProgressUnmutexed(&lock);
  if (last_error_errno_ != kNoError && last_error_errno_ != ENOENT) {
    throw PosixErrorException(last_error_errno_, "Update file size on metadata service failed");
  }
}

FileSizeRecord FileSizeUpdater::GetFileSizeRecord() {
  MutexLock lock(&mutex_);
  return current_record_;
}

bool FileSizeUpdater::HasUnreportedFileSizeRecord() {
  MutexLock lock(&mutex_);
  return current_record_.SerializeAsString() != reported_record_.SerializeAsString();
}

int64_t FileSizeUpdater::GetReadThroughLimit() {
  MutexLock lock(&mutex_);
  return read_through_limit_;
}

void FileSizeUpdater::AddSegmentToCatchUp(int64_t segment_offset) {
  MutexLock lock(&mutex_);
  caught_up_segments_.erase(segment_offset);
  segments_to_catch_up_.insert(segment_offset);
  dirty_.store(true);
}

void FileSizeUpdater::MarkSegmentCaughtUp(int64_t segment_offset, int64_t layout_version) {
  MutexLock lock(&mutex_);
  KCHECK(credentials_updater_ != nullptr);
  // A catch-up under another layout than the current one says nothing about this layout.
  if (layout_version != credentials_updater_->GetLayoutVersion()) return;
  segments_to_catch_up_.erase(segment_offset);
  if (caught_up_layout_version_ != 0 && caught_up_layout_version_ < layout_version) {
    caught_up_segments_.clear();
  }
  caught_up_segments_.insert(segment_offset);
  caught_up_layout_version_ = layout_version;
  dirty_.store(true);
}

void FileSizeUpdater::MarkEcFileRestored() {
  MutexLock lock(&mutex_);
  restored_ec_file_ = true;
  dirty_.store(true);
}

void FileSizeUpdater::SetEcVersion(int32_t ec_version) {
  MutexLock lock(&mutex_);
  ec_version_ = ec_version;
  ec_version_set_ = true;
}

void FileSizeUpdater::BlockUpdatesAndWait() {
  MutexLock lock(&mutex_);
  closing_ = true;
  WaitWhileInProgressUnmutexed(&lock);
}

void FileSizeUpdater::Reset() {
  MutexLock lock(&mutex_);
  WaitWhileInProgressUnmutexed(&lock);
  current_record_.Clear();
  reported_record_.Clear();
  restored_ec_file_ = false;
  last_error_errno_ = kNoError;
}

void FileSizeUpdater::WaitWhileInProgressUnmutexed(MutexLock* lock) {
  while (update_in_progress_) WaitForUpdateDoneUnmutexed(lock);
}

void FileSizeUpdater::WaitForUpdateDoneUnmutexed(MutexLock* lock) {
  if (!handed_completion_) {
    update_done_.Wait(lock);
    if (!handed_completion_) return;
  }
  std::function<void()> completion = std::move(handed_completion_);
  handed_completion_ = nullptr;
  // The completion takes mutex_ itself.
  lock->unlock();
  completion();
  completion = nullptr;
  lock->relock();
}

void FileSizeUpdater::PrepareRequest(google::protobuf::Message* message) {
  KCHECK(credentials_updater_ != nullptr);
  // Every attempt carries the capability as it is now, renewed or not.
  auto* request = static_cast<pbrpc::UpdateFileSizeRequest*>(message);
  google::protobuf::Arena* arena = request->GetArena();
  if (arena == nullptr) {
    credentials_updater_->GetFileAccessCapability(request->mutable_access_capability());
    return;
  }
  // The call's request points to the holder's capability instead of copying its strings: the
  // call's arena keeps it alive as long as the request, and the holder replaces a capability
  // and never changes it.
  auto* capability =
      google::protobuf::Arena::Create<std::shared_ptr<const pbrpc::FileAccessCapability>>(
          arena, credentials_updater_->GetSharedFileAccessCapability());
  request->unsafe_arena_set_allocated_access_capability(
      const_cast<pbrpc::FileAccessCapability*>(capability->get()));
}

void FileSizeUpdater::CallFinished(std::unique_ptr<Call> call) {
  {
    MutexLock lock(&mutex_);
    update_in_progress_ = false;
    const pbrpc::UpdateFileSizeRequest* const request = call->request;
    if (call->control.ParseResponse(call->response)) {
      if (call->response->has_read_through_limit()) {
        read_through_limit_ = call->response->read_through_limit();
      }
      reported_record_ = request->file_size_record();
      const int64_t new_mtime_ns =
          request->has_new_mtime_s() ? request->new_mtime_s() * kNanosPerSecond : 0;
      try {
        const uint64_t file_id = ExtractFileIdFromCapability(request->access_capability());
        update_cached_filesize_cb_(file_id, *call->write_response, new_mtime_ns);
      } catch (const std::exception& e) {
        // The service took the update; only the local cache stays as it was.
        KLOG_ERROR << "Cannot refresh the cached size after a file size update: " << e.what();
      }
    } else {
      const pbrpc::RPCHeader::ErrorResponse error = call->control.error();
      KLOG_WARNING << "File size update in metadata service failed, retrying. Error: "
                   << Trim(rpc::MessageToMaskedText(error, /*single_line=*/true));
      // The file is gone: nothing to resend and nothing to report.
      if (error.posix_errno() != pbrpc::POSIX_ERROR_ENOENT) {
        dirty_.store(true);
        // Every other failure reaches the waiter, so that a flush never passes with a size
        // the service has not recorded.
        const bool has_errno = error.error_type() == pbrpc::ERRNO &&
                               error.posix_errno() != pbrpc::POSIX_ERROR_NONE &&
                               error.posix_errno() != 0;
        last_error_errno_ = has_errno ? static_cast<int32_t>(error.posix_errno()) : EIO;
      }
    }
  }
  // The call's parts go before the waiters are told; the updater itself goes last.
  std::shared_ptr<FileSizeUpdater> self = std::move(call->self);
  call.reset();
  update_done_.NotifyAll();
  // May drop the last reference: nothing of this updater is touched after it.
  self.reset();
}

}  // namespace kelvane
