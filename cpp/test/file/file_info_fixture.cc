/*
 * Stands in for the volume beneath a FileInfo and opens handles on it for the tests. Files are
 * found or made through a table of weak references, so whoever holds the last shared pointer
 * closes the file in its deleter. Write-backs run on threads of their own that can be held back,
 * and their ends are counted so tests can wait for them. Most calls are also recorded as text for
 * later checks. One mutex guards the table, the threads and the settings, another the records; the
 * two are not held together. The fixture destroys the volume before the clients it uses.
 */
#include "file/file_info_fixture.h"

#include <chrono>
#include <utility>

#include "base/kelvane_exception.h"
#include "cache/read_result.h"
#include "metadata/MRCLOWLEVEL.rpc.h"
#include "standin/metadata_service_client.h"
#include "util/open_file_info.h"
#include "util/open_file_table_status_page.h"

namespace kelvane::testing {

FileLayerVolume::FileLayerVolume(const Services& services) : services_(services) {}

// Held write-backs are released first, as joining them would otherwise never return. The threads
// are joined outside the mutex because each takes it to get past the hold and again to report its
// end.
FileLayerVolume::~FileLayerVolume() {
  ReleaseAsyncFlushes();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(flush_threads_);
  }
  for (std::thread& thread : threads) thread.join();
}

std::shared_ptr<FileInfo> FileLayerVolume::FileInfoFor(const std::string& global_file_id,
                                                       file_id_t parent_id,
                                                       const std::string& file_name,
                                                       const std::string& link_path) {
  return FindOrMakeFileInfo(global_file_id, [&] {
    return MakeFileInfo(global_file_id, parent_id, file_name, link_path,
                        /*no_data_access=*/false, /*no_atime_update=*/false,
                        InvalidateEntryCallback());
  });
}

// Returns the listed file if it is alive and not closed, and otherwise makes and lists a new one.
// The arguments bound into make therefore have no effect on a file that is already open.
std::shared_ptr<FileInfo> FileLayerVolume::FindOrMakeFileInfo(
    const std::string& global_file_id, const std::function<std::shared_ptr<FileInfo>()>& make) {
  std::shared_ptr<FileInfo> existing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = file_infos_.find(global_file_id);
    // The lock yields null when the last owner is gone, which then counts as not found.
    if (it != file_infos_.end()) existing = it->second.lock();
  }
  if (existing != nullptr && !existing->IsClosed()) return existing;
  // A closing FileInfo is released outside the table's lock: its deleter records the close.
  existing.reset();
  std::shared_ptr<FileInfo> made = make();
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored as a weak reference, so the table does not keep a file open. An entry for a closed file
  // is simply overwritten.
  file_infos_[global_file_id] = made;
  return made;
}

std::shared_ptr<FileInfo> FileLayerVolume::MakeFileInfo(const std::string& global_file_id,
                                                        file_id_t parent_id,
                                                        const std::string& file_name,
                                                        const std::string& link_path,
                                                        bool no_data_access, bool no_atime_update,
                                                        InvalidateEntryCallback invalidate_entry) {
  // Plain new, because the shared pointer below needs its own deleter, which make_shared cannot
  // take.
  auto* info = new FileInfo(
      this, services_.mrc_service, services_.osd_client_factory, &delete_limiter_, global_file_id,
      file_name, parent_id, services_.client_uuid, link_path,
      CredentialsHolder::TriggerRenewalCallback(),
      // As the volume does: the record is listed in the process's table.
      OpenFileTableStatusPage::GetInstance()->RegisterOpenFile(global_file_id, 0, std::nullopt,
                                                               false, {}),
      [](file_id_t, const pbrpc::OSDWriteResponse&, int64_t) {}, no_data_access, no_atime_update,
      std::move(invalidate_entry));
  // The volume's deleter: the last owner's release closes the file, then frees it.
  return std::shared_ptr<FileInfo>(info, [this](FileInfo* file_info) {
    // Copied first, since the id is needed for the record after the close.
    const std::string id = file_info->GetGlobalFileId();
    // An exception leaving a shared_ptr deleter would end the process, so it is turned into a test
    // failure and the file is still recorded and freed.
    try {
      file_info->CloseFileInfo();
    } catch (...) {
      ADD_FAILURE() << "CloseFileInfo threw: " << DescribeCurrentException();
    }
    // Recorded only after CloseFileInfo has returned. A test that finds no such record knows the
    // close has not finished.
    Record("CloseFile " + id);
    delete file_info;
  });
}

