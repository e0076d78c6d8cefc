/*
 * Answers the volume, file information and file handle calls of the code under test from state a
 * test scripts beforehand, and keeps what was asked so the test can read it back.
 * GetFileInfoOrCreate returns a FileInfo that writes into a record shared per global file id; its
 * CreateFileHandle and the volume's OpenFromOpenFile both make handles through NewHandle. One
 * non-recursive mutex_ guards the volume's state, so Record, NewHandle and AnswerClientXattr,
 * which lock it themselves, must be called with it free. A scripted failure is thrown after its
 * call was recorded. File infos and handles hold a plain pointer to the volume, which must outlive
 * their use of it.
 */
#include "testing/recording_volume.h"

#include <algorithm>
#include <utility>

#include "base/kelvane_exception.h"

namespace kelvane::testing {

namespace {

// Tested as a bit by OpenFromOpenFile: open flags 513 contain it (513 & 512 = 512), so such an
// open gets no reused handle.
constexpr uint32_t kOpenTrunc = 512;

// The numeric part of "<volume>:<file id>"; 0 when there is none.
int64_t FileIdOf(const std::string& global_file_id) {
  // The last colon counts, so a volume name may hold colons itself: "a:b:12" gives 12. Without a
  // colon the whole text is parsed.
  size_t colon = global_file_id.rfind(':');
  try {
    return std::stoll(global_file_id.substr(colon == std::string::npos ? 0 : colon + 1));
  } catch (const std::exception&) {
    // std::stoll throws for text without leading digits ("vol:") and for values beyond 64 bits;
    // both end up as 0. Trailing text is ignored, so "vol:12x" gives 12.
    return 0;
  }
}

}  // namespace

// The counts are shared with the volume's list, so a test can still read them, and see this flag,
// after the handle is gone.
RecordingFileHandle::~RecordingFileHandle() { counts_->destroyed = true; }

void RecordingFileHandle::Flush() { ++counts_->flushes; }

void RecordingFileHandle::Close() { ++counts_->closes; }

bool RecordingFileHandle::GetClientXattr(const std::string& name, std::string* value) {
  // Without a volume nothing is scripted and the question is not recorded; the value is emptied as
  // for an unknown name.
  if (volume_ == nullptr) {
    value->clear();
    return false;
  }
  return volume_->AnswerClientXattr(name, value);
}

// The file information of one file: records into its shared record.
class RecordingVolume::FileInfo : public FileInfoInterface {
 public:
  FileInfo(RecordingVolume* volume, file_id_t file_id, std::shared_ptr<FileInfoRecord> record)
      : volume_(volume), file_id_(file_id), record_(std::move(record)) {}

  std::unique_ptr<FileHandle> CreateFileHandle(
      std::shared_ptr<const pbrpc::openResponse> response, uint32_t open_flags, bool /*direct_io*/,
      int32_t validation_mode, const pbrpc::UserCredentials& /*credentials*/,
      bool /*may_retry_open*/, bool preopen, std::function<void()> /*preopen_callback*/,
      const PagecacheStoreFunction& /*pagecache_store_cb*/) override {
    {
      // The lock ends with this block because Record and NewHandle below take the same mutex.
      std::lock_guard<std::mutex> lock(volume_->mutex_);
      record_->handle_flags.push_back(open_flags);
      record_->validation_modes.push_back(validation_mode);
      record_->handle_preopen.push_back(preopen);
      record_->handle_io_policies.push_back(response->effective_io_policy());
    }
    volume_->Record("CreateFileHandle", file_id_.get());
    // A pre-open leaves its flags and modes in the record but makes no handle, so handles() does
    // not grow.
    if (preopen) return nullptr;
    return volume_->NewHandle(file_id_);
  }

  std::unique_ptr<FileHandle> MaybeCreateFileHandleFromOpenState(
      const std::string& /*user_name*/, uint32_t /*open_flags*/, bool /*no_handle*/,
      const PagecacheStoreFunction& /*pagecache_store_cb*/,
      bool /*ignore_other_holders*/) override {
    volume_->Record("MaybeCreateFileHandleFromOpenState", file_id_.get());
    return nullptr;
  }

