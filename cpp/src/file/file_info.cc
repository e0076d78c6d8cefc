// FileInfo: construction, handles, the one FileIO and its release, identity and sizes. The
// close, flush and deferred write-back half lives in file_info_close.cc.
#include "file/file_info.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "file/file_handle_implementation.h"
#include "file/file_options.h"
#include "file/file_size_updater.h"
#include "file/helper.h"
#include "file/volume_interface.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/open_file_info.h"

namespace kelvane {

namespace {

constexpr uint32_t kAccessModeBits = 3;
constexpr int32_t kReadWrite = 2;
// No size check on open: the stored state already carries the last known size.
constexpr int32_t kValidationModeNoCheck = 2;
// Retry mode of the unlocks when the FileIO goes.
constexpr int kReleaseLocksRetryMode = 3;

int64_t SteadyCoarseNowNs() { return Clock::Get()->SteadyCoarseNow(); }

// The stored stat's size and truncate epoch: where a reopen starts from.
FileSizeRecord SizeRecordOfStat(const pbrpc::openResponse& open_response) {
  FileSizeRecord record;
  record.set_logical_size_in_bytes(open_response.stat().posix_attrs().size());
  record.set_truncate_epoch(open_response.stat().system_attrs().truncate_epoch());
  return record;
}

void AppendKeyField(std::string_view field, std::string* key) {
  // Length-prefixed, so no field's content can pass for a field boundary.
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof(digits), field.size());
  (void)error;  // a size_t always fits
  key->append(digits, end);
  key->push_back(':');
  key->append(field);
}

}  // namespace

// Above about 1 KiB the allocation of a file makes the C library sweep its free lists, on
// every first open of a file.
static_assert(sizeof(FileInfo) <= 1000, "keep the large members out of line");

FileInfo::FileInfo(VolumeInterface* volume, pbrpc::MRCService* mrc_service,
                   OsdClientFactory* osd_client_factory, DeleteFileLimiter* delete_file_limiter,
                   const std::string& global_file_id, const std::string& file_name,
                   file_id_t parent_id, const std::string& client_uuid,
                   const std::string& link_path,
                   CredentialsHolder::TriggerRenewalCallback capability_renewal,
                   std::shared_ptr<OpenFileInfo> open_file_info, CachedSizeCallback cached_size_cb,
                   bool no_data_access, bool no_atime_update,
                   FileIOFactory::InvalidateEntryCallback invalidate_entry)
    : lock_manager_(std::make_unique<AdvisoryLockManager>(client_uuid, global_file_id)),
      volume_(volume),
      mrc_service_(mrc_service),
      osd_client_factory_(osd_client_factory),
      delete_file_limiter_(delete_file_limiter),
      file_id_(global_file_id),
      client_uuid_(client_uuid),
      credentials_(std::make_unique<CredentialsHolder>(std::move(capability_renewal))),
      file_size_updater_(std::make_shared<FileSizeUpdater>(
          mrc_service,
          [callback = std::move(cached_size_cb)](
              uint64_t file_id, const pbrpc::OSDWriteResponse& response, int64_t mtime_ns) {
            if (callback) callback(file_id_t(static_cast<int64_t>(file_id)), response, mtime_ns);
          })),
      open_file_info_(std::move(open_file_info)),
      last_use_ns_(SteadyCoarseNowNs()),
      link_path_(link_path),
      parent_id_(parent_id),
      file_name_(file_name),
      no_data_access_(no_data_access),
      no_atime_update_(no_atime_update),
      file_io_factory_(std::make_unique<FileIOFactory>(
          volume, this, mrc_service, osd_client_factory, credentials_.get(), file_size_updater_.get(),
          lock_manager_.get(), delete_file_limiter, std::move(invalidate_entry), no_data_access)) {
  GetFileIoMetrics().current_open_files.Increment();
  file_size_updater_->SetCredentialsUpdater(credentials_.get());
}

