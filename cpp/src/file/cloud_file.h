// `CloudFile`: the FileIO of a file whose data is an object at an external location (an
// object store reached over HTTPS). It is read-only: reads are HTTP range requests for the
// current signed URL of the file's credentials holder, retried with growing pauses; every
// operation that would change the file or needs the storage services throws
// PosixErrorException ENXIO. The size is the one the metadata service reports at open.
//
// Made by CreateCloudFile (file_io_factory.h) and wrapped by the snapshotted file; the
// credentials holder is the FileInfo's and must outlive the file. Reads block their thread
// for the whole retry sequence and may run concurrently (each on its thread's easy handle);
// `size_mutex_` guards only the size record. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/global_constant.h"
#include "file/file_io.h"
#include "threads/mutex.h"

namespace kelvane {

class CredentialsHolder;

// "external_location_allow_http", false: plain-HTTP URLs are refused unless this is on.
extern GlobalConstant<bool> kExternalLocationAllowHttp;
// "external_location_connect_timeout_ms", 10000: time allowed to set up a connection.
extern GlobalConstant<long> kExternalLocationConnectTimeoutMs;
// "external_location_low_speed_time_s", 30: a transfer that moves no byte for this long fails.
extern GlobalConstant<long> kExternalLocationLowSpeedTimeS;

class CloudFile : public FileIO {
 public:
  // An interactive caller (RPC retry mode interactive) gets EIO after this many retries, as
  // its RPCs do.
  static constexpr int32_t kInteractiveRetries = 3;

  // `credentials_holder` is not owned. `location_id` and `bucket_url` qualify the metrics.
  CloudFile(std::string global_file_id, std::string location_id, std::string bucket_url,
            CredentialsHolder* credentials_holder);
  ~CloudFile() override = default;
  CloudFile(const CloudFile&) = delete;
  CloudFile& operator=(const CloudFile&) = delete;

  // For tests: the CA certificates that verify the servers (empty: the system's).
  static void SetCaFileForTesting(const std::string& path);

  // ---- FileIO ----
  // ENXIO when the HTTP library could not be initialised; else takes the URL and
  // capability (CredentialsHolder::UpdateFromOpenResponse) and the size (Reopen).
  void OpenWithPrefetch(uint32_t open_flags, const pbrpc::openResponse& open_response,
                        bool may_retry_open, const std::shared_ptr<OpenFileInfo>& open_file_info,
                        bool preopen_prefetch, std::function<void()> preopen_done) override;
  // The size from the response's stat (0 without one); `file_size_record` is ignored.
  void Reopen(uint32_t open_flags, const pbrpc::openResponse& open_response,
              const FileSizeRecord& file_size_record,
              const std::shared_ptr<OpenFileInfo>& open_file_info) override;
  // Returns the bytes received (the rest of the range zero-filled); 0 without a request for
  // an empty range or one at or past the size. Retries transport errors, short bodies, a
  // first 403, 408, 429 and server errors; throws PosixErrorException ENOENT for 404, EIO
  // for other refusals, a redirect, a body for another range, a missing or bad length and an
  // interactive caller's last retry, EINTR when the caller is interrupted.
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
  osd::StorageService* GetLockingOsdClient() override { return nullptr; }
  FileSizeRecord GetFileSizeRecord() override;
  void UpdateFileSizeFromStorage() override {}
  void Reconfigure(const pbrpc::openResponse& open_response) override;
  void MaybeReconfigure(const pbrpc::FileLayout& layout) override;
  void ReconfigureAsync(const pbrpc::FileLayout& /*layout*/) override {}
  void CatchUpAll() override;
  void CatchUp(int64_t offset, std::vector<int32_t>* report) override;
  void GetRebuildState(int64_t segment_start_offset, google::protobuf::Message* state) override;
  void RebuildObject(int64_t offset, int64_t first, int64_t second) override;
  void RebuildStripes(int64_t offset, int64_t stripes) override;
  int64_t ConvertEcEncryption(int64_t offset) override;
  void CheckConsistencyAndRepair(int64_t segment_start_offset) override;
  void UpdateEcState() override;
  void Close() override {}
  // Nothing is cached or coded here; the contract forbids raising after a granted lock.
  void OnLockAcquired() override {}
  int64_t SetModificationTime(int64_t time_ns) override;
  bool GetClientXattr(const std::string& name, std::string* value) override;
  int32_t GetChangedObjects(int64_t* file_versions, int64_t* base_versions,
                            int32_t versions_length, uint8_t* bitmap,
                            int32_t bitmap_length) override;
  int64_t GetObjectSize() override;
  int32_t GetNumberOfStripes() override;
  bool IsErasureCoded() override { return false; }
  void ResetDeferredWriteback() override;
  const std::string& GetGlobalFileId() override { return global_file_id_; }
  bool SizeRepairedOnOpen() override { return true; }
  int64_t ValidateFileSize() override;
  void SetPrefetchHint(uint64_t /*hint*/) override {}
  void Freeze() override;
  int64_t ReadDirtyAndDiscard(const Range& range, ReadResultView* view,
                              BlockMarker* block_marker) override;
  bool IsExternalFile() override { return true; }
  std::string GetExternalUrl() override;
  void SetExternalLocationDetails(const std::string& url, int64_t expiration_ms) override;
  void ReleaseHandleState(uint64_t /*handle_id*/) override {}

 private:
  // One HTTP attempt: the bytes received, or -1 to retry. `forbidden_seen` tells whether an
  // earlier attempt of this read got 403 (a second one is final).
  int32_t ReadFromExternalLocation(ReadResultView* view, const Range& range, int32_t attempt,
                                   bool* forbidden_seen);
  // Sleeps `seconds`, checking for interruption in between; throws EINTR.
  void PauseBeforeRetry(int64_t seconds);
  [[noreturn]] void ThrowInterrupted();

  const std::string global_file_id_;
  const std::string location_id_;
  const std::string bucket_url_;
  CredentialsHolder* const credentials_holder_;
  // Metric qualifiers: "external-location-id=" + location id, "url=" + bucket URL (shown
  // without secrets).
  const std::string location_qualifier_;
  const std::string url_qualifier_;
  Mutex size_mutex_;
  FileSizeRecord file_size_record_;  // guarded by size_mutex_
};

}  // namespace kelvane