  void SetPath(const std::string& path) override {
    // Goes only into the record's paths; calls() shows no entry for it.
    std::lock_guard<std::mutex> lock(volume_->mutex_);
    record_->paths.push_back(path);
  }

  void TruncateAtOSD(int64_t truncate_epoch, int64_t new_size) override {
    std::optional<std::string> failure;
    {
      std::lock_guard<std::mutex> lock(volume_->mutex_);
      record_->truncates.emplace_back(truncate_epoch, new_size);
      // Swapping with the empty local takes the scripted failure and clears it in one step, so
      // only one truncate fails. The epoch and size are kept for the failing call too.
      failure.swap(volume_->truncate_failure_);
    }
    volume_->Record("TruncateAtOSD", file_id_.get());
    if (failure) throw KelvaneException(*failure);
  }

 private:
  RecordingVolume* const volume_;
  const file_id_t file_id_;
  const std::shared_ptr<FileInfoRecord> record_;
};

void RecordingVolume::SetRetryMode(RpcRetryMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  retry_mode_ = mode;
}

void RecordingVolume::MarkOpen(file_id_t file_id, const pbrpc::OSDWriteResponse& size_record,
                               int64_t mtime_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Marking a file again replaces its size record and time but keeps the deleters already waiting
  // on it.
  OpenFile& file = open_files_[file_id.get()];
  file.size_record = size_record;
  file.mtime_ns = mtime_ns;
}

void RecordingVolume::CloseFile(file_id_t file_id) {
  std::vector<std::function<void()>> deleters;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_files_.find(file_id.get());
    // Closing a file that is not marked open does nothing.
    if (it == open_files_.end()) return;
    deleters = std::move(it->second.deleters);
    open_files_.erase(it);
  }
  // Runs in the order the deleters were handed over, with the mutex free so that a deleter may
  // call the volume. The file is already erased, so a DeleteFileOnClose for it from here runs its
  // deleter at once.
  for (auto& deleter : deleters) deleter();
}

void RecordingVolume::SetHandleSizeRecord(const pbrpc::OSDWriteResponse& size_record) {
  std::lock_guard<std::mutex> lock(mutex_);
  handle_size_record_ = size_record;
}

void RecordingVolume::SetReuseOpenState(bool reuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  reuse_open_state_ = reuse;
}

void RecordingVolume::SetFilenamePrefetch(bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  filename_prefetch_ = present;
}

bool RecordingVolume::HasFilenamePrefetch() {
  std::lock_guard<std::mutex> lock(mutex_);
  return filename_prefetch_;
}

void RecordingVolume::FailNextTruncate(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  truncate_failure_ = message;
}

void RecordingVolume::FailDataDeletion(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stays set: unlike the truncate failure, it is copied on use, so each later deletion throws.
  deletion_failure_ = message;
}

void RecordingVolume::SetClientXattr(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces an earlier script for the name, including a failure; the last of SetClientXattr and
  // FailClientXattr wins.
  client_xattrs_[name] = ClientXattr{value, std::nullopt};
}

void RecordingVolume::FailClientXattr(const std::string& name, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  client_xattrs_[name] = ClientXattr{std::string(), message};
}

std::vector<std::string> RecordingVolume::client_xattr_names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_xattr_names_;
}

std::vector<std::string> RecordingVolume::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

int RecordingVolume::count(const std::string& operation) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
    // The trailing space makes the whole operation name match: "DeleteFile" does not count
    // "DeleteFileOnClose 7", though it is a prefix of it.
    return c.compare(0, operation.size() + 1, operation + " ") == 0;
  }));
}

std::vector<pbrpc::FileStorageDescriptor> RecordingVolume::deleted_data() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deleted_data_;
}

std::vector<int64_t> RecordingVolume::set_attr_mtimes_ns() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_attr_mtimes_ns_;
}

std::vector<std::string> RecordingVolume::unlink_notifications() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unlink_notifications_;
}

std::optional<FileInfoRecord> RecordingVolume::file_info(const std::string& global_file_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = file_infos_.find(global_file_id);
  if (it == file_infos_.end()) return std::nullopt;
  // A copy made under the lock; calls that come later do not show in it, so a test has to ask
  // again.
  return *it->second;
}

