/*
 * Starts, idles and shuts down a volume, and keeps its configuration and file-name prefetch engine
 * current in between. Start builds the inode operations, arms two timers that re-arm themselves at
 * the end of their callbacks, and waits for a first configuration fetch. Later fetches run
 * asynchronously from the renewal timer, and their completion hands the settings to the inode
 * operations and the prefetch engine. Reference counters for renewals and configuration calls let
 * QuiesceIfUnused and Stop wait until nothing in flight still uses the volume. File references are
 * collected under a mutex and dropped after it is released, because dropping the last one closes
 * the file.
 */
#include "volume/volume_handle.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "file/helper.h"
#include "metadata/MRCMANAGEMENT.rpc.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "rpc/async_call.h"
#include "rpc/rpc_control.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/registered_timer.h"
#include "threads/thread_pool_executor.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/filename_prefetch_engine.h"
#include "volume/inode_operations.h"
#include "volume/prefetch_exclusion_cache.h"
#include "volume/volume_handle_options.h"

namespace kelvane {

namespace {

// The wheel's default jitter moves a firing up to this much later.
constexpr int64_t kDefaultJitterHalfMs = 25;

// A timer delay from a setting: the settings come from the user, and the wheel refuses (fatally)
// delays beyond a day.
int64_t TimerDelayMs(int64_t delay_ms) {
  // The upper bound leaves room for the jitter: a delay clamped to kMaxTimerDelayMs - 25 and then
  // moved by the full 25 ms lands exactly on the limit. A negative setting becomes 0.
  return std::clamp<int64_t>(delay_ms, 0, kMaxTimerDelayMs - kDefaultJitterHalfMs);
}

// The setting is widened to 64 bits before the multiplication, so a very large number of seconds
// reaches the clamp as a large delay and not as a wrapped one.
int64_t PeriodicTasksDelayMs() {
  return TimerDelayMs(static_cast<int64_t>(kPeriodicVolumeTasksIntervalS.Get()) *
                      kSecondsInMilliseconds);
}

int64_t StagedFileGcDelayMs() { return TimerDelayMs(kLazyCloseGcIntervalMs.Get()); }

}  // namespace

// Runs once per volume; a second call fails the check. The inode operations come first because
// both the timers and the configuration answer use them.
void VolumeHandle::Start(const std::string& volume_name) {
  KCHECK(!inode_operations_) << "Volume already started " << volume_uuid_;
  inode_operations_ = std::make_shared<InodeOperations>(
      this, posix_file_service_.get(), volume_registry_.get(), channel_factory_, volume_name,
      volume_uuid_, options_, tenant_id_, prefetch_exclusion_);
  // Release order makes the finished object visible to a thread that reads this pointer with
  // acquire order. Code that needs no ownership goes through this pointer and sees null until the
  // volume is started.
  started_inode_operations_.store(inode_operations_.get(), std::memory_order_release);

  // The timers never keep the volume alive.
  const std::weak_ptr<VolumeHandle> weak_volume = weak_from_this();
  // Once the volume is gone, a firing finds the weak pointer expired and does nothing. The timer
  // then stays silent, since re-arming happens inside the volume's method.
  periodic_renew_timer_ = std::make_shared<RegisteredTimer>(
      "VolumeHandle::ExecutePeriodicRenews",
      [weak_volume] {
        if (auto volume = weak_volume.lock()) volume->ExecutePeriodicRenews();
      },
      /*non_blocking=*/true);
  // This arms a single firing. ExecutePeriodicRenews schedules the next one when it has finished,
  // so a slow pass delays its successor and does not overlap it.
  GetDefaultTimer()->ScheduleWithDefaultJitter(periodic_renew_timer_, PeriodicTasksDelayMs());
  staged_file_gc_timer_ = std::make_shared<RegisteredTimer>(
      "VolumeHandle::GarbageCollectLazilyClosedFiles",
      [weak_volume] {
        if (auto volume = weak_volume.lock()) volume->GarbageCollectLazilyClosedFiles();
      },
      /*non_blocking=*/false);
  GetDefaultTimer()->Schedule(staged_file_gc_timer_, StagedFileGcDelayMs());

  PeriodicUpdate();
  // Makes the first fetch synchronous: the completion lowers the count after applying the answer.
  // If nothing was sent the count is already back at zero and this returns at once. A failed fetch
  // is logged and does not fail the start.
  configuration_update_in_flight_.WaitForNoReferences();
}

// The caller holds open_file_list_mutex_. The answer is a snapshot, which is why QuiesceIfUnused
// asks twice.
bool VolumeHandle::HasUsersLocked() {
  if (!open_file_table_->empty() || !open_file_list_.empty()) return true;
  // The volume itself accounts for one reference to the inode operations, so a count of 2 or more
  // means that somebody else holds them. The null test comes first because the pointer is empty
  // before Start.
  if (StartedInodeOperations() != nullptr &&
      (inode_operations_.use_count() > 1 || inode_operations_->HasReferences())) {
    return true;
  }
  return renewals_in_flight_.HasReferences() || configuration_update_in_flight_.HasReferences();
}

// Returns true with the timers cancelled and no user found, and false with the volume still in
// service. The check is made before the timers stop, to leave a busy volume undisturbed, and again
// afterwards, to catch a file opened while the waits ran without the mutex.
bool VolumeHandle::QuiesceIfUnused() {
  {
    MutexLock list_lock(&open_file_list_mutex_);
    if (HasUsersLocked()) return false;
  }
  // Cancelling waits for a running renewal pass, which takes the list's mutex: it is not held
  // here.
  if (periodic_renew_timer_ != nullptr) periodic_renew_timer_->Cancel();
  if (staged_file_gc_timer_ != nullptr) staged_file_gc_timer_->Cancel();
  renewals_in_flight_.WaitForNoReferences();
  configuration_update_in_flight_.WaitForNoReferences();
  {
    // By now the two in-flight counters have drained, so a positive answer here normally comes
    // from a newly opened file or a new holder of the inode operations.
    MutexLock list_lock(&open_file_list_mutex_);
    if (!HasUsersLocked()) return true;
  }
  // Used again while the timers stopped: the volume stays open and its periodic work resumes.
  if (periodic_renew_timer_ != nullptr) {
    GetDefaultTimer()->ScheduleWithDefaultJitter(periodic_renew_timer_, PeriodicTasksDelayMs());
  }
  if (staged_file_gc_timer_ != nullptr) {
    GetDefaultTimer()->Schedule(staged_file_gc_timer_, StagedFileGcDelayMs());
  }
  return false;
}

// The order matters: first the sources of new files end, then staged files close, then open files
// are flushed while the timers stop, and last the background write-backs are joined. Flush errors
// are logged, so the remaining steps still run.
void VolumeHandle::Stop() {
  KLOG_INFO << "Closing volume " << volume_uuid_;
  // No file-name pre-open starts from now on, and those under way end before the files
  // close: they would stage files that nobody closes any more.
  std::shared_ptr<FilenamePrefetchEngine> engine;
  {
    MutexLock lock(&prefetch_engine_mutex_);
    engine = std::move(filename_prefetch_engine_);
  }
  // Dropped after the mutex is released, because destroying the engine waits for a running
  // collection, and GetFilenamePrefetchEngine needs the same mutex.
  engine.reset();
  if (InodeOperations* inode_operations = StartedInodeOperations()) {
    inode_operations->WaitForBackgroundWork();
  }
  {
    // Released here, outside the staged-file mutex: a last reference closes its file, and the
    // close must not run under a lock of ours.
    std::vector<std::shared_ptr<FileInfo>> staged = TakeStagedFiles(/*only_unused=*/false);
  }
  // Closing the staged files can hand write-backs to this group. They are finished before the
  // flushes of the files still open begin.
  async_flush_group_->Join();

  TaskGroupWithException flushes(GetDefaultExecutor(), nullptr);
  std::string open_file_ids;
  std::vector<std::shared_ptr<FileInfo>> open_files;
  {
    MutexLock lock(&open_file_list_mutex_);
    open_files = LiveOpenFilesLocked(&open_file_ids);
    for (const std::shared_ptr<FileInfo>& file_info : open_files) {
      // The task captures its own reference, so the file stays alive until its flush has run even
      // though the local list is cleared before the join.
      flushes.Add("FlushOnStopFileInfo", [file_info] { file_info->Flush(true); });
    }
  }
  // Our references go without the mutex; the tasks keep their own.
  open_files.clear();

  if (periodic_renew_timer_ != nullptr) periodic_renew_timer_->Cancel();
  if (staged_file_gc_timer_ != nullptr) staged_file_gc_timer_->Cancel();
  renewals_in_flight_.WaitForNoReferences();
  configuration_update_in_flight_.WaitForNoReferences();

  try {
    flushes.Join();
  } catch (const KelvaneException& e) {
    KLOG_ERROR << "Error closing file " << e.what();
  }
  // Files with deferred write-back hand their flush to the background group; those write-backs
  // must end before the volume does.
  async_flush_group_->Join();
  {
    // A renewal or flush that held a file during the sweep has let go of it by now: forget the
    // entries that expired since. A last reference goes outside the mutex.
    std::vector<std::shared_ptr<FileInfo>> still_open;
    {
      // The lock sits in an inner scope and the vector in the outer one, so the mutex is released
      // before the collected references are destroyed.
      MutexLock lock(&open_file_list_mutex_);
      still_open = LiveOpenFilesLocked(nullptr);
    }
  }

  // The ids date from the first sweep: they name the files open when the flushes were queued,
  // including those that have closed since.
  if (!open_file_ids.empty()) {
    KLOG_ERROR << "Closing volume " << volume_uuid_ << " with open files: " << open_file_ids;
  }
}

// Releases the locks of the open files in parallel and waits for all the tasks. A failure is
// logged and not passed to the caller.
void VolumeHandle::TryReleaseAllLocks() {
  TaskGroupWithException releases(GetDefaultExecutor(), nullptr);
  std::string open_file_ids;
  std::vector<std::shared_ptr<FileInfo>> open_files;
  {
    MutexLock lock(&open_file_list_mutex_);
    open_files = LiveOpenFilesLocked(&open_file_ids);
    for (const std::shared_ptr<FileInfo>& file_info : open_files) {
      releases.Add("TryReleaseLocks", [file_info] { file_info->TryReleaseLocks(); });
    }
  }
  open_files.clear();
  try {
    releases.Join();
  } catch (const KelvaneException& e) {
    KLOG_ERROR << "Error trying to release locks " << e.what();
  }
  if (!open_file_ids.empty()) {
    KLOG_INFO << "Released all locks for volume " << volume_uuid_
              << " with open files: " << open_file_ids;
  }
}

// The caller holds open_file_list_mutex_ and must let the returned references go after releasing
// it. Expired entries are pruned on the way, so a call also tidies the list. With ids given, the
// live files 12 and 40 yield "12 40".
std::vector<std::shared_ptr<FileInfo>> VolumeHandle::LiveOpenFilesLocked(std::string* ids) {
  std::vector<std::shared_ptr<FileInfo>> live;
  for (auto it = open_file_list_.begin(); it != open_file_list_.end();) {
    std::shared_ptr<FileInfo> file_info = it->lock();
    if (file_info == nullptr) {
      it = open_file_list_.erase(it);
      // The separate size counter has to follow each erase, or it drifts from the list.
      --open_file_list_size_;
      continue;
    }
    if (ids != nullptr) {
      if (!ids->empty()) ids->push_back(' ');
      ids->append(std::to_string(file_info->GetFileId().get()));
    }
    live.push_back(std::move(file_info));
    ++it;
  }
  return live;
}

// Moves files out of the staged table and leaves closing them to the caller, who destroys the
// result once this method has released the mutex. With only_unused false the table is emptied;
// with true, files still held elsewhere or whose deferral has not expired stay.
std::vector<std::shared_ptr<FileInfo>> VolumeHandle::TakeStagedFiles(bool only_unused) {
  std::vector<std::shared_ptr<FileInfo>> taken;
  const int64_t unused_timeout_s = kUnusedFileCloseTimeoutS.Get();
  MutexLock lock(&staged_files_mutex_);
  for (auto it = staged_files_.begin(); it != staged_files_.end();) {
    // Use count 1: only the table holds the file; a handle or a pending operation keeps it.
    const bool take = !only_unused || (it->use_count() == 1 &&
                                       (*it)->IsCloseDeferralExpired(unused_timeout_s));
    if (!take) {
      ++it;
      continue;
    }
    // The iterator advances before its node is extracted, since extraction invalidates only
    // iterators to the extracted element. Set elements are const, so taking the node is what
    // allows the pointer to be moved out without a second reference.
    auto node = staged_files_.extract(it++);
    taken.push_back(std::move(node.value()));
  }
  return taken;
}

// Once the volume is known to be deleted, this returns without re-arming, which ends the timer.
// Otherwise exceptions are logged here so that the re-arming at the end is reached and one failed
// pass does not stop the later ones.
void VolumeHandle::ExecutePeriodicRenews() {
  if (volume_deleted_.load()) return;
  try {
    PeriodicUpdate();
    RenewAllCredentials(1000);
  } catch (const KelvaneException& e) {
    KLOG_ERROR << "Failed to execute periodic renew for volume " << volume_uuid_ << ": "
               << e.what() << " " << e.backtrace().CallChainString();
  } catch (const std::exception& e) {
    KLOG_ERROR << "Failed to execute periodic renew for volume " << volume_uuid_ << ": "
               << e.what();
  }
  periodic_renew_timer_->RescheduleWithDefaultJitter(PeriodicTasksDelayMs());
}

void VolumeHandle::GarbageCollectLazilyClosedFiles() {
  if (volume_deleted_.load()) return;
  std::vector<std::shared_ptr<FileInfo>> taken = TakeStagedFiles(/*only_unused=*/true);
  if (!taken.empty()) {
    // Closing files counts as use of the volume.
    TouchLastUse();
    // Releasing a reference that is the last one runs FileInfoDeleter and so CloseFile, on this
    // timer's thread. The staged-file mutex is already free.
    for (std::shared_ptr<FileInfo>& file_info : taken) file_info.reset();
  }
  staged_file_gc_timer_->RescheduleWithDefaultJitter(StagedFileGcDelayMs());
}

// Sends at most one configuration request at a time. After a successful answer it waits out the
// minimum interval: if that were 60 s, an answer at second 1000 would hold calls back through 1059
// and let one go at 1060. A failed call does not move the time, so the next periodic run may try
// again.
void VolumeHandle::PeriodicUpdate() {
  // Volumes built for tests have no management client.
  if (mrc_management_ == nullptr) return;
  const int64_t now_s = Clock::Get()->GetSteadyCoarseSeconds();
  if (configuration_updated_.load() &&
      now_s - last_configuration_update_s_.load() < kMinConfigurationUpdateIntervalS) {
    return;
  }
  if (configuration_update_in_flight_.HasReferences()) return;

  auto request = std::make_unique<mrc::GetEffectiveVolumeConfigurationRequest>();
  request->set_volume_uuid(volume_uuid_);
  // Raised before sending, because the completion may run before SendAsyncCall returns and would
  // otherwise lower a count not yet raised.
  configuration_update_in_flight_.Increase();
  std::string error;
  // Stop and QuiesceIfUnused wait for the in-flight count, so the volume outlives the call.
  const bool sent = SendAsyncCall(
      mrc_management_.get(), &mrc::MrcManagement::getEffectiveVolumeConfiguration,
      std::move(request), kRetryOnlyRedirect, "VolumeHandle::PeriodicUpdateFinished",
      [this](std::unique_ptr<mrc::GetEffectiveVolumeConfigurationRequest> sent_request,
             std::unique_ptr<mrc::GetEffectiveVolumeConfigurationResponse> sent_response,
             std::unique_ptr<RpcControl> sent_control) {
        // Ownership of the three objects passes on as raw pointers; PeriodicUpdateFinished wraps
        // them again at once.
        PeriodicUpdateFinished(sent_control.release(), sent_request.release(),
                               sent_response.release());
      },
      &error);
  if (!sent) {
    // Nothing went out and no completion will come; the next periodic run tries again.
    KLOG_WARNING << "Failed to update effective volume configuration for volume " << volume_uuid_
                 << ": " << error;
    configuration_update_in_flight_.Decrease();
  }
}

// Completion of the request sent by PeriodicUpdate. It takes ownership of all three pointers, and
// each way out lowers the in-flight count through the cleanup object.
void VolumeHandle::PeriodicUpdateFinished(
    RpcControl* control, mrc::GetEffectiveVolumeConfigurationRequest* request,
    mrc::GetEffectiveVolumeConfigurationResponse* response) {
  // Lowered last, after the call's objects are gone: Stop may destroy the volume right after.
  ScopedCleanup done([this] { configuration_update_in_flight_.Decrease(); });
  // Locals are destroyed in reverse order of declaration, so these owners must stay below the
  // cleanup object for the count to drop after them.
  std::unique_ptr<RpcControl> owned_control(control);
  std::unique_ptr<mrc::GetEffectiveVolumeConfigurationRequest> owned_request(request);
  std::unique_ptr<mrc::GetEffectiveVolumeConfigurationResponse> owned_response(response);

  if (!owned_control->ParseResponse(owned_response.get())) {
    const pbrpc::RPCHeader::ErrorResponse error = owned_control->error();
    if (error.error_type() == pbrpc::ENTITY_NOT_FOUND) {
      // Both timer callbacks test this flag first, so each ends at its next firing.
      volume_deleted_.exchange(true);
    } else {
      KLOG_WARNING << "Failed to update effective volume configuration for volume "
                   << volume_uuid_ << ": " << error.error_message();
    }
    return;
  }
  // Recorded before looking at the content: an answer without a configuration is a success too and
  // starts the minimum interval.
  last_configuration_update_s_.exchange(Clock::Get()->GetSteadyCoarseSeconds());
  configuration_updated_.exchange(true);
  if (!owned_response->has_configuration()) return;
  const pbrpc::VolumeConfiguration& configuration = owned_response->configuration();

  InodeOperations* const inode_operations = StartedInodeOperations();
  try {
    // A section absent from the answer leaves the current setting as it is. If one section throws,
    // those already applied stay, the rest of this block is skipped, and the prefetch settings
    // below are still applied.
    if (configuration.has_metadata_cache_configuration() && inode_operations != nullptr) {
      inode_operations->UpdateMetadataCacheConfiguration(
          configuration.metadata_cache_configuration());
    }
    if (configuration.has_io_policy() && configuration.io_policy().has_rpc_retry_mode()) {
      rpc_retry_mode_.exchange(RpcRetryModeFromConfig(configuration.io_policy().rpc_retry_mode()));
    }
    if (configuration.has_security_configuration() && inode_operations != nullptr) {
      inode_operations->UpdateSecurityConfiguration(configuration.security_configuration());
    }
  } catch (const std::exception& e) {
    // A configuration the inode operations refuse must not end the completion pool's thread.
    KLOG_WARNING << "Failed to apply effective volume configuration for volume " << volume_uuid_
                 << ": " << e.what();
  }
  ApplyPrefetchConfiguration(configuration);
}

// Three outcomes: unusable settings drop the engine whatever the service type, usable ones
// reconfigure the existing engine or create one, and an invalid regular expression drops it.
void VolumeHandle::ApplyPrefetchConfiguration(const pbrpc::VolumeConfiguration& configuration) {
  const pbrpc::VolumePrefetchConfiguration& prefetch = configuration.prefetch_configuration();
  const bool usable = configuration.has_prefetch_configuration() &&
                      prefetch.has_file_name_regex() && !prefetch.file_name_regex().empty() &&
                      prefetch.has_regex_match_index();
  // Replaced and dropped engines are released after the lock: their destruction waits for a
  // running collection.
  std::shared_ptr<FilenamePrefetchEngine> released;
  if (!usable) {
    MutexLock lock(&prefetch_engine_mutex_);
    released = std::move(filename_prefetch_engine_);
    return;
  }
  // Other service types leave here with the engine unchanged.
  const int32_t service_type = service_type_.load();
  if (service_type != kServiceTypeClient && service_type != kServiceTypeNfsProxy &&
      service_type != kServiceTypeS3Proxy) {
    return;
  }
  // Works on its own reference, so Configure runs without the mutex and the engine stays alive
  // even if Stop takes it from the volume meanwhile.
  std::shared_ptr<FilenamePrefetchEngine> engine = GetFilenamePrefetchEngine();
  try {
    if (engine != nullptr) {
      engine->Configure(prefetch);
    } else if (!kDisableFilePreOpen.Get()) {
      // Built before the lock is taken, so compiling the expression blocks no reader, and a
      // constructor that throws has not touched the current engine.
      engine = std::make_shared<FilenamePrefetchEngine>(prefetch, volume_uuid_);
      MutexLock lock(&prefetch_engine_mutex_);
      released = std::move(filename_prefetch_engine_);
      filename_prefetch_engine_ = std::move(engine);
    }
  } catch (const boost::regex_error&) {
    KLOG_WARNING << "File prefetching disabled because of an invalid "
                 << "regular expression in the volume configuration ('"
                 << prefetch.file_name_regex() << "')";
    MutexLock lock(&prefetch_engine_mutex_);
    released = std::move(filename_prefetch_engine_);
  }
}

// The returned reference keeps the engine usable after the mutex is released, even if it is
// replaced in the meantime.
std::shared_ptr<FilenamePrefetchEngine> VolumeHandle::GetFilenamePrefetchEngine() {
  MutexLock lock(&prefetch_engine_mutex_);
  return filename_prefetch_engine_;
}

bool VolumeHandle::HasFilenamePrefetch() {
  MutexLock lock(&prefetch_engine_mutex_);
  return filename_prefetch_engine_ != nullptr;
}

// An id that cannot be parsed is logged and leaves the cache untouched; the caller gets no error.
void VolumeHandle::InvalidateMetadataCacheEntry(const std::string& global_file_id) {
  uint64_t file_id;
  try {
    file_id = ExtractFileIdFromGlobalFileId(global_file_id);
  } catch (const KelvaneException& e) {
    KLOG_WARNING << "Cannot invalidate the metadata cache entry of volume " << volume_uuid_
                 << ": " << e.what();
    return;
  }
  InvalidateCache(file_id_t(static_cast<int64_t>(file_id)));
}

// Does nothing without an engine. The open is recorded as already completed, with an empty
// callback.
void VolumeHandle::NotifyFilenamePrefetchEngine(const std::string& file_name,
                                                file_id_t parent_id) {
  std::shared_ptr<FilenamePrefetchEngine> engine = GetFilenamePrefetchEngine();
  if (engine == nullptr) return;
  engine->RecordOpen(parent_id, file_name, /*prefetch_completed=*/true,
                     FilenamePrefetchEngine::PrefetchCallback());
}

// The callback copies the name and holds the volume weakly, so it may outlive both the caller's
// string and the volume; after the volume's end it does nothing.
std::function<void()> VolumeHandle::MakePreOpenDoneCallback(file_id_t parent_id,
                                                            const std::string& file_name) {
  return [weak_volume = weak_from_this(), parent_id, file_name] {
    if (std::shared_ptr<VolumeHandle> volume = weak_volume.lock()) {
      volume->NotifyFilenamePrefetchEngine(file_name, parent_id);
    }
  };
}

// Throws when the volume is not started. The call is made for its flag alone: the stat is passed
// empty, and neither it nor the timeout is read afterwards.
void VolumeHandle::ClearSpecialCapabilities(file_id_t file_id) {
  std::shared_ptr<InodeOperations> inode_operations = GetInodeOperations();
  if (inode_operations == nullptr) {
    throw KelvaneException("Volume " + volume_uuid_ + " is not started");
  }
  pbrpc::Stat stat;
  int32_t attribute_timeout_s = 0;
  inode_operations->SetAttr(0, file_id, &stat, 0, /*clear_special_capabilities=*/true,
                            &attribute_timeout_s);
}

pbrpc::openResponse VolumeHandle::SendOpenRequest(const pbrpc::CreateOrOpenRequest& request,
                                                  const pbrpc::UserCredentials& credentials) {
  // The shared reference keeps the inode operations alive for the length of the request.
  std::shared_ptr<InodeOperations> inode_operations = GetInodeOperations();
  if (inode_operations == nullptr) {
    throw KelvaneException("Volume " + volume_uuid_ + " is not started");
  }
  return inode_operations->SendOpenRequest(request, credentials);
}

// Empty when the thread has no operation context or the volume is not started, so callers must
// handle a missing value.
std::optional<pbrpc::UserCredentials> VolumeHandle::GetCallerCredentials() {
  if (GetCurrentOperationContext() == nullptr) return std::nullopt;
  InodeOperations* const inode_operations = StartedInodeOperations();
  if (inode_operations == nullptr) return std::nullopt;
  return inode_operations->GenerateUserCredentials();
}

// Before Start there are no inode operations to ask, and the call does nothing.
void VolumeHandle::InvalidateCache(file_id_t file_id) {
  InodeOperations* const inode_operations = StartedInodeOperations();
  if (inode_operations != nullptr) inode_operations->InvalidateCache(file_id);
}

}  // namespace kelvane
