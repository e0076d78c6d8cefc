// A volume, file information and file handles for tests of the inode operations: they record
// every call and answer as the test set them up. Files count as open on this client once the
// test marks them open (MergeOpenFileSize then reports their size record); a delete-on-close
// deleter of an open file waits until the test closes it, otherwise it runs at once.
// Thread-safe (pre-opens and deleters may run on pool threads).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "file/file_handle.h"
#include "file/file_info_interface.h"
#include "file/volume_interface.h"

namespace kelvane::testing {

class RecordingVolume;

// What the file information was asked; shared by the file information of one file.
struct FileInfoRecord {
  std::string global_file_id;
  file_id_t parent_id{0};
  std::string file_name;
  bool preopen = false;
  bool file_was_created = false;
  bool deferred_writeback = false;
  bool has_prefetch_callback = false;
  std::vector<std::string> paths;                      // SetPath calls
  std::vector<std::pair<int64_t, int64_t>> truncates;  // (truncate epoch, size)
  std::vector<uint32_t> handle_flags;                  // CreateFileHandle open flags
  std::vector<int32_t> validation_modes;               // CreateFileHandle modes
  std::vector<bool> handle_preopen;                    // CreateFileHandle preopen flags
  std::vector<pbrpc::IoPolicy> handle_io_policies;     // CreateFileHandle answers' policy
  VolumeInterface::PrefetchCallback prefetch_callback;
  VolumeInterface::InvalidateEntryCallback invalidate_entry;
};

// A handle that counts its flushes and closes and reports a fixed size record. Its
// client-side attributes are those scripted on `volume` (none without a volume).
class RecordingFileHandle : public FileHandle {
 public:
  struct Counts {
    int flushes = 0;
    int closes = 0;
    bool destroyed = false;
  };

  RecordingFileHandle(file_id_t file_id, pbrpc::OSDWriteResponse size_record,
                      std::shared_ptr<Counts> counts, RecordingVolume* volume = nullptr)
      : file_id_(file_id),
        size_record_(std::move(size_record)),
        counts_(std::move(counts)),
        volume_(volume) {}
  ~RecordingFileHandle() override;

