// `FileIO`: the I/O object of one open file, shared by every handle of the file through the
// file's state. Three kinds implement it: the plain file (data in segments on the storage
// services), the file at an external location, and the snapshotted file that wraps either.
//
// The order of the virtual operations below is part of the interface; keep it. Offsets and
// sizes are file bytes; open flags use the metadata protocol's SYSTEM_V_FCNTL numbering.
// Failures are KelvaneException or its subclasses. Implementations are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/range.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace osd {
class StorageService;
}  // namespace osd

namespace kelvane {

class BlockMarker;
class BlockMarkerView;
class OpenFileInfo;
class ReadResultView;

using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;
// The completion of an asynchronous read or write: bytes, or a negative value on failure.
using FileIoCallback = std::function<void(int)>;
// (data, file range): stores data into the operating system's page cache.
using PagecacheStoreFunction = std::function<void(const uint8_t*, const Range&)>;

class FileIO {
 public:
  virtual ~FileIO() = default;

  // ---- Open ----
  // Opens the file for `open_response` (size check and repair included), then runs the
  // pre-open prefetch when `preopen_prefetch` is set; `preopen_done` ends that prefetch.
  virtual void OpenWithPrefetch(uint32_t open_flags, const pbrpc::openResponse& open_response,
                                bool may_retry_open,
                                const std::shared_ptr<OpenFileInfo>& open_file_info,
                                bool preopen_prefetch, std::function<void()> preopen_done) = 0;
  // Opens the file again with a size record already known; no size check.
  virtual void Reopen(uint32_t open_flags, const pbrpc::openResponse& open_response,
                      const FileSizeRecord& file_size_record,
                      const std::shared_ptr<OpenFileInfo>& open_file_info) = 0;

  // ---- Data ----
  // Reads `range` into `view` (its size equals the range's). Without `callback` returns the
  // bytes that lie inside the file; with one returns what was counted synchronously and the
  // callback gets the result once every piece completed (a failure: the first negative value).
  virtual int32_t Read(ReadResultView* view, const Range& range, bool direct,
                       const FileIoCallback& callback, uint64_t stream_id,
                       BlockMarkerView* block_marker) = 0;
  // Writes (or with `deallocate`, releases) `range`; `buf` may be null only when deallocating.
  // Returns the range's size; with `callback` that gets the pieces' combined result.
  virtual int64_t Write(const char* buf, const Range& range, bool sync, bool direct,
                        const FileIoCallback& callback, bool deallocate, bool ignored,
                        const std::optional<int64_t>& expected_truncate_epoch,
                        uint64_t stream_id) = 0;
  // Copies the underlay's blocks of `range` that the overlay lacks into the overlay, under
  // `expected_truncate_epoch`; only the snapshotted file implements it.
  virtual void Merge(const Range& range, int64_t expected_truncate_epoch) = 0;
  // Truncate through the metadata service; only the snapshotted file implements it.
  virtual void Truncate(int64_t new_size, bool clear_special_capabilities) = 0;
  // Truncates the stored data to `new_size` under `truncate_epoch` (granted by the metadata
  // service) and reports the new size.
  virtual void Truncate(int64_t new_size, int64_t truncate_epoch) = 0;
  virtual void Sync(bool datasync) = 0;
  // Writes back dirty data; `report` also makes the size reach the metadata service.
  virtual void Flush(bool report) = 0;
  virtual void DeleteData() = 0;
  // The storage-service client of lock requests.
  virtual osd::StorageService* GetLockingOsdClient() = 0;
  virtual FileSizeRecord GetFileSizeRecord() = 0;
  // Polls the size from the storage services when the throttle allows; never throws.
  virtual void UpdateFileSizeFromStorage() = 0;

  // ---- Layout ----
  virtual void Reconfigure(const pbrpc::openResponse& open_response) = 0;
  virtual void MaybeReconfigure(const pbrpc::FileLayout& layout) = 0;
  virtual void ReconfigureAsync(const pbrpc::FileLayout& layout) = 0;

  // ---- Erasure-coding maintenance (offsets address a segment) ----
  virtual void CatchUpAll() = 0;
  virtual void CatchUp(int64_t offset, std::vector<int32_t>* report) = 0;
  // `state` is a `kelvane.jni.EcRebuildState`.
  virtual void GetRebuildState(int64_t segment_start_offset, google::protobuf::Message* state) = 0;
  virtual void RebuildObject(int64_t offset, int64_t first, int64_t second) = 0;
  virtual void RebuildStripes(int64_t offset, int64_t stripes) = 0;
  virtual int64_t ConvertEcEncryption(int64_t offset) = 0;
  virtual void CheckConsistencyAndRepair(int64_t segment_start_offset) = 0;
  virtual void UpdateEcState() = 0;

  // ---- Lifecycle and state ----
  // Waits for background work and closes every segment; the object stays until destroyed.
  virtual void Close() = 0;
  // After an advisory lock was granted: flush, drop cached data, refresh the erasure-coding
  // state. Failures are logged, never raised.
  virtual void OnLockAcquired() = 0;
  // Returns the previous value.
  virtual int64_t SetModificationTime(int64_t time_ns) = 0;
  // A client-computed extended attribute: true with `*value` set when `name` is one.
  virtual bool GetClientXattr(const std::string& name, std::string* value) = 0;
  // Fills per-stripe versions and the changed-object bitmap; returns the number of objects.
  virtual int32_t GetChangedObjects(int64_t* file_versions, int64_t* base_versions,
                                    int32_t versions_length, uint8_t* bitmap,
                                    int32_t bitmap_length) = 0;
  virtual int64_t GetObjectSize() = 0;
  virtual int32_t GetNumberOfStripes() = 0;
  virtual bool IsErasureCoded() = 0;
  // Clears the cache configuration's deferred-write-back flag.
  virtual void ResetDeferredWriteback() = 0;
  virtual const std::string& GetGlobalFileId() = 0;
  virtual bool SizeRepairedOnOpen() = 0;
  // Checks the segments' sizes, reports the size and returns it.
  virtual int64_t ValidateFileSize() = 0;
  virtual void SetPrefetchHint(uint64_t hint) = 0;
  virtual void Freeze() = 0;
  // Reads the dirty cached data of `range` and drops it; returns the bytes covered.
  virtual int64_t ReadDirtyAndDiscard(const Range& range, ReadResultView* view,
                                      BlockMarker* block_marker) = 0;
  virtual bool IsExternalFile() = 0;
  virtual std::string GetExternalUrl() = 0;
  // A renewed URL of the external object and its expiry (ms).
  virtual void SetExternalLocationDetails(const std::string& url, int64_t expiration_ms) = 0;
  // The handle `handle_id` is gone: drop its per-handle state (access-pattern streams).
  virtual void ReleaseHandleState(uint64_t handle_id) = 0;
  // As ReadDirtyAndDiscard, but the data stays dirty: whoever moves it elsewhere drops it
  // (ReadDirtyAndDiscard) only once it is safe there. Only the plain file holds dirty data;
  // the others cover nothing (0) and mark nothing.
  virtual int64_t ReadDirty(const Range& /*range*/, ReadResultView* /*view*/,
                            BlockMarker* /*block_marker*/) {
    return 0;
  }
};

}  // namespace kelvane
