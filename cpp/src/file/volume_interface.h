// `VolumeInterface`: what the inode operations of a volume take from the volume that owns
// them: the volume's RPC retry mode, the open files of this client (their size records,
// reuse of their open state, delete on last close), file information for new opens and
// the deletion of file data on the storage services. The volume handle implements it and
// outlives its inode operations. All methods are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strong_type.h"
#include "file/file_io.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane {

class FileHandle;
class FileInfo;
class FileInfoInterface;
class FileIO;

class VolumeInterface {
 public:
  // Called by the file-name prefetch engine, with no lock of the engine held, with the
  // predicted (sequence number, name) candidates of a directory and the directory's id.
  using PrefetchCallback = std::function<void(
      const std::vector<std::pair<int64_t, std::string>>& candidates, file_id_t directory_id)>;
  // Makes the calling layer forget one directory entry (parent id, name).
  using InvalidateEntryCallback = std::function<void(file_id_t parent_id, const std::string&)>;

  virtual ~VolumeInterface() = default;

  // 0 (undefined) leaves the thread's mode as it is.
  virtual RpcRetryMode GetRpcRetryMode() = 0;
  // True when the file is open on this client; then *size_record and *mtime_ns receive its
  // latest size record (refreshed first unless `skip_refresh`) and the modification time
  // (ns) it still has to report.
  virtual bool MergeOpenFileSize(file_id_t file_id, bool skip_refresh,
                                 pbrpc::OSDWriteResponse* size_record, int64_t* mtime_ns) = 0;
  // Hands a new modification time (ns) to the file when it is open here.
  virtual void ApplySetAttrToOpenFile(file_id_t file_id, int64_t mtime_ns) = 0;
  // The shared file information of the file the open response names, created on first use.
  // `path` may be null.
  virtual std::shared_ptr<FileInfoInterface> GetFileInfoOrCreate(
      const std::string& global_file_id, file_id_t optional_parent_id, const std::string* path,
      bool preopen, const std::string& file_name, bool file_was_created,
      PrefetchCallback prefetch_callback, bool deferred_writeback, bool no_data_access,
      bool no_atime_update, InvalidateEntryCallback invalidate_entry) = 0;
  // The fast path of an open of a file already open here: *found (not null) says whether it
  // is open; a handle comes back when its stored open state serves `user_name` and the
  // flags. Never a handle for flags with O_TRUNC. `pagecache_store_cb` (may be empty) goes to
  // the file's I/O object when the open has to make it again.
  virtual std::unique_ptr<FileHandle> OpenFromOpenFile(
      file_id_t file_id, const std::string& user_name, uint32_t open_flags, bool no_handle,
      bool* found, PrefetchCallback prefetch_callback,
      const PagecacheStoreFunction& pagecache_store_cb, bool ignore_other_holders) = 0;
  // Deletes the file's data on the storage devices the descriptor names; throws on failure.
  virtual void DeleteFileDataOnStorage(const pbrpc::FileStorageDescriptor& descriptor) = 0;
  // `deleter` (not empty) runs at the file's last close when it is open here, else at once
  // on the calling thread (its exceptions then reach the caller).
  virtual void DeleteFileOnClose(file_id_t file_id, std::function<void()> deleter) = 0;
  // The file's mode, owner or ACL changed here: an open file forgets the access modes it
  // recorded per user, so its stored open state serves nobody on their strength.
  virtual void ForgetAccessModes(file_id_t file_id) = 0;
  // After an unlink: drops the path's mapping of open files (non-empty path) and tells the
  // open-file table.
  virtual void NotifyUnlink(const std::string& path) = 0;

  // ---- What the open files ask of their volume ----
  // A deferred write-back of `file_io`: calls file_info->RegisterDeferredWritebackInFlight()
  // under the volume's lock and, when that is true, waits for room within the volume's
  // background write-back limits and runs file_info->AsyncFlush on the "deferred_writeback"
  // pool; true when it scheduled one, false when the file's write-back is already in flight.
  // Each AsyncFlush ends with one AsyncFlushFinished.
  virtual bool MaybeScheduleAsyncFlush(std::shared_ptr<FileInfo> file_info,
                                       std::shared_ptr<FileIO> file_io) = 0;
  // A background write-back of `bytes` scheduled under `key` ended (well or not).
  virtual void AsyncFlushFinished(int64_t bytes, int64_t key) = 0;
  // The open file `global_file_id` (known by `path`) was frozen; `overlay` opens its new
  // overlay, under whose file id the volume files it from now on.
  virtual void AddSnapshot(const std::string& global_file_id, const std::string& path,
                           const pbrpc::openResponse& overlay) = 0;
  // Clears the file's special capabilities at the metadata service (setAttr with
  // clear_special_capabilities); throws on failure.
  virtual void ClearSpecialCapabilities(file_id_t file_id) = 0;
  // Sends an open (createOrOpen) through the volume's inode operations; throws on failure.
  virtual pbrpc::openResponse SendOpenRequest(const pbrpc::CreateOrOpenRequest& request,
                                              const pbrpc::UserCredentials& credentials) = 0;
  // The credentials of the operation the calling thread serves; none on a background thread.
  virtual std::optional<pbrpc::UserCredentials> GetCallerCredentials() = 0;
  // Drops the file's entry from the volume's metadata cache.
  virtual void InvalidateCache(file_id_t file_id) = 0;
  // What a pre-open of `file_name` in `parent_id` runs once its first data is prefetched: it
  // reports the completion to the volume's file-name prefetch engine. May be empty; may run
  // on any thread, under the file's detector lock, and after the volume is gone.
  virtual std::function<void()> MakePreOpenDoneCallback(file_id_t parent_id,
                                                        const std::string& file_name) = 0;
  // Whether opens feed a file-name prefetch engine now: without one, an open's prefetch
  // callback would be built and dropped unused. A volume that cannot tell says true.
  virtual bool HasFilenamePrefetch() { return true; }
};

}  // namespace kelvane