  void Flush() override;
  void Close() override;
  pbrpc::OSDWriteResponse GetFileSizeAsWriteResponse() override { return size_record_; }
  bool GetClientXattr(const std::string& name, std::string* value) override;
  // The inode operations use none of these.
  int32_t Read(ReadResultView* /*view*/, const Range& /*range*/, const FileIoCallback& /*callback*/,
               BlockMarkerView* /*block_marker*/) override {
    Unscripted("Read");
  }
  int64_t Write(const char* /*data*/, const Range& /*range*/, bool /*sync*/, bool /*pass_through*/,
                const FileIoCallback& /*callback*/) override {
    Unscripted("Write");
  }
  void Merge(const Range& /*range*/, int64_t /*expected_truncate_epoch*/) override {
    Unscripted("Merge");
  }
  void Fsync(bool /*datasync*/) override { Unscripted("Fsync"); }
  void Truncate(int64_t /*length*/, bool /*clear_special_capabilities*/) override {
    Unscripted("Truncate");
  }
  void Fallocate(bool /*zero_range*/, int64_t /*offset*/, int64_t /*length*/,
                 const FileIoCallback& /*callback*/) override {
    Unscripted("Fallocate");
  }
  std::unique_ptr<osd::Lock> SetLock(uint64_t /*owner*/, int64_t /*offset*/, int64_t /*length*/,
                                     bool /*exclusive*/, bool /*wait*/) override {
    Unscripted("SetLock");
  }
  osd::Lock TestLock(uint64_t /*owner*/, int64_t /*offset*/, int64_t /*length*/,
                     bool /*exclusive*/) override {
    Unscripted("TestLock");
  }
  void ReleaseLock(uint64_t /*owner*/, int64_t /*offset*/, int64_t /*length*/,
                   bool /*exclusive*/) override {
    Unscripted("ReleaseLock");
  }
  std::unique_ptr<osd::Lock> SetShareModeLock(uint64_t /*owner*/, bool /*not_exclusive*/,
                                              bool /*shared_access*/, bool /*allow_deletion*/,
                                              bool /*request_write*/) override {
    Unscripted("SetShareModeLock");
  }
  std::unique_ptr<osd::Lock> CheckShareModeLock(uint64_t /*owner*/) override {
    Unscripted("CheckShareModeLock");
  }
  void ReleaseLocksOfOwner(uint64_t /*owner*/) override { Unscripted("ReleaseLocksOfOwner"); }
  void Release(std::string* /*path*/) override { Unscripted("Release"); }
  std::unique_ptr<FileHandle> Duplicate() override { Unscripted("Duplicate"); }
  std::string GetVolumeUuid() override { Unscripted("GetVolumeUuid"); }
  file_id_t GetFileId() override { Unscripted("GetFileId"); }
  std::string GetGlobalFileId() override { Unscripted("GetGlobalFileId"); }
  int32_t GetChangedObjects(int64_t* /*file_versions*/, int64_t* /*base_versions*/,
                            int32_t /*versions_length*/, uint8_t* /*bitmap*/,
                            int32_t /*bitmap_length*/) override {
    Unscripted("GetChangedObjects");
  }
  int64_t GetObjectSize() override { Unscripted("GetObjectSize"); }
  int32_t GetNumberOfStorageFiles() override { Unscripted("GetNumberOfStorageFiles"); }
  int64_t GetNumberOfAllocatedBytes() override { Unscripted("GetNumberOfAllocatedBytes"); }
  int64_t MaybePushFileSizeToMetadata() override { Unscripted("MaybePushFileSizeToMetadata"); }
  bool SizeRepairedOnOpen() override { Unscripted("SizeRepairedOnOpen"); }
  void CatchUp(int64_t /*offset*/, std::vector<int32_t>* /*report*/) override {
    Unscripted("CatchUp");
  }
  void GetRebuildState(int64_t /*segment_start_offset*/,
                       google::protobuf::Message* /*state*/) override {
    Unscripted("GetRebuildState");
  }
  void RebuildObject(int64_t /*offset*/, int64_t /*first*/, int64_t /*second*/) override {
    Unscripted("RebuildObject");
  }
  void RebuildStripes(int64_t /*offset*/, int64_t /*stripes*/) override {
    Unscripted("RebuildStripes");
  }
  int64_t ConvertEcEncryption(int64_t /*offset*/) override { Unscripted("ConvertEcEncryption"); }
  void CheckConsistencyAndRepair(int64_t /*segment_start_offset*/) override {
    Unscripted("CheckConsistencyAndRepair");
  }

  file_id_t file_id() const { return file_id_; }
  const std::shared_ptr<Counts>& counts() const { return counts_; }

 private:
  [[noreturn]] static void Unscripted(const char* operation);

  const file_id_t file_id_;
  const pbrpc::OSDWriteResponse size_record_;
  std::shared_ptr<Counts> counts_;
  RecordingVolume* const volume_;
};

class RecordingVolume : public VolumeInterface {
 public:
  RecordingVolume() = default;
  ~RecordingVolume() override = default;

  // ---- Set-up ----
  void SetRetryMode(RpcRetryMode mode);
  // The file counts as open here with this size record and pending modification time.
  void MarkOpen(file_id_t file_id, const pbrpc::OSDWriteResponse& size_record,
                int64_t mtime_ns = 0);
  // The file is no longer open; its waiting deleters run now, on this thread.
  void CloseFile(file_id_t file_id);
  // The size record the handles of new opens report.
  void SetHandleSizeRecord(const pbrpc::OSDWriteResponse& size_record);
  // OpenFromOpenFile hands out a handle for files marked open (flags without O_TRUNC).
  void SetReuseOpenState(bool reuse);
  // Whether the volume reports a file-name prefetch engine (default: it does).
  void SetFilenamePrefetch(bool present);
  // The next TruncateAtOSD throws KelvaneException with this text.
  void FailNextTruncate(const std::string& message);
  // DeleteFileDataOnStorage throws KelvaneException with this text.
  void FailDataDeletion(const std::string& message);
  // The handles' client-side attribute `name` has this value; names not scripted are unknown
  // to them (false, value empty).
  void SetClientXattr(const std::string& name, const std::string& value);
  // Asking a handle for the client-side attribute `name` throws KelvaneException(message).
  void FailClientXattr(const std::string& name, const std::string& message);

