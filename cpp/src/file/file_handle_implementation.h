// `FileHandleImplementation`: the file layer's FileHandle. It holds the file's FileInfo and
// FileIO (keeping the FileIO alive), the FileInfo's lock manager and the open-file record,
// and the open flags in SYSTEM_V_FCNTL numbering. It has no lock of its own: the objects it
// reaches lock for themselves. Counts itself in "/files/current_file_handles".
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "file/file_handle.h"

namespace kelvane {

class AdvisoryLockManager;
class FileInfo;
class FileIO;
class OpenFileInfo;

// The size record as a write response: size and truncate epoch where present, the allocated
// bytes (sum over the record's entries) only when positive.
pbrpc::OSDWriteResponse FileSizeRecordToWriteResponse(const FileSizeRecord& record);

class FileHandleImplementation : public FileHandle {
 public:
  // `lock_manager` belongs to `file_info`; `open_file_info` may be empty.
  FileHandleImplementation(uint32_t flags, std::shared_ptr<FileInfo> file_info,
                           std::shared_ptr<FileIO> file_io, AdvisoryLockManager* lock_manager,
                           const std::shared_ptr<OpenFileInfo>& open_file_info);
  // Closes when still open (a failure is logged), then lowers the gauge.
  ~FileHandleImplementation() override;
  FileHandleImplementation(const FileHandleImplementation&) = delete;
  FileHandleImplementation& operator=(const FileHandleImplementation&) = delete;

  // ---- FileHandle ----
  int32_t Read(ReadResultView* view, const Range& range, const FileIoCallback& callback,
               BlockMarkerView* block_marker) override;
  int64_t Write(const char* data, const Range& range, bool sync, bool pass_through,
                const FileIoCallback& callback) override;
  void Merge(const Range& range, int64_t expected_truncate_epoch) override;
  void Fsync(bool datasync) override;
  void Flush() override;
  void Truncate(int64_t length, bool clear_special_capabilities) override;
  void Fallocate(bool zero_range, int64_t offset, int64_t length,
                 const FileIoCallback& callback) override;
  std::unique_ptr<osd::Lock> SetLock(uint64_t owner, int64_t offset, int64_t length,
                                     bool exclusive, bool wait) override;
  osd::Lock TestLock(uint64_t owner, int64_t offset, int64_t length, bool exclusive) override;
  void ReleaseLock(uint64_t owner, int64_t offset, int64_t length, bool exclusive) override;
  std::unique_ptr<osd::Lock> SetShareModeLock(uint64_t owner, bool not_exclusive,
                                              bool shared_access, bool allow_deletion,
                                              bool request_write) override;
  std::unique_ptr<osd::Lock> CheckShareModeLock(uint64_t owner) override;
  void ReleaseLocksOfOwner(uint64_t owner) override;
  void Release(std::string* path) override;
  void Close() override;
  std::unique_ptr<FileHandle> Duplicate() override;
  std::string GetVolumeUuid() override;
  file_id_t GetFileId() override;
  std::string GetGlobalFileId() override;
  pbrpc::OSDWriteResponse GetFileSizeAsWriteResponse() override;
  bool GetClientXattr(const std::string& name, std::string* value) override;
  int32_t GetChangedObjects(int64_t* file_versions, int64_t* base_versions,
                            int32_t versions_length, uint8_t* bitmap,
                            int32_t bitmap_length) override;
  int64_t GetObjectSize() override;
  int32_t GetNumberOfStorageFiles() override;
  int64_t GetNumberOfAllocatedBytes() override;
  int64_t MaybePushFileSizeToMetadata() override;
  bool SizeRepairedOnOpen() override;
  void CatchUp(int64_t offset, std::vector<int32_t>* report) override;
  void GetRebuildState(int64_t segment_start_offset, google::protobuf::Message* state) override;
  void RebuildObject(int64_t offset, int64_t first, int64_t second) override;
  void RebuildStripes(int64_t offset, int64_t stripes) override;
  int64_t ConvertEcEncryption(int64_t offset) override;
  void CheckConsistencyAndRepair(int64_t segment_start_offset) override;

  // Internal use only (underlays, maintenance inside the library): from now on the handle is
  // readable and writable whatever its flags say. No adapter or bridge path sets it.
  void IgnoreAccessMode() { ignore_access_mode_ = true; }
  uint32_t flags() const { return flags_; }
  // The opened file's path as the open determined it; `Release` hands it back. Set once, by the
  // opener, before the handle is shared: no lock.
  void SetPath(const std::string& path) { path_ = path; }

 private:
  // Access mode 1 or 2 (or the access mode ignored).
  bool IsWritable() const;
  // Access mode 0 or 2 (or the access mode ignored).
  bool IsReadable() const;
  // Throws PosixErrorException EPERM `message` unless the handle is writable.
  void CheckWritable(const char* message) const;
  // Throws PosixErrorException EBADF ("Trying to <what> ...") unless the handle is writable.
  void CheckWritableForLock(const char* what) const;
  bool IsDirect() const;
  // Close without raising a failed flush: it is logged and returned. Other failures raise.
  std::exception_ptr CloseAndReportFlush();
  // The handle's identity handed to the file (per-handle detector state).
  uint64_t identity() const { return reinterpret_cast<uintptr_t>(this); }

  bool ignore_access_mode_ = false;
  const uint32_t flags_;
  std::shared_ptr<FileInfo> file_info_;
  std::shared_ptr<FileIO> file_io_;
  AdvisoryLockManager* const lock_manager_;
  const std::shared_ptr<OpenFileInfo> open_file_info_;
  std::string path_;
};

}  // namespace kelvane