FileInfo::~FileInfo() {
  GetFileIoMetrics().current_open_files.DecrementBy(1);
  MutexLock lock(&file_io_mutex_);
  KCHECK(file_io_.expired()) << GetGlobalFileId();
}

// ---- Handles ----

std::unique_ptr<FileHandle> FileInfo::CreateFileHandle(
    std::shared_ptr<const pbrpc::openResponse> shared_response, uint32_t open_flags,
    bool direct_io_requested, int32_t validation_mode, const pbrpc::UserCredentials& credentials,
    bool may_retry_open, bool preopen, std::function<void()> preopen_callback,
    const PagecacheStoreFunction& pagecache_store_cb) {
  KCHECK(shared_response != nullptr);
  // `shared_response` keeps the answer alive to the end, whatever replaces the stored state.
  const pbrpc::openResponse& open_response = *shared_response;
  const pbrpc::IoPolicy& io_policy = open_response.effective_io_policy();
  // Declared before the lock: a FileIO whose creation failed, or whose last holder goes here,
  // is released (ReleaseFileIO takes `mutex_`) only after the lock is gone.
  std::shared_ptr<FileIO> file_io;
  std::unique_ptr<FileHandle> handle;
  MutexLock lock(&mutex_);
  const bool adopt = [&] {
    MutexLock state_lock(&state_mutex_);
    return open_state_ == nullptr || !RanksBelow(open_response, *open_state_);
  }();

  file_io = WaitForFileIO(&lock);
  if (file_io != nullptr) {
    if (credentials_->AbsorbOpenResponse(open_response)) {
      file_io->OpenWithPrefetch(open_flags, open_response, may_retry_open, open_file_info_, preopen,
                                preopen_callback);
    }
  } else {
    try {
      credentials_->SetOpenFileInfo(open_file_info_);
      credentials_->UpdateFromOpenResponse(shared_response);
      file_io = OwnFileIO(file_io_factory_->CreateFileIO(open_response, direct_io_requested,
                                                         validation_mode, pagecache_store_cb,
                                                         shared_response));
      ListenForLayouts(file_io.get());
      ConfigureLockManager(file_io.get(), io_policy);
      AcquireImplicitLockOnOpen(open_response);
      file_io->OpenWithPrefetch(open_flags, open_response, may_retry_open, open_file_info_, preopen,
                                preopen_callback);
      if (defer_writeback_after_close_s_.load() > 0) file_io->ResetDeferredWriteback();
    } catch (...) {
      if (file_io != nullptr) AbandonFileIO();
      throw;
    }
    opened_.store(true);
    // Older services still send the retired interactive flag instead of the mode.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const bool obsolete_interactive =
        io_policy.has_obsolete_interactive_mode() && io_policy.obsolete_interactive_mode();
#pragma GCC diagnostic pop
    if (io_policy.has_rpc_retry_mode()) {
      rpc_retry_mode_.store(RpcRetryModeFromConfig(io_policy.rpc_retry_mode()));
    } else if (obsolete_interactive) {
      KLOG_INFO << "Setting rpc_retry_mode to interactive from OBSOLETE interactive_mode flag.";
      rpc_retry_mode_.store(kRetryInteractive);
    }
    InstallFileIO(file_io);
  }

  if (preopen) {
    retained_file_io_ = file_io;
  } else {
    handle = NewHandle(open_flags, file_io);
    retained_file_io_.reset();
    if (open_file_info_ != nullptr) {
      // The default policy when the answer carries none.
      open_file_info_->SetIoPolicy(io_policy, static_cast<int32_t>(open_flags));
    }
  }
  RecordOpenCredentials(credentials, open_response, adopt);
  {
    MutexLock state_lock(&state_mutex_);
    // A read-only answer after a read-write one must not become the source of reopens.
    if (adopt) SetOpenStateUnmutexed(shared_response);
    access_modes_[AccessModeKey(credentials)] |= static_cast<int32_t>(open_flags & kAccessModeBits);
  }
  StoreIoPolicySettings(io_policy);
  return handle;
}