std::vector<std::shared_ptr<RecordingFileHandle::Counts>> RecordingVolume::handles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copies the pointers, not the counts, so the numbers behind them keep changing as the handles
  // are used.
  return handles_;
}

VolumeInterface::PrefetchCallback RecordingVolume::last_prefetch_callback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_prefetch_callback_;
}

RpcRetryMode RecordingVolume::GetRpcRetryMode() {
  std::lock_guard<std::mutex> lock(mutex_);
  return retry_mode_;
}

bool RecordingVolume::MergeOpenFileSize(file_id_t file_id, bool /*skip_refresh*/,
                                        pbrpc::OSDWriteResponse* size_record, int64_t* mtime_ns) {
  // Record locks and releases the mutex before it is taken again below; the other order would
  // deadlock.
  Record("MergeOpenFileSize", file_id.get());
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_files_.find(file_id.get());
  // The output arguments stay untouched when the file is not open.
  if (it == open_files_.end()) return false;
  *size_record = it->second.size_record;
  *mtime_ns = it->second.mtime_ns;
  return true;
}

void RecordingVolume::ApplySetAttrToOpenFile(file_id_t file_id, int64_t mtime_ns) {
  Record("ApplySetAttrToOpenFile", file_id.get());
  std::lock_guard<std::mutex> lock(mutex_);
  // Only noted for the test; the time MergeOpenFileSize reports remains the one given to MarkOpen.
  set_attr_mtimes_ns_.push_back(mtime_ns);
}

std::shared_ptr<FileInfoInterface> RecordingVolume::GetFileInfoOrCreate(
    const std::string& global_file_id, file_id_t optional_parent_id, const std::string* path,
    bool preopen, const std::string& file_name, bool file_was_created,
    PrefetchCallback prefetch_callback, bool deferred_writeback, bool /*no_data_access*/,
    bool /*no_atime_update*/, InvalidateEntryCallback invalidate_entry) {
  const int64_t file_id = FileIdOf(global_file_id);
  Record("GetFileInfoOrCreate", file_id);
  std::lock_guard<std::mutex> lock(mutex_);
  // A repeated request for the same id reuses the record: the plain fields below are overwritten
  // with the latest arguments, while paths, truncates and handle flags pile up across requests.
  auto& record = file_infos_[global_file_id];
  if (!record) record = std::make_shared<FileInfoRecord>();
  record->global_file_id = global_file_id;
  record->parent_id = optional_parent_id;
  record->file_name = file_name;
  record->preopen = preopen;
  record->file_was_created = file_was_created;
  record->deferred_writeback = deferred_writeback;
  record->has_prefetch_callback = static_cast<bool>(prefetch_callback);
  // Copied here because the same callback is moved into last_prefetch_callback_ below.
  record->prefetch_callback = prefetch_callback;
  record->invalidate_entry = std::move(invalidate_entry);
  if (path != nullptr) record->paths.push_back(*path);
  last_prefetch_callback_ = std::move(prefetch_callback);
  return std::make_shared<FileInfo>(this, file_id_t(file_id), record);
}

std::unique_ptr<FileHandle> RecordingVolume::OpenFromOpenFile(
    file_id_t file_id, const std::string& /*user_name*/, uint32_t open_flags, bool no_handle,
    bool* found, PrefetchCallback /*prefetch_callback*/,
    const PagecacheStoreFunction& /*pagecache_store_cb*/, bool /*ignore_other_holders*/) {
  Record("OpenFromOpenFile", file_id.get());
  bool reuse = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    *found = open_files_.contains(file_id.get());
    // A file marked open sets *found even when no handle follows, so a caller can see found = true
    // with a null result, for example when reuse is off or the flags truncate.
    reuse = *found && reuse_open_state_ && (open_flags & kOpenTrunc) == 0 && !no_handle;
  }
  return reuse ? NewHandle(file_id) : nullptr;
}

