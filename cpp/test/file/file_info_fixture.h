// `testing::FileInfoFixture`: files opened as the volume opens them, through a real FileInfo
// and FileHandle over the stand-in metadata and storage services of PlainFileFixture. Its
// volume, `testing::FileLayerVolume`, keeps one real FileInfo per global file id (weakly: the
// handles and the test own them; the last owner's release runs CloseFileInfo and deletes it,
// as the volume's deleter does), records what the open files ask of it, runs background
// write-backs on threads of its own, and sends opens to the stand-in metadata service.
//
// Tests release every handle and FileInfo before the fixture ends. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file/file_handle.h"
#include "file/file_info.h"
#include "file/plain_file_fixture.h"
#include "file/volume_interface.h"
#include "io/delete_file_limiter.h"

namespace kelvane::testing {

class FileLayerVolume : public VolumeInterface {
 public:
  struct Services {
    pbrpc::MRCService* mrc_service = nullptr;
    OsdClientFactory* osd_client_factory = nullptr;
    standin::MetadataServiceClient* metadata_client = nullptr;
    std::string client_uuid;
  };

  explicit FileLayerVolume(const Services& services);
  // Runs held write-backs and waits for every write-back thread.
  ~FileLayerVolume() override;

  // The FileInfo of `global_file_id`, made on first use (again after its close).
  std::shared_ptr<FileInfo> FileInfoFor(const std::string& global_file_id,
                                        file_id_t parent_id = file_id_t(0),
                                        const std::string& file_name = "",
                                        const std::string& link_path = "(lowlevel-file)");

  // ---- Background write-backs ----
  // From now on scheduled write-backs wait until ReleaseAsyncFlushes.
  void HoldAsyncFlushes();
  void ReleaseAsyncFlushes();
  // Waits up to a minute until `count` write-backs reported their end; false when not.
  bool WaitForAsyncFlushesFinished(size_t count);

  // ---- Scripting ----
  void SetRetryMode(RpcRetryMode mode);
  // What GetCallerCredentials answers (default: none, as on a background thread).
  void SetCallerCredentials(std::optional<pbrpc::UserCredentials> credentials);
  // ClearSpecialCapabilities throws KelvaneException(message) while set.
  void FailClearSpecialCapabilities(std::optional<std::string> message);

  // ---- Observations ----
  // "<Operation> <detail>" in order: "MaybeScheduleAsyncFlush <gid>" (registered),
  // "MaybeScheduleAsyncFlush <gid> in flight" (not registered), "AsyncFlushFinished <bytes>",
  // "AddSnapshot <gid> <overlay file id>", "ClearSpecialCapabilities <file id>",
  // "SendOpenRequest <open_file_id>", "InvalidateCache <file id>", "CloseFile <gid>".
  std::vector<std::string> calls() const;
  // Calls whose text starts with `prefix`.
  size_t count(const std::string& prefix) const;
  std::vector<pbrpc::CreateOrOpenRequest> open_requests() const;
  std::vector<pbrpc::UserCredentials> open_request_credentials() const;
  std::vector<pbrpc::openResponse> snapshots() const;

  // ---- VolumeInterface ----
  RpcRetryMode GetRpcRetryMode() override;
  bool MergeOpenFileSize(file_id_t file_id, bool skip_refresh, pbrpc::OSDWriteResponse* size_record,
                         int64_t* mtime_ns) override;
  void ApplySetAttrToOpenFile(file_id_t file_id, int64_t mtime_ns) override;
  std::shared_ptr<FileInfoInterface> GetFileInfoOrCreate(
      const std::string& global_file_id, file_id_t optional_parent_id, const std::string* path,
      bool preopen, const std::string& file_name, bool file_was_created,
      PrefetchCallback prefetch_callback, bool deferred_writeback, bool no_data_access,
      bool no_atime_update, InvalidateEntryCallback invalidate_entry) override;
  std::unique_ptr<FileHandle> OpenFromOpenFile(file_id_t file_id, const std::string& user_name,
                                               uint32_t open_flags, bool no_handle, bool* found,
                                               PrefetchCallback prefetch_callback,
                                               const PagecacheStoreFunction& pagecache_store_cb,
                                               bool ignore_other_holders) override;
  void DeleteFileDataOnStorage(const pbrpc::FileStorageDescriptor& descriptor) override;
  void DeleteFileOnClose(file_id_t file_id, std::function<void()> deleter) override;
  void NotifyUnlink(const std::string& path) override;
  void ForgetAccessModes(file_id_t file_id) override;
  bool MaybeScheduleAsyncFlush(std::shared_ptr<FileInfo> file_info,
                               std::shared_ptr<FileIO> file_io) override;
  void AsyncFlushFinished(int64_t bytes, int64_t key) override;
  void AddSnapshot(const std::string& global_file_id, const std::string& path,
                   const pbrpc::openResponse& overlay) override;
  void ClearSpecialCapabilities(file_id_t file_id) override;
  pbrpc::openResponse SendOpenRequest(const pbrpc::CreateOrOpenRequest& request,
                                      const pbrpc::UserCredentials& credentials) override;
  std::optional<pbrpc::UserCredentials> GetCallerCredentials() override;
  void InvalidateCache(file_id_t file_id) override;
  std::function<void()> MakePreOpenDoneCallback(file_id_t, const std::string&) override {
    return {};
  }

