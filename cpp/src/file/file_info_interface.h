// `FileInfoInterface`: the state that all handles of one open file share, as the inode
// operations use it: making handles from an open response or from the stored open state,
// the path shown by the open-file table, and the truncation of the stored data. The file
// layer's FileInfo implements it; the volume owns the instances (shared). Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "file/file_io.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"

namespace kelvane {

class FileHandle;

class FileInfoInterface {
 public:
  virtual ~FileInfoInterface() = default;

  // A new handle over the file for the answer the metadata service just gave. None when
  // `preopen` is set: a pre-open only prepares the open state. `validation_mode` is the
  // file-size validation mode of the open (0, 1 or 2). `pagecache_store_cb` (may be empty)
  // receives the data the file's cache pushes into the page cache when the file's I/O object
  // is made by this call. The answer is shared, not copied: nobody changes it afterwards.
  virtual std::unique_ptr<FileHandle> CreateFileHandle(
      std::shared_ptr<const pbrpc::openResponse> response, uint32_t open_flags,
      bool direct_io_requested, int32_t validation_mode, const pbrpc::UserCredentials& credentials,
      bool may_retry_open, bool preopen, std::function<void()> preopen_callback,
      const PagecacheStoreFunction& pagecache_store_cb) = 0;
  // A handle from the stored open state of the already open file for `user_name`, or none
  // (the caller then asks the metadata service). `pagecache_store_cb` as for
  // CreateFileHandle, used when the I/O object has to be made again.
  virtual std::unique_ptr<FileHandle> MaybeCreateFileHandleFromOpenState(
      const std::string& user_name, uint32_t open_flags, bool no_handle,
      const PagecacheStoreFunction& pagecache_store_cb, bool ignore_other_holders) = 0;
  // The path shown by the open-file table.
  virtual void SetPath(const std::string& path) = 0;
  // Truncates the stored data to `new_size` under the truncate epoch the metadata service
  // granted; throws KelvaneException on failure.
  virtual void TruncateAtOSD(int64_t truncate_epoch, int64_t new_size) = 0;
};

}  // namespace kelvane
