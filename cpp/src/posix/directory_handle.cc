#include "posix/directory_handle.h"

#include <cstdlib>

#include "volume/inode_operations.h"

namespace kelvane {

// Placeholder bodies; the real ones follow.

bool DirectoryHandle::EmitDirectoryEntry(const pbrpc::DirectoryEntry&, int64_t, int64_t,
                                         int64_t, const ConvertStat&, const FillHelper&) {
  std::abort();
}

void MakeDotDotEntry(pbrpc::DirectoryEntry*) { std::abort(); }

FullDirectoryHandle::FullDirectoryHandle(file_id_t directory_id, ReadDirectory read_directory)
    : DirectoryHandle(directory_id), read_directory_(std::move(read_directory)) {}

void FullDirectoryHandle::FillBuffer(const ConvertStat&, int64_t, const FillHelper&, bool,
                                     bool*) {
  std::abort();
}

IncrementalDirectoryHandle::IncrementalDirectoryHandle(
    std::string volume_uuid, file_id_t directory_id, int64_t snapshot_version,
    std::shared_ptr<InodeOperations> inode_operations, bool exclude_acl)
    : DirectoryHandle(directory_id),
      volume_uuid_(std::move(volume_uuid)),
      snapshot_version_(snapshot_version),
      inode_operations_(std::move(inode_operations)),
      exclude_acl_(exclude_acl) {}

void IncrementalDirectoryHandle::FillBuffer(const ConvertStat&, int64_t, const FillHelper&,
                                            bool, bool*) {
  std::abort();
}

}  // namespace kelvane
