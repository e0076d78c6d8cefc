// `FileHandle`: what one open of a file gives its caller. Every read, write, flush, truncate,
// lock and maintenance request on an open file enters the file layer through its handle,
// which checks the open's access mode, runs the request under the file's RPC retry mode,
// counts it in the open-file table and forwards it to the file's FileIO, FileInfo or lock
// manager. Abstract; FileHandleImplementation implements it.
//
// Owned by the caller of the open that returned it. Operations may run on several threads at
// once; Close and Release must not race with other operations of the same handle. Failures
// are KelvaneException or its subclasses (access-mode violations: PosixErrorException EPERM).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/strong_type.h"
#include "base/range.h"
#include "data/STORAGESERVICE.pb.h"
#include "file/file_io.h"
#include "metadata/GlobalTypes.pb.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kelvane {

class BlockMarkerView;
class ReadResultView;

class FileHandle {
 public:
  // Closes the handle unless it was closed already.
  virtual ~FileHandle() = default;

  // ---- Data ----
  // Reads `range` into `view`; EPERM "Trying to read on a write-only file handle." when the
  // handle is not readable. Returns the bytes read (see FileIO::Read for `callback`).
  virtual int32_t Read(ReadResultView* view, const Range& range, const FileIoCallback& callback,
                       BlockMarkerView* block_marker) = 0;
  // Writes `range` from `data`; a handle opened with O_SYNC writes synchronously whatever
  // `sync` says. `pass_through` is handed to the file unchanged.
  virtual int64_t Write(const char* data, const Range& range, bool sync, bool pass_through,
                        const FileIoCallback& callback) = 0;
  virtual void Merge(const Range& range, int64_t expected_truncate_epoch) = 0;
  // Nothing on a handle that is not writable.
  virtual void Fsync(bool datasync) = 0;
  virtual void Flush() = 0;
  // Truncates through the metadata service.
  virtual void Truncate(int64_t length, bool clear_special_capabilities) = 0;
  // `zero_range`: allocate [offset, offset + length) as zeros (written in chunks of at most
  // 8 MiB where the storage cannot allocate); otherwise only extends the file to cover it.
  virtual void Fallocate(bool zero_range, int64_t offset, int64_t length,
                         const FileIoCallback& callback) = 0;

  // ---- Locks (owners are this process's local owner numbers) ----
  virtual std::unique_ptr<osd::Lock> SetLock(uint64_t owner, int64_t offset, int64_t length,
                                             bool exclusive, bool wait) = 0;
  virtual osd::Lock TestLock(uint64_t owner, int64_t offset, int64_t length, bool exclusive) = 0;
  virtual void ReleaseLock(uint64_t owner, int64_t offset, int64_t length, bool exclusive) = 0;
  // A whole-file lock in the SHARE_MODE namespace.
  virtual std::unique_ptr<osd::Lock> SetShareModeLock(uint64_t owner, bool not_exclusive,
                                                      bool shared_access, bool allow_deletion,
                                                      bool request_write) = 0;
  // Whether a shared request to delete the file conflicts with another owner's share mode.
  virtual std::unique_ptr<osd::Lock> CheckShareModeLock(uint64_t owner) = 0;
  virtual void ReleaseLocksOfOwner(uint64_t owner) = 0;

  // ---- Lifecycle ----
  // Closes the handle, copies its path into `*path` (when not null) and deletes the handle:
  // the caller gives up its ownership.
  virtual void Release(std::string* path) = 0;
  // Flushes a writable handle (a failed flush is logged and raised after the close is done),
  // drops the handle's per-handle file state and lets go of the file. Idempotent.
  virtual void Close() = 0;
  // A new handle of the same file with the same open flags.
  virtual std::unique_ptr<FileHandle> Duplicate() = 0;

  // ---- Identity and state ----
  virtual std::string GetVolumeUuid() = 0;
  virtual file_id_t GetFileId() = 0;
  virtual std::string GetGlobalFileId() = 0;
  // The file's current size record as this client knows it.
  virtual pbrpc::OSDWriteResponse GetFileSizeAsWriteResponse() = 0;
  // The client-side extended attribute `name` of the file: true with *value set when the
  // file layer knows the name, false (value empty) otherwise.
  virtual bool GetClientXattr(const std::string& name, std::string* value) = 0;
  virtual int32_t GetChangedObjects(int64_t* file_versions, int64_t* base_versions,
                                    int32_t versions_length, uint8_t* bitmap,
                                    int32_t bitmap_length) = 0;
  virtual int64_t GetObjectSize() = 0;
  virtual int32_t GetNumberOfStorageFiles() = 0;
  // The bytes the file occupies on the storage devices, as its size record says.
  virtual int64_t GetNumberOfAllocatedBytes() = 0;
  // Reports the file's size to the metadata service now and returns it.
  virtual int64_t MaybePushFileSizeToMetadata() = 0;
  // Whether opening found an inconsistent file size and fixed it.
  virtual bool SizeRepairedOnOpen() = 0;

  // ---- Maintenance of erasure-coded files (EPERM on a handle that is not writable) ----
  virtual void CatchUp(int64_t offset, std::vector<int32_t>* report) = 0;
  // `state` is a `kelvane.jni.EcRebuildState`.
  virtual void GetRebuildState(int64_t segment_start_offset, google::protobuf::Message* state) = 0;
  virtual void RebuildObject(int64_t offset, int64_t first, int64_t second) = 0;
  virtual void RebuildStripes(int64_t offset, int64_t stripes) = 0;
  virtual int64_t ConvertEcEncryption(int64_t offset) = 0;
  virtual void CheckConsistencyAndRepair(int64_t segment_start_offset) = 0;
};

}  // namespace kelvane