std::unique_ptr<FileHandle> FileInfo::MaybeCreateFileHandleFromOpenState(
    const std::string& user_name, uint32_t open_flags, bool no_handle,
    const PagecacheStoreFunction& pagecache_store_cb, bool ignore_other_holders) {
  // The recorded modes belong to full identities (groups, tenant, key id), which only the
  // caller's operation knows; without it nothing is reused.
  std::optional<pbrpc::UserCredentials> caller;
  if (volume_ != nullptr) caller = volume_->GetCallerCredentials();
  std::shared_ptr<FileIO> file_io;  // before the lock: see CreateFileHandle
  MutexLock lock(&mutex_);
  {
    MutexLock state_lock(&state_mutex_);
    if (open_state_ == nullptr) return nullptr;
    std::shared_ptr<FileInfo> self = shared_from_this();
    if (!caller.has_value() || caller->username() != user_name) return nullptr;
    const auto entry = access_modes_.find(AccessModeKey(*caller));
    if (entry == access_modes_.end()) return nullptr;
    if (!ignore_other_holders && live_handles_.load() != 0) return nullptr;
    const int32_t wanted = static_cast<int32_t>(open_flags & kAccessModeBits);
    if (entry->second != wanted && entry->second != kReadWrite) {
      access_modes_.erase(entry);
      return nullptr;
    }
  }

  file_io = WaitForFileIO(&lock);
  if (file_io == nullptr) {
    GetFileIoMetrics().reopen_lazily_closed_file.Increment();
    pbrpc::openResponse state;
    {
      // The FileIO is made from a copy: the stored state may be replaced meanwhile.
      MutexLock state_lock(&state_mutex_);
      state = *open_state_;
      state.set_file_was_created(false);
      if (open_state_closed_size_.has_value()) {
        pbrpc::Stat* stat = state.mutable_stat();
        stat->mutable_posix_attrs()->set_size(open_state_closed_size_->size);
        stat->mutable_system_attrs()->set_truncate_epoch(open_state_closed_size_->truncate_epoch);
      }
    }
    credentials_->AbsorbOpenResponse(state);
    try {
      file_io = OwnFileIO(
          file_io_factory_->CreateFileIO(state, (open_flags & pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT) != 0,
                                        kValidationModeNoCheck, pagecache_store_cb));
      ListenForLayouts(file_io.get());
      ConfigureLockManager(file_io.get(), state.effective_io_policy());
      AcquireImplicitLockOnOpen(state);
      file_io->Reopen(open_flags, state, SizeRecordOfStat(state), open_file_info_);
    } catch (...) {
      if (file_io != nullptr) AbandonFileIO();
      throw;
    }
    InstallFileIO(file_io);
  }
  last_use_ns_.store(SteadyCoarseNowNs());
  if (no_handle) return nullptr;
  std::unique_ptr<FileHandle> handle = NewHandle(open_flags, file_io);
  // As in CreateFileHandle: a real open ends what a pre-open kept alive.
  retained_file_io_.reset();
  return handle;
}

std::unique_ptr<FileHandle> FileInfo::DuplicateFileHandle(const FileHandleImplementation& handle) {
  std::shared_ptr<FileIO> file_io = GetFileIO();
  // The handle being duplicated keeps the FileIO alive.
  KCHECK(file_io != nullptr) << "DuplicateFileHandle " << GetGlobalFileId();
  return NewHandle(handle.flags(), std::move(file_io));
}

std::unique_ptr<FileHandle> FileInfo::NewHandle(uint32_t flags, std::shared_ptr<FileIO> file_io) {
  std::shared_ptr<FileInfo> self = shared_from_this();
  live_handles_.fetch_add(1);
  // Runs (also when this allocation fails) once the handle and whatever it shared its file
  // reference with let go; then `self` goes.
  std::shared_ptr<FileInfo> held(self.get(),
                                 [self](FileInfo* info) { info->live_handles_.fetch_sub(1); });
  return std::make_unique<FileHandleImplementation>(flags, std::move(held), std::move(file_io),
                                                    lock_manager_.get(), open_file_info_);
}