// Stops write-backs that have not yet passed their wait; one that is already flushing carries on.
void FileLayerVolume::HoldAsyncFlushes() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_async_flushes_ = true;
}

void FileLayerVolume::ReleaseAsyncFlushes() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_async_flushes_ = false;
  // Held write-back threads and tests waiting for a count share this condition variable, so all of
  // them are woken and check their own condition.
  changed_.notify_all();
}

// The count is the total since the volume was made, not since the last wait. Returns false if it
// is not reached within 60 seconds, so a lost write-back fails the test instead of hanging it.
bool FileLayerVolume::WaitForAsyncFlushesFinished(size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(60),
                           [&] { return async_flushes_finished_ >= count; });
}

void FileLayerVolume::SetRetryMode(RpcRetryMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  retry_mode_ = mode;
}

void FileLayerVolume::SetCallerCredentials(std::optional<pbrpc::UserCredentials> credentials) {
  std::lock_guard<std::mutex> lock(mutex_);
  caller_credentials_ = std::move(credentials);
}

// The failure stays in force for each later call until an empty optional is set.
void FileLayerVolume::FailClearSpecialCapabilities(std::optional<std::string> message) {
  std::lock_guard<std::mutex> lock(mutex_);
  clear_failure_ = std::move(message);
}

std::vector<std::string> FileLayerVolume::calls() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return calls_;
}

