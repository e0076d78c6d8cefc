// A FileIO for tests of the layers above the file (handles, per-file state, snapshots): it
// records every call with its key arguments in order, answers from scripted state (size
// record, file content, single results) and can be scripted to throw from any operation.
// Completion callbacks run synchronously on the calling thread, after the call was recorded.
// Thread-safe; scripted hooks and failures run outside the object's mutex.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/range.h"
#include "file/file_io.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane::testing {

// One call on the RecordingFileIO.
struct FileIOCall {
  std::string operation;      // the FileIO method's name, e.g. "Write"
  // Read/Write/Merge/ReadDirtyAndDiscard: the range; Truncate: (0, new size); the
  // erasure-coding calls: (offset, 0).
  Range range;
  bool sync = false;          // Write
  bool direct = false;        // Read, Write
  bool deallocate = false;    // Write (allocate-only)
  bool has_data = false;      // Write: a data pointer was given
  bool has_callback = false;  // Read, Write
  bool flag = false;          // Flush: report; Sync: datasync; Truncate: clear capabilities
  int64_t value = 0;          // Merge/Write: truncate epoch (-1 none); SetModificationTime
  uint64_t stream_id = 0;     // Read, Write, ReleaseHandleState: the caller's identity
  RpcRetryMode retry_mode = kRetryUndefined;  // the thread's mode during the call
  std::string text;           // "<operation> <key arguments>", what calls() lists
};

class RecordingFileIO : public FileIO {
 public:
  // Runs inside a call (outside the mutex) before the answer; may throw or block.
  using Hook = std::function<void(const FileIOCall&)>;

  explicit RecordingFileIO(std::string global_file_id = "volume-uuid:42");
  ~RecordingFileIO() override = default;

  // ---- Scripting ----
  void SetFileSizeRecord(const FileSizeRecord& record);
  // The file's bytes: Read answers from them (bytes past the end are not counted) and Write
  // stores into them (zeros where it extends or deallocates).
  void SetContent(std::string content);
  // Read returns this value instead of the bytes found in the content (nothing is copied).
  void SetReadResult(std::optional<int32_t> result);
  // The next `times` calls of `operation` (all when negative) for which `when` holds (every
  // call when empty) throw `error`.
  void FailOn(const std::string& operation, std::exception_ptr error, int times = -1,
              std::function<bool(const FileIOCall&)> when = {});
  // Runs `hook` in every later call of `operation` (replaces an earlier hook).
  void SetHook(const std::string& operation, Hook hook);
  void SetClientXattr(const std::string& name, const std::string& value);
  void SetIsErasureCoded(bool erasure_coded);
  void SetObjectSize(int64_t object_size);
  void SetNumberOfStripes(int32_t stripes);
  void SetValidatedFileSize(int64_t size);
  void SetSizeRepairedOnOpen(bool repaired);
  void SetExternal(bool external, std::string url = "");

  // ---- Observations ----
  std::vector<FileIOCall> records() const;
  // Each call's text, in order; with `operation`, only that operation's.
  std::vector<std::string> calls() const;
  std::vector<std::string> calls(const std::string& operation) const;
  int count(const std::string& operation) const;
  void ClearCalls();
  std::string content() const;