pbrpc::IoPolicy FileInfo::GetEffectiveIoPolicy() const {
  MutexLock lock(&state_mutex_);
  if (open_state_ == nullptr) return pbrpc::IoPolicy();
  return open_state_->effective_io_policy();
}

void FileInfo::SetPath(const std::string& path) {
  MutexLock lock(&state_mutex_);
  link_path_ = path;
}

// ---- The FileIO ----

std::shared_ptr<FileIO> FileInfo::LockFileIO() {
  MutexLock lock(&file_io_mutex_);
  return file_io_.lock();
}

std::shared_ptr<FileIO> FileInfo::GetFileIO() {
  std::shared_ptr<FileIO> file_io = LockFileIO();
  if (file_io != nullptr || !file_io_present_.load()) return file_io;
  MutexLock lock(&mutex_);
  return WaitForFileIO(&lock);
}

std::shared_ptr<FileIO> FileInfo::WaitForFileIO(MutexLock* lock) {
  for (;;) {
    std::shared_ptr<FileIO> file_io = LockFileIO();
    if (file_io != nullptr) return file_io;
    // Expired but still present: its release runs and ends under `mutex_`.
    if (!file_io_present_.load()) return nullptr;
    file_io_changed_.Wait(lock);
  }
}

std::shared_ptr<FileIO> FileInfo::OwnFileIO(std::unique_ptr<FileIO> file_io) {
  FileIO* raw = file_io.release();
  std::shared_ptr<FileIO> owned(raw, FileIODeleter{this});
  std::get_deleter<FileIODeleter>(owned)->armed = true;
  return owned;
}

void FileInfo::InstallFileIO(const std::shared_ptr<FileIO>& file_io) {
  {
    MutexLock lock(&file_io_mutex_);
    file_io_ = file_io;
  }
  std::get_deleter<FileIODeleter>(file_io)->installed = true;
  file_io_present_.store(true);
  file_io_changed_.NotifyAll();
}

void FileInfo::FileIODeleter::operator()(FileIO* file_io) const {
  if (!armed) {
    delete file_io;
    return;
  }
  file_info->ReleaseFileIO(file_io, installed);
}

void FileInfo::ReleaseFileIO(FileIO* file_io, bool installed) {
  std::unique_ptr<FileIO> owned(file_io);
  if (!installed) {
    // Its creator already dropped listener and locks under `mutex_`.
    try {
      owned->Close();
    } catch (const std::exception& e) {
      KLOG_WARNING << "Closing the FileIO of a failed open of " << GetGlobalFileId()
                   << " failed: " << e.what();
    }
    return;
  }
  last_use_ns_.store(SteadyCoarseNowNs());
  MutexLock lock(&mutex_);
  credentials_->SetLayoutUpdateCallback(CredentialsHolder::LayoutUpdateCallback());
  try {
    owned->Close();
  } catch (const std::exception& e) {
    KLOG_ERROR << "Closing the FileIO of " << GetGlobalFileId() << " failed: " << e.what();
  }
  try {
    const FileSizeRecord record = owned->GetFileSizeRecord();
    MutexLock state_lock(&state_mutex_);
    if (open_state_ != nullptr) {
      open_state_closed_size_ = ClosedSize{record.logical_size_in_bytes(), record.truncate_epoch()};
    }
  } catch (const std::exception& e) {
    KLOG_ERROR << "Keeping the size of " << GetGlobalFileId() << " failed: " << e.what();
  }
  lock_manager_->StopRenewalRescheduling();
  try {
    lock_manager_->ReleaseAllLocks(kReleaseLocksRetryMode);
  } catch (const std::exception& e) {
    KLOG_ERROR << "Releasing the locks of " << GetGlobalFileId() << " failed: " << e.what();
  }
  file_io_present_.store(false);
  file_io_changed_.NotifyAll();
  owned.reset();
}