// Matches by prefix, so "MaybeScheduleAsyncFlush" also counts the refused requests that end in "in
// flight". A record shorter than the prefix does not match.
size_t FileLayerVolume::count(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  size_t n = 0;
  for (const std::string& call : calls_) {
    if (call.compare(0, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

std::vector<pbrpc::CreateOrOpenRequest> FileLayerVolume::open_requests() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return open_requests_;
}

// Entry i belongs to entry i of open_requests, since SendOpenRequest adds to both under one lock.
std::vector<pbrpc::UserCredentials> FileLayerVolume::open_request_credentials() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return open_credentials_;
}

std::vector<pbrpc::openResponse> FileLayerVolume::snapshots() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return snapshots_;
}

RpcRetryMode FileLayerVolume::GetRpcRetryMode() {
  std::lock_guard<std::mutex> lock(mutex_);
  return retry_mode_;
}

// Reports that there is nothing to merge and leaves both output arguments untouched.
bool FileLayerVolume::MergeOpenFileSize(file_id_t /*file_id*/, bool /*skip_refresh*/,
                                        pbrpc::OSDWriteResponse* /*size_record*/,
                                        int64_t* /*mtime_ns*/) {
  return false;
}

void FileLayerVolume::ApplySetAttrToOpenFile(file_id_t file_id, int64_t /*mtime_ns*/) {
  Record("ApplySetAttrToOpenFile " + std::to_string(file_id.get()));
}

std::shared_ptr<FileInfoInterface> FileLayerVolume::GetFileInfoOrCreate(
    const std::string& global_file_id, file_id_t optional_parent_id, const std::string* path,
    bool /*preopen*/, const std::string& file_name, bool /*file_was_created*/,
    PrefetchCallback /*prefetch_callback*/, bool /*deferred_writeback*/, bool no_data_access,
    bool no_atime_update, InvalidateEntryCallback invalidate_entry) {
  // The callback is moved out of a captured reference, which is fine because make is called at
  // most once. A missing path is replaced by a fixed marker text.
  return FindOrMakeFileInfo(global_file_id, [&] {
    return MakeFileInfo(global_file_id, optional_parent_id, file_name,
                        path != nullptr ? *path : "(lowlevel-file)", no_data_access,
                        no_atime_update, std::move(invalidate_entry));
  });
}

std::unique_ptr<FileHandle> FileLayerVolume::OpenFromOpenFile(
    file_id_t /*file_id*/, const std::string& /*user_name*/, uint32_t /*open_flags*/,
    bool /*no_handle*/, bool* found, PrefetchCallback /*prefetch_callback*/,
    const PagecacheStoreFunction& /*pagecache_store_cb*/, bool /*ignore_other_holders*/) {
  *found = false;
  return nullptr;
}

void FileLayerVolume::DeleteFileDataOnStorage(const pbrpc::FileStorageDescriptor& descriptor) {
  Record("DeleteFileDataOnStorage " + descriptor.access_capability().global_file_id());
}

// Runs the deleter at once on the caller's thread, without asking whether the file is still open,
// so a test sees its effect on return.
void FileLayerVolume::DeleteFileOnClose(file_id_t file_id, std::function<void()> deleter) {
  Record("DeleteFileOnClose " + std::to_string(file_id.get()));
  deleter();
}

void FileLayerVolume::NotifyUnlink(const std::string& path) { Record("NotifyUnlink " + path); }

void FileLayerVolume::ForgetAccessModes(file_id_t file_id) {
  Record("ForgetAccessModes " + std::to_string(file_id.get()));
}

bool FileLayerVolume::MaybeScheduleAsyncFlush(std::shared_ptr<FileInfo> file_info,
                                              std::shared_ptr<FileIO> file_io) {
  const std::string id = file_info->GetGlobalFileId();
  // The FileInfo itself decides whether a write-back may start, so there is at most one in flight
  // per file. The refusal is recorded for the tests to count.
  if (!file_info->RegisterDeferredWritebackInFlight()) {
    Record("MaybeScheduleAsyncFlush " + id + " in flight");
    return false;
  }
  Record("MaybeScheduleAsyncFlush " + id);
  // Read before the FileIO is moved into the thread; without a FileIO the size is 0.
  const int64_t bytes =
      file_io != nullptr ? file_io->GetFileSizeRecord().logical_size_in_bytes() : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t key = ++next_key_;
  // The thread owns the FileInfo, so the last release, and with it the close, can happen here. The
  // FileIO is moved on into AsyncFlush so that the closure does not hold it during that close,
  // which would wait for it.
  flush_threads_.emplace_back(
      [this, file_info = std::move(file_info), file_io = std::move(file_io), bytes, key]() mutable {
        {
          // This lock ends with its block, before the flush. AsyncFlushFinished takes the same
          // mutex, which is not recursive, so holding it any longer would block the thread on
          // itself.
          std::unique_lock<std::mutex> wait_lock(mutex_);
          changed_.wait(wait_lock, [this] { return !hold_async_flushes_; });
        }
        file_info->AsyncFlush(std::move(file_io), bytes, key);
      });
  return true;
}

void FileLayerVolume::AsyncFlushFinished(int64_t bytes, int64_t /*key*/) {
  // Recorded before the counter goes up, so a test woken by WaitForAsyncFlushesFinished finds the
  // record in place.
  Record("AsyncFlushFinished " + std::to_string(bytes));
  std::lock_guard<std::mutex> lock(mutex_);
  ++async_flushes_finished_;
  changed_.notify_all();
}

void FileLayerVolume::AddSnapshot(const std::string& global_file_id, const std::string& /*path*/,
                                  const pbrpc::openResponse& overlay) {
  Record("AddSnapshot " + global_file_id + " " + std::to_string(overlay.stat().file_id()));
  {
    // As the volume does: the open file is filed under its overlay from now on, so that the
    // frozen version it reads through opens as a file of its own.
    std::lock_guard<std::mutex> lock(mutex_);
    // Moves the entry from the old id to the id of the overlay. If the file is not listed, only
    // the snapshot is kept.
    const auto it = file_infos_.find(global_file_id);
    if (it != file_infos_.end()) {
      std::weak_ptr<FileInfo> moved = std::move(it->second);
      file_infos_.erase(it);
      file_infos_[overlay.file_storage_descriptor().access_capability().global_file_id()] =
          std::move(moved);
    }
  }
  std::lock_guard<std::mutex> lock(record_mutex_);
  snapshots_.push_back(overlay);
}

void FileLayerVolume::ClearSpecialCapabilities(file_id_t file_id) {
  // Recorded before the possible throw, so failed attempts are counted as well.
  Record("ClearSpecialCapabilities " + std::to_string(file_id.get()));
  std::lock_guard<std::mutex> lock(mutex_);
  if (clear_failure_.has_value()) throw KelvaneException(*clear_failure_);
}

pbrpc::openResponse FileLayerVolume::SendOpenRequest(const pbrpc::CreateOrOpenRequest& request,
                                                     const pbrpc::UserCredentials& credentials) {
  // Done before the lock below, because Record takes the same mutex.
  Record("SendOpenRequest " + std::to_string(request.open_file_id()));
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    open_requests_.push_back(request);
    open_credentials_.push_back(credentials);
  }
  // The request goes on to the metadata service without the credentials, which are only kept for
  // the test to look at.
  return services_.metadata_client->Call(&pbrpc::PosixFileService::createOrOpen, request);
}