void RecordingVolume::DeleteFileDataOnStorage(const pbrpc::FileStorageDescriptor& descriptor) {
  std::optional<std::string> failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Appended directly, since Record would lock the mutex already held here and takes only a
    // numeric id.
    calls_.push_back("DeleteFileDataOnStorage " + descriptor.access_capability().global_file_id());
    deleted_data_.push_back(descriptor);
    failure = deletion_failure_;
  }
  if (failure) throw KelvaneException(*failure);
}

void RecordingVolume::DeleteFileOnClose(file_id_t file_id, std::function<void()> deleter) {
  Record("DeleteFileOnClose", file_id.get());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_files_.find(file_id.get());
    if (it != open_files_.end()) {
      // Kept until CloseFile; the early return leaves the call below to files that are not open.
      it->second.deleters.push_back(std::move(deleter));
      return;
    }
  }
  // Outside the lock, so the deleter may call back into the volume, for instance
  // DeleteFileDataOnStorage.
  deleter();
}

void RecordingVolume::NotifyUnlink(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("NotifyUnlink " + path);
  unlink_notifications_.push_back(path);
}

// Never returns, which is why the overrides in the header that call it need no return value.
void RecordingFileHandle::Unscripted(const char* operation) {
  throw KelvaneException(std::string("A recording file handle does not ") + operation);
}

bool RecordingVolume::MaybeScheduleAsyncFlush(std::shared_ptr<kelvane::FileInfo> /*file_info*/,
                                              std::shared_ptr<FileIO> /*file_io*/) {
  // No file id is at hand, so the entry always reads "MaybeScheduleAsyncFlush 0".
  Record("MaybeScheduleAsyncFlush", 0);
  return false;
}

void RecordingVolume::ForgetAccessModes(file_id_t file_id) {
  Record("ForgetAccessModes", file_id.get());
}

void RecordingVolume::AsyncFlushFinished(int64_t bytes, int64_t /*key*/) {
  // The number in this entry is the byte count, not a file id: 4096 bytes give "AsyncFlushFinished
  // 4096".
  Record("AsyncFlushFinished", bytes);
}

void RecordingVolume::AddSnapshot(const std::string& /*global_file_id*/,
                                  const std::string& /*path*/, const pbrpc::openResponse& overlay) {
  // The id comes from the overlay's stat; the global file id is not parsed.
  Record("AddSnapshot", overlay.stat().file_id());
}

void RecordingVolume::ClearSpecialCapabilities(file_id_t file_id) {
  Record("ClearSpecialCapabilities", file_id.get());
}

pbrpc::openResponse RecordingVolume::SendOpenRequest(
    const pbrpc::CreateOrOpenRequest& request, const pbrpc::UserCredentials& /*credentials*/) {
  Record("SendOpenRequest", request.open_file_id());
  throw KelvaneException("The recording volume sends no opens");
}

void RecordingVolume::InvalidateCache(file_id_t file_id) {
  Record("InvalidateCache", file_id.get());
}

void RecordingVolume::Record(const std::string& operation, int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(operation + " " + std::to_string(id));
}

std::unique_ptr<FileHandle> RecordingVolume::NewHandle(file_id_t file_id) {
  auto counts = std::make_shared<RecordingFileHandle::Counts>();
  pbrpc::OSDWriteResponse size_record;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handles_.push_back(counts);
    // Each handle gets its own copy, so a later SetHandleSizeRecord affects new handles only.
    size_record = handle_size_record_;
  }
  return std::make_unique<RecordingFileHandle>(file_id, size_record, std::move(counts), this);
}

bool RecordingVolume::AnswerClientXattr(const std::string& name, std::string* value) {
  std::optional<ClientXattr> scripted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Names are noted before the lookup, so unknown and failing ones appear in
    // client_xattr_names() as well.
    client_xattr_names_.push_back(name);
    auto it = client_xattrs_.find(name);
    if (it != client_xattrs_.end()) scripted = it->second;
  }
  // Emptied first, so the caller's old text does not survive an unknown name or a throw.
  value->clear();
  if (!scripted) return false;
  if (scripted->failure) throw KelvaneException(*scripted->failure);
  *value = scripted->value;
  return true;
}

}  // namespace kelvane::testing