void FileInfo::AbandonFileIO() {
  credentials_->SetLayoutUpdateCallback(CredentialsHolder::LayoutUpdateCallback());
  lock_manager_->StopRenewalRescheduling();
  try {
    lock_manager_->ReleaseAllLocks(kReleaseLocksRetryMode);
  } catch (const std::exception& e) {
    KLOG_ERROR << "Releasing the locks of the failed open of " << GetGlobalFileId()
               << " failed: " << e.what();
  }
}

void FileInfo::ListenForLayouts(FileIO* file_io) {
  // A raw pointer: ReleaseFileIO and AbandonFileIO drop the listener (waiting for a running
  // call) before the FileIO goes.
  credentials_->SetLayoutUpdateCallback(
      [file_io](const pbrpc::FileLayout& layout) { file_io->ReconfigureAsync(layout); });
}

void FileInfo::Reconfigure(const pbrpc::openResponse& open_response) {
  // The answer comes from the metadata service: a wrong one fails the switch, not the process.
  if (!open_response.has_file_storage_descriptor()) {
    throw KelvaneException("Reconfigure: open response without file_storage_descriptor");
  }
  const std::string new_file_id =
      open_response.file_storage_descriptor().access_capability().global_file_id();
  {
    MutexLock lock(&file_id_mutex_);
    if (new_file_id == file_id_) {
      throw KelvaneException("Reconfigure: the new overlay has the same file id " + file_id_);
    }
    file_id_ = new_file_id;
  }
  {
    MutexLock lock(&state_mutex_);
    SetOpenStateUnmutexed(std::make_shared<const pbrpc::openResponse>(open_response));
  }
  credentials_->ResetFromOpenResponse(open_response);
  file_size_updater_->Reset();
}

// ---- Open steps ----

void FileInfo::RecordOpenCredentials(const pbrpc::UserCredentials& credentials,
                                     const pbrpc::openResponse& open_response, bool adopt) {
  MutexLock lock(&credentials_mutex_);
  if (open_response.stat().has_snapshot_version()) {
    snapshot_version_ = open_response.stat().snapshot_version();
  }
  if (!last_open_credentials_.has_value()) last_open_credentials_.emplace();
  if (adopt) *last_open_credentials_ = credentials;
}

void FileInfo::AcquireImplicitLockOnOpen(const pbrpc::openResponse& open_response) {
  // Timed in "/client/locks/setlock_latency" by the lock manager; the copy is not needed.
  switch (open_response.effective_io_policy().implicit_locking_mode()) {
    case pbrpc::FILE_NON_BLOCKING:
      lock_manager_->SetImplicitLock(0, 0, /*exclusive=*/true, /*wait=*/false);
      break;
    case pbrpc::FILE_BLOCKING:
      lock_manager_->SetImplicitLock(0, 0, /*exclusive=*/true, /*wait=*/true);
      break;
    default:  // no lock, or per I/O (the plain file locks then)
      break;
  }
}

void FileInfo::ConfigureLockManager(FileIO* file_io, const pbrpc::IoPolicy& io_policy) {
  bool client_local = file_io->IsExternalFile();
  if (!client_local && io_policy.has_lock_scope()) {
    client_local = io_policy.lock_scope() == pbrpc::IoPolicy::CLIENT;
  }
  lock_manager_->SetClient(file_io->GetLockingOsdClient(), client_local);
  lock_manager_->SetOpenFileInfo(open_file_info_);
}

void FileInfo::StoreIoPolicySettings(const pbrpc::IoPolicy& io_policy) {
  defer_writeback_after_close_s_.store(io_policy.defer_writeback_after_close_up_to_s());
  defer_close_s_.store(io_policy.defer_close_up_to_s());
}

void FileInfo::SetOpenStateUnmutexed(std::shared_ptr<const pbrpc::openResponse> open_response) {
  // A new answer replaces what was learned about the old one.
  open_state_ = std::move(open_response);
  open_state_closed_size_.reset();
}