 private:
  std::shared_ptr<FileInfo> MakeFileInfo(const std::string& global_file_id, file_id_t parent_id,
                                         const std::string& file_name, const std::string& link_path,
                                         bool no_data_access, bool no_atime_update,
                                         InvalidateEntryCallback invalidate_entry);
  // The live FileInfo of `global_file_id`, else the one `make` returns (then filed).
  std::shared_ptr<FileInfo> FindOrMakeFileInfo(
      const std::string& global_file_id, const std::function<std::shared_ptr<FileInfo>()>& make);
  void Record(const std::string& call);

  const Services services_;
  DeleteFileLimiter delete_limiter_;

  // Guards the table and the write-back state; never held while a FileInfo is released.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::weak_ptr<FileInfo>> file_infos_;  // guarded by mutex_
  RpcRetryMode retry_mode_ = kRetryUndefined;                  // guarded by mutex_
  std::optional<pbrpc::UserCredentials> caller_credentials_;   // guarded by mutex_
  std::optional<std::string> clear_failure_;                   // guarded by mutex_
  bool hold_async_flushes_ = false;                            // guarded by mutex_
  int64_t next_key_ = 0;                                       // guarded by mutex_
  size_t async_flushes_finished_ = 0;                          // guarded by mutex_
  std::vector<std::thread> flush_threads_;                     // guarded by mutex_

  mutable std::mutex record_mutex_;
  std::vector<std::string> calls_;                         // guarded by record_mutex_
  std::vector<pbrpc::CreateOrOpenRequest> open_requests_;  // guarded by record_mutex_
  std::vector<pbrpc::UserCredentials> open_credentials_;   // guarded by record_mutex_
  std::vector<pbrpc::openResponse> snapshots_;             // guarded by record_mutex_
};

class FileInfoFixture : public PlainFileFixture {
 protected:
  FileInfoFixture();
  ~FileInfoFixture() override;

  FileLayerVolume& volume() { return *volume_; }

  static pbrpc::UserCredentials UserCredentialsOf(const std::string& user,
                                                  const std::vector<std::string>& groups = {});

  // Opens `setup` as the volume does: the stand-in's answer, the file's FileInfo (kept in
  // *info when not null) and CreateFileHandle with `credentials`. A failure is an ADD_FAILURE
  // and gives null; TryOpenHandle leaves the text in handle_exception().
  std::unique_ptr<FileHandle> OpenHandle(
      const PlainFileSetup& setup = PlainFileSetup(), std::shared_ptr<FileInfo>* info = nullptr,
      const pbrpc::UserCredentials& credentials = UserCredentialsOf("alice"));
  std::unique_ptr<FileHandle> TryOpenHandle(const PlainFileSetup& setup,
                                            std::shared_ptr<FileInfo>* info,
                                            const pbrpc::UserCredentials& credentials);
  // The answer of the last OpenHandle.
  const pbrpc::openResponse& last_answer() const { return last_answer_; }

  // ---- I/O through a handle (kThrew when it threw; the text in handle_exception()) ----
  int64_t HandleWrite(FileHandle* handle, int64_t offset, const std::string& data,
                      bool sync = false);
  int64_t HandleRead(FileHandle* handle, int64_t offset, int64_t size, std::string* out);
  const std::string& handle_exception() const { return handle_exception_; }

 private:
  std::unique_ptr<FileLayerVolume> volume_;
  pbrpc::openResponse last_answer_;
  std::string handle_exception_;
};

}  // namespace kelvane::testing