  // ---- Observations ----
  // Every call as "<Operation> <file id>" (DeleteFileDataOnStorage: the capability's
  // global file id), in order.
  std::vector<std::string> calls() const;
  int count(const std::string& operation) const;
  std::vector<pbrpc::FileStorageDescriptor> deleted_data() const;
  std::vector<int64_t> set_attr_mtimes_ns() const;
  std::vector<std::string> unlink_notifications() const;
  // The record of the file information of a global file id; nothing when none was made.
  std::optional<FileInfoRecord> file_info(const std::string& global_file_id) const;
  // Every handle made so far, with the counts of its flushes and closes.
  std::vector<std::shared_ptr<RecordingFileHandle::Counts>> handles() const;
  // The prefetch callback of the last open (empty when none was handed over).
  PrefetchCallback last_prefetch_callback() const;
  // The client-side attribute names the handles were asked for, in order.
  std::vector<std::string> client_xattr_names() const;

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
  // The calls of open files are recorded only; opens fail with KelvaneException.
  bool MaybeScheduleAsyncFlush(std::shared_ptr<kelvane::FileInfo> file_info,
                               std::shared_ptr<FileIO> file_io) override;
  void AsyncFlushFinished(int64_t bytes, int64_t key) override;
  void AddSnapshot(const std::string& global_file_id, const std::string& path,
                   const pbrpc::openResponse& overlay) override;
  void ClearSpecialCapabilities(file_id_t file_id) override;
  pbrpc::openResponse SendOpenRequest(const pbrpc::CreateOrOpenRequest& request,
                                      const pbrpc::UserCredentials& credentials) override;
  std::optional<pbrpc::UserCredentials> GetCallerCredentials() override { return std::nullopt; }
  void InvalidateCache(file_id_t file_id) override;
  std::function<void()> MakePreOpenDoneCallback(file_id_t, const std::string&) override {
    return {};
  }
  bool HasFilenamePrefetch() override;

 private:
  class FileInfo;
  friend class FileInfo;
  friend class RecordingFileHandle;

  // A scripted client-side attribute: its value, or the text of the failure it raises.
  struct ClientXattr {
    std::string value;
    std::optional<std::string> failure;
  };

  struct OpenFile {
    pbrpc::OSDWriteResponse size_record;
    int64_t mtime_ns = 0;
    std::vector<std::function<void()>> deleters;
  };

  void Record(const std::string& operation, int64_t id);
  std::unique_ptr<FileHandle> NewHandle(file_id_t file_id);
  bool AnswerClientXattr(const std::string& name, std::string* value);

  mutable std::mutex mutex_;
  RpcRetryMode retry_mode_ = kRetryUndefined;                          // guarded by mutex_
  std::map<int64_t, OpenFile> open_files_;                             // guarded by mutex_
  pbrpc::OSDWriteResponse handle_size_record_;                         // guarded by mutex_
  bool reuse_open_state_ = false;                                      // guarded by mutex_
  bool filename_prefetch_ = true;                                      // guarded by mutex_
  std::optional<std::string> truncate_failure_;                        // guarded by mutex_
  std::optional<std::string> deletion_failure_;                        // guarded by mutex_
  std::vector<std::string> calls_;                                     // guarded by mutex_
  std::vector<pbrpc::FileStorageDescriptor> deleted_data_;             // guarded by mutex_
  std::vector<int64_t> set_attr_mtimes_ns_;                            // guarded by mutex_
  std::vector<std::string> unlink_notifications_;                      // guarded by mutex_
  std::map<std::string, std::shared_ptr<FileInfoRecord>> file_infos_;  // guarded by mutex_
  std::vector<std::shared_ptr<RecordingFileHandle::Counts>> handles_;  // guarded by mutex_
  PrefetchCallback last_prefetch_callback_;                            // guarded by mutex_
  std::map<std::string, ClientXattr> client_xattrs_;                   // guarded by mutex_
  std::vector<std::string> client_xattr_names_;                        // guarded by mutex_
};

}  // namespace kelvane::testing