  // ---- FileIO ----
  void OpenWithPrefetch(uint32_t open_flags, const pbrpc::openResponse& open_response,
                        bool may_retry_open, const std::shared_ptr<OpenFileInfo>& open_file_info,
                        bool preopen_prefetch, std::function<void()> preopen_done) override;
  void Reopen(uint32_t open_flags, const pbrpc::openResponse& open_response,
              const FileSizeRecord& file_size_record,
              const std::shared_ptr<OpenFileInfo>& open_file_info) override;
  int32_t Read(ReadResultView* view, const Range& range, bool direct,
               const FileIoCallback& callback, uint64_t stream_id,
               BlockMarkerView* block_marker) override;
  int64_t Write(const char* buf, const Range& range, bool sync, bool direct,
                const FileIoCallback& callback, bool deallocate, bool ignored,
                const std::optional<int64_t>& expected_truncate_epoch,
                uint64_t stream_id) override;
  void Merge(const Range& range, int64_t expected_truncate_epoch) override;
  void Truncate(int64_t new_size, bool clear_special_capabilities) override;
  void Truncate(int64_t new_size, int64_t truncate_epoch) override;
  void Sync(bool datasync) override;
  void Flush(bool report) override;
  void DeleteData() override;
  osd::StorageService* GetLockingOsdClient() override;
  FileSizeRecord GetFileSizeRecord() override;
  void UpdateFileSizeFromStorage() override;
  void Reconfigure(const pbrpc::openResponse& open_response) override;
  void MaybeReconfigure(const pbrpc::FileLayout& layout) override;
  void ReconfigureAsync(const pbrpc::FileLayout& layout) override;
  void CatchUpAll() override;
  void CatchUp(int64_t offset, std::vector<int32_t>* report) override;
  void GetRebuildState(int64_t segment_start_offset, google::protobuf::Message* state) override;
  void RebuildObject(int64_t offset, int64_t first, int64_t second) override;
  void RebuildStripes(int64_t offset, int64_t stripes) override;
  int64_t ConvertEcEncryption(int64_t offset) override;
  void CheckConsistencyAndRepair(int64_t segment_start_offset) override;
  void UpdateEcState() override;
  void Close() override;
  void OnLockAcquired() override;
  int64_t SetModificationTime(int64_t time_ns) override;
  bool GetClientXattr(const std::string& name, std::string* value) override;
  int32_t GetChangedObjects(int64_t* file_versions, int64_t* base_versions,
                            int32_t versions_length, uint8_t* bitmap,
                            int32_t bitmap_length) override;
  int64_t GetObjectSize() override;
  int32_t GetNumberOfStripes() override;
  bool IsErasureCoded() override;
  void ResetDeferredWriteback() override;
  const std::string& GetGlobalFileId() override;
  bool SizeRepairedOnOpen() override;
  int64_t ValidateFileSize() override;
  void SetPrefetchHint(uint64_t hint) override;
  void Freeze() override;
  int64_t ReadDirtyAndDiscard(const Range& range, ReadResultView* view,
                              BlockMarker* block_marker) override;
  int64_t ReadDirty(const Range& range, ReadResultView* view, BlockMarker* block_marker) override;
  bool IsExternalFile() override;
  std::string GetExternalUrl() override;
  void SetExternalLocationDetails(const std::string& url, int64_t expiration_ms) override;
  void ReleaseHandleState(uint64_t handle_id) override;

 private:
  struct Failure {
    std::exception_ptr error;
    int remaining;  // negative: every matching call
    std::function<bool(const FileIOCall&)> when;
  };

  // Records `call` (fills its retry mode), runs its hook and throws a scripted failure.
  void Enter(FileIOCall call);
  static FileIOCall Make(const std::string& operation, const std::string& arguments);

  const std::string global_file_id_;
  mutable std::mutex mutex_;
  std::vector<FileIOCall> calls_;                       // guarded by mutex_
  std::map<std::string, std::vector<Failure>> failures_;  // guarded by mutex_
  std::map<std::string, Hook> hooks_;                   // guarded by mutex_
  FileSizeRecord size_record_;                          // guarded by mutex_
  std::string content_;                                 // guarded by mutex_
  std::optional<int32_t> read_result_;                  // guarded by mutex_
  std::map<std::string, std::string> client_xattrs_;    // guarded by mutex_
  bool erasure_coded_ = false;                          // guarded by mutex_
  int64_t object_size_ = 128 * 1024;                    // guarded by mutex_
  int32_t stripes_ = 1;                                 // guarded by mutex_
  int64_t validated_size_ = 0;                          // guarded by mutex_
  bool size_repaired_ = false;                          // guarded by mutex_
  bool external_ = false;                               // guarded by mutex_
  std::string external_url_;                            // guarded by mutex_
  int64_t mtime_ns_ = 0;                                // guarded by mutex_
};

}  // namespace kelvane::testing