std::optional<pbrpc::UserCredentials> FileLayerVolume::GetCallerCredentials() {
  std::lock_guard<std::mutex> lock(mutex_);
  return caller_credentials_;
}

void FileLayerVolume::InvalidateCache(file_id_t file_id) {
  Record("InvalidateCache " + std::to_string(file_id.get()));
}

// Takes only the record mutex, so the file deleter and the write-back threads can call it at any
// time as long as they do not hold that mutex.
void FileLayerVolume::Record(const std::string& call) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  calls_.push_back(call);
}

FileInfoFixture::FileInfoFixture() {
  // The volume gets plain pointers to the clients and does not own them.
  volume_ = std::make_unique<FileLayerVolume>(FileLayerVolume::Services{
      mrc_client_.get(), client_factory_.get(), metadata_client_.get(), kClientUuid});
}

// Destroying the volume joins its write-back threads, which may still use the clients, so it has
// to happen before those go away.
FileInfoFixture::~FileInfoFixture() { volume_.reset(); }

pbrpc::UserCredentials FileInfoFixture::UserCredentialsOf(const std::string& user,
                                                          const std::vector<std::string>& groups) {
  pbrpc::UserCredentials credentials;
  credentials.set_username(user);
  for (const std::string& group : groups) credentials.add_groups(group);
  return credentials;
}

// Adds a failure with the exception text but still returns null, so callers check the handle
// before using it.
std::unique_ptr<FileHandle> FileInfoFixture::OpenHandle(const PlainFileSetup& setup,
                                                        std::shared_ptr<FileInfo>* info,
                                                        const pbrpc::UserCredentials& credentials) {
  std::unique_ptr<FileHandle> handle = TryOpenHandle(setup, info, credentials);
  if (handle == nullptr)
    ADD_FAILURE() << "Opening through the file information failed: " << handle_exception_;
  return handle;
}

// For opens that are expected to fail: the exception becomes text in handle_exception_ and the
// result is null. The text is cleared first, so an old failure cannot be mistaken for a new one.
std::unique_ptr<FileHandle> FileInfoFixture::TryOpenHandle(
    const PlainFileSetup& setup, std::shared_ptr<FileInfo>* info,
    const pbrpc::UserCredentials& credentials) {
  handle_exception_.clear();
  try {
    uint32_t flags = 0;
    last_answer_ = FetchOpenAnswer(setup, &flags);
    std::shared_ptr<FileInfo> file_info = volume_->FileInfoFor(
        last_answer_.file_storage_descriptor().access_capability().global_file_id(),
        file_id_t(standin::MetadataService::kRootId), setup.file_name);
    // Handed out before the handle is created, so the caller has the file even if CreateFileHandle
    // throws.
    if (info != nullptr) *info = file_info;
    return file_info->CreateFileHandle(std::make_shared<const pbrpc::openResponse>(last_answer_),
                                       flags, setup.direct_io_requested, setup.validation_mode,
                                       credentials, setup.may_retry_open,
                                       /*preopen=*/false, nullptr, PagecacheStoreFunction());
  } catch (...) {
    handle_exception_ = DescribeCurrentException();
    return nullptr;
  }
}

// Puts the text of a failed write into the same field that opens and reads use, so a test reads it
// before the next call.
int64_t FileInfoFixture::HandleWrite(FileHandle* handle, int64_t offset, const std::string& data,
                                     bool sync) {
  return WriteThroughHandle(handle, offset, data, sync, &handle_exception_);
}

int64_t FileInfoFixture::HandleRead(FileHandle* handle, int64_t offset, int64_t size,
                                    std::string* out) {
  return ReadThroughHandle(handle, offset, size, out, &handle_exception_);
}

}  // namespace kelvane::testing