bool FileInfo::RanksBelow(const pbrpc::openResponse& incoming, const pbrpc::openResponse& stored) {
  return AccessModeToValue(incoming.file_storage_descriptor().access_capability().access_mode()) <
         AccessModeToValue(stored.file_storage_descriptor().access_capability().access_mode());
}

std::string FileInfo::AccessModeKey(const pbrpc::UserCredentials& credentials) {
  // Sorted views of the groups: every open builds the key, no copy of them is needed.
  std::vector<std::string_view> groups(credentials.groups().begin(), credentials.groups().end());
  std::sort(groups.begin(), groups.end());
  size_t length = credentials.username().size() + credentials.tenant_domain().size() +
                  credentials.access_key_id().size() + 8 * (groups.size() + 4);
  for (std::string_view group : groups) length += group.size();
  std::string key;
  key.reserve(length);
  AppendKeyField(credentials.username(), &key);
  char count[24];
  const auto [count_end, count_error] = std::to_chars(count, count + sizeof(count), groups.size());
  (void)count_error;
  AppendKeyField(std::string_view(count, static_cast<size_t>(count_end - count)), &key);
  for (std::string_view group : groups) AppendKeyField(group, &key);
  AppendKeyField(credentials.tenant_domain(), &key);
  AppendKeyField(credentials.access_key_id(), &key);
  return key;
}

void FileInfo::ForgetAccessModes() {
  MutexLock lock(&state_mutex_);
  access_modes_.clear();
}

// ---- Sizes, identity, credentials ----

int64_t FileInfo::GetFileSize() {
  std::shared_ptr<FileIO> file_io = GetFileIO();
  if (file_io == nullptr) return 0;
  return file_io->GetFileSizeRecord().logical_size_in_bytes();
}

void FileInfo::GetClientFileSize(pbrpc::OSDWriteResponse* size, int64_t* mtime_ns,
                                 bool skip_refresh) {
  std::shared_ptr<FileIO> file_io;
  if (opened_.load()) file_io = GetFileIO();
  if (file_io == nullptr) {
    size->Clear();
    *mtime_ns = 0;
    return;
  }
  if (!skip_refresh) file_io->UpdateFileSizeFromStorage();
  const FileSizeRecord record = file_io->GetFileSizeRecord();
  pbrpc::OSDWriteResponse converted;
  if (record.has_logical_size_in_bytes()) {
    converted.set_size_in_bytes(record.logical_size_in_bytes());
  }
  if (record.has_truncate_epoch()) converted.set_truncate_epoch(record.truncate_epoch());
  int64_t allocated = 0;
  for (const auto& entry : record.allocated_size_record()) {
    allocated += entry.allocated_size_in_bytes();
  }
  if (allocated > 0) converted.set_allocated_size_in_bytes(allocated);
  size->MergeFrom(converted);
  *mtime_ns = file_size_updater_->GetNewMtimeNs();
}

std::string FileInfo::GetGlobalFileId() const {
  MutexLock lock(&file_id_mutex_);
  return file_id_;
}

file_id_t FileInfo::GetFileId() const {
  // Read in place: the close path asks for it, and a copy of the id costs an allocation.
  MutexLock lock(&file_id_mutex_);
  return file_id_t(static_cast<int64_t>(ExtractFileIdFromGlobalFileId(file_id_)));
}

std::string FileInfo::GetVolumeUuid() const { return ExtractGlobalFileId(GetGlobalFileId()).first; }

pbrpc::FileAccessCapability FileInfo::GetFileAccessCapability() {
  pbrpc::FileAccessCapability capability;
  credentials_->GetFileAccessCapability(&capability);
  return capability;
}

std::pair<pbrpc::UserCredentials, int64_t> FileInfo::GetLastSuccessfulOpenParameters() {
  MutexLock lock(&credentials_mutex_);
  // The opened flag is set a moment before the credentials are recorded: until they are,
  // the file counts as not yet opened.
  if (!opened_.load() || !last_open_credentials_.has_value()) {
    return {pbrpc::UserCredentials(), 0};
  }
  return {*last_open_credentials_, snapshot_version_};
}

}  // namespace kelvane
