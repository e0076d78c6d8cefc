// Files of the inode adapter: open and create (by inode, with the stale-id retry), the data
// and size operations on an open handle, its release, and the entry reply that create and the
// entry operations share.
#include <fcntl.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "base/kelvane_exception.h"
#include "base/time_units.h"
#include "file/file_handle.h"
#include "metrics/latency_histogram_metric.h"
#include "metrics/metric_status_page_note_filter.h"
#include "posix/fuse_options.h"
#include "posix/handle_operations.h"
#include "posix/lowlevel_adapter.h"
#include "posix/operation_frame.h"
#include "posix/posix_helper.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_scope.h"
#include "util/logging.h"
#include "volume/inode_operations.h"
#include "volume/multivolume_address_translator.h"

namespace kelvane {
namespace {

// Carries out file work on volumes for callers that name files by inode number. Open and create
// resolve the number to a volume's inode operations, run inside RunWithRevalidation so that a
// stale id gets a second attempt, and give the caller a FileHandle pointer as their last steps.
// Read, write, flush and the other data calls then work on that handle alone, until release takes
// it back and clears the caller's pointer. The bodies run in a catch chain, which turns exceptions
// into the returned error code. The small helpers in front turn volume answers into the inode
// numbers and cache timeouts that callers get.
MetricNoteFilters AdapterLatencyNotes() {
  // Built anew on each call, so the two histograms do not share filter objects. The limits are in
  // nanoseconds: a 40 second open lies above the 5 and 30 second limits and below the 120 second
  // one.
  return {new MetricUpperLimit(kLogInfo, 5 * kNanosPerSecond),
          new MetricUpperLimit(kLogWarning, 30 * kNanosPerSecond),
          new MetricUpperLimit(kLogError, 120 * kNanosPerSecond)};
}

LatencyHistogramMetric& OpenLatency() {
  // Created on the first call and kept through a plain pointer that is not deleted, so the metric
  // can still be used while other static objects are being destroyed.
  static LatencyHistogramMetric* const metric = new LatencyHistogramMetric(
      "/lowlevel/open/latency", "Histogram of lowlevel open latencies", AdapterLatencyNotes());
  return *metric;
}

LatencyHistogramMetric& ReleaseLatency() {
  static LatencyHistogramMetric* const metric =
      new LatencyHistogramMetric("/lowlevel/release/latency",
                                 "Histogram of lowlevel release latencies", AdapterLatencyNotes());
  return *metric;
}

// Registered at load, as the status pages expect.
[[maybe_unused]] const bool kLowlevelAdapterFilesAtLoad = (OpenLatency(), ReleaseLatency(), true);

// Turns a missing handle into an exception while ownership passes straight through. Open and
// create rely on it to hand out a non-null pointer whenever they return 0.
std::unique_ptr<FileHandle> RequireOpenedHandle(std::unique_ptr<FileHandle> handle) {
  if (handle == nullptr) ThrowUnusableAnswer("The open returned no file handle");
  return handle;
}

}  // namespace

// A thread without an operation context counts as having no explicit names, so its cache timeouts
// stay as they are.
bool LowlevelAdapter::CallerHasExplicitNames() {
  const OperationContext* context = GetCurrentOperationContext();
  return context != nullptr && context->HasExplicitNames();
}

// The result is borrowed from the shared pointer inside access, so access must outlive each use of
// it. Null operations are what the multi-volume root yields, and the operations that call this
// need a real volume.
InodeOperations* LowlevelAdapter::RequireVolumeOperations(const EffectiveVolumeAccess& access) {
  if (access.inode_operations == nullptr) {
    ThrowUnusableAnswer("effective_volume_access.inode_operations");
  }
  return access.inode_operations.get();
}

void LowlevelAdapter::EntryTimeouts(const EffectiveVolumeAccess& access, int* attribute_timeout,
                                    int* entry_timeout) const {
  // Both timeouts come from the volume's cache lifetime in whole seconds. With a lifetime of 60
  // the attributes get 60, and the entry gets 60 with default permissions or 0 without them.
  const int64_t ttl = RequireVolumeOperations(access)->GetCacheTtlSeconds();
  *attribute_timeout = static_cast<int>(ttl);
  // Without default permissions the kernel checks nothing itself: every lookup must reach us.
  *entry_timeout = options_->default_permissions_ ? *attribute_timeout : 0;
}

// Fills in the reply for one directory entry. The parent is needed only for its partition: with an
// empty volume name the file id alone would not say which volume it belongs to.
void LowlevelAdapter::ConvertEntryStat(const EffectiveVolumeAccess& access, const pbrpc::Stat& stat,
                                       const std::string& volume, uint64_t parent_internal,
                                       struct stat* stbuf, int* attribute_timeout) {
  // Attributes depend on the caller here, so a timeout of 0 keeps one caller's answer from being
  // reused for another. The pointer must not be null.
  if (CallerHasExplicitNames()) *attribute_timeout = 0;
  ConvertKelvaneStatToUnix(GetCredentialsCache(access), stat, stbuf);
  if (volume.empty()) {
    // Set after the conversion, so this number is the one that stands in st_ino. The parent's
    // global address supplies the partition and the stat supplies the file id.
    stbuf->st_ino = static_cast<ino_t>(
        ToKernelInode(translator_
                          ->GetGlobalAddressInSamePartition(global_ino_t(parent_internal),
                                                            file_id_t(stat.file_id()))
                          .get()));
  } else {
    stbuf->st_ino = static_cast<ino_t>(stat.file_id());
  }
}

// The volume reports a changed entry with its own file id for the directory, while the callback
// expects the number the kernel knows. The bound inode only lends its partition to the translation
// and is not used when a volume is named.
void LowlevelAdapter::ForwardEntryInvalidation(const std::string& volume,
                                               uint64_t bound_internal_inode,
                                               uint64_t directory_file_id,
                                               const std::string& name) {
  // Without a registered callback there is nobody to tell, and the translation is skipped as well.
  if (!invalidate_entry_) return;
  const uint64_t directory =
      volume.empty() ? ToKernelInode(translator_
                                         ->GetGlobalAddressInSamePartition(
                                             global_ino_t(bound_internal_inode),
                                             file_id_t(static_cast<int64_t>(directory_file_id)))
                                         .get())
                     : directory_file_id;
  invalidate_entry_(directory, name);
}

// The body may run twice, the second time with a replacement inode, so everything inside it must
// use ino and not the outer inode. The caller's handle pointer is written only once the open and
// the stat conversion have succeeded.
int LowlevelAdapter::open(const std::string& volume, uint64_t inode, int flags, FileHandle** fh,
                          struct stat* stbuf, int* attribute_timeout, int32_t* page_cache_mode,
                          const OpenDataCallback& data_callback, const pbrpc::IoPolicy* io_policy,
                          bool a, bool b, bool c) {
  // Taken outside the lambdas, because inside one __func__ would name the lambda's call operator
  // instead of this method.
  const char* const function = __func__;
  return RunWithRevalidation(volume, inode, [&](uint64_t ino) -> int {
    ScopedWatchedOperation operation(&watchdog_, kOpOpen);
    // Lives inside the retried body, so each attempt is recorded as a latency of its own.
    LatencyHistogramMetric::ScopeTimer timer(&OpenLatency());
    const uint64_t internal = ToInternalInode(ino);
    // The predicate lets the chain answer ESTALE instead of ENOENT for an inode that still has
    // lookups counted, and ESTALE is what makes RunWithRevalidation try again.
    return RunInCatchChain(function, EnoentIsStale(volume, internal), [&]() -> int {
      // Checked inside the chain so that a bad argument comes back as an error code. A null stbuf
      // is allowed here and merely skips the stat reply.
      if (fh == nullptr) ThrowInvalidArgument(function, "fh != nullptr");
      if (attribute_timeout == nullptr) {
        ThrowInvalidArgument(function, "attribute_timeout != nullptr");
      }
      pbrpc::Stat stat;
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/false,
                       /*open_if_required=*/true, &access);
      // Borrowed from access, which stays in scope until the end of this attempt.
      InodeOperations* operations = RequireVolumeOperations(access);

      OpenFileParameters parameters;
      parameters.snapshot_version = access.snapshot_version;
      parameters.file_id = access.file_or_directory_id;
      parameters.flags = static_cast<uint32_t>(ConvertOpenFlagsToSystemV(flags));
      // Tested on the platform's own flags, since O_DIRECT has different values on different
      // systems and the line above has already translated its copy.
      parameters.direct_io_requested = (flags & O_DIRECT) != 0;
      parameters.mount_time_ms = start_time_ms_;
      // Points at the local stat, which the open fills in and the conversion below reads.
      parameters.stat = &stat;
      // This is the caller's own variable, so the open may write to it even if a later step of
      // this attempt fails.
      parameters.attribute_timeout_s = attribute_timeout;
      parameters.page_cache_mode = page_cache_mode;
      parameters.data_callback = data_callback;
      parameters.io_policy_override = io_policy;
      // The three flags as the path adapter's open takes them.
      parameters.no_atime_update = a;
      parameters.no_encryption_keys = b;
      parameters.file_size_validation = c ? 1 : 0;
      // Captures the volume name and inode by value, so the callback does not depend on this stack
      // frame. It does hold the bare adapter pointer, so the adapter must outlive whoever keeps
      // the callback.
      parameters.invalidate_entry = [this, volume, internal](file_id_t directory,
                                                             const std::string& name) {
        ForwardEntryInvalidation(volume, internal, static_cast<uint64_t>(directory.get()), name);
      };
      std::unique_ptr<FileHandle> handle =
          RequireOpenedHandle(operations->OpenFileWithTruncateSize(parameters));
      // Converted before the handle is handed out: a stat we cannot use closes the file again.
      struct stat converted {};
      if (stbuf != nullptr) {
        // Starts from the caller's contents, so a field the conversion does not write keeps the
        // value it had.
        converted = *stbuf;
        ConvertKelvaneStatToUnix(GetCredentialsCache(access), stat, &converted);
        // Reports the number of this attempt: after a revalidation the caller sees the replacement
        // inode, not the one it passed in.
        converted.st_ino = static_cast<ino_t>(ino);
      }
      *fh = handle.release();
      // The callback is optional and receives the kernel's number, not the internal one.
      if (invalidate_inode_) invalidate_inode_(ino);
      // Has to come after the open, which was given the same pointer and could otherwise overwrite
      // the 0.
      if (CallerHasExplicitNames()) *attribute_timeout = 0;
      if (stbuf != nullptr) *stbuf = converted;
      return 0;
    });
  });
}

// What can go stale here is the parent, so the retry and the ENOENT rule apply to the directory
// and not to the new name. Unlike open, this requires the stat and both timeouts, because the
// reply describes a new directory entry.
int LowlevelAdapter::create(const std::string& volume, uint64_t parent, const char* name,
                            uint32_t mode, int flags, FileHandle** fh, struct stat* stbuf,
                            int* attribute_timeout, int* entry_timeout, int32_t* page_cache_mode) {
  const char* const function = __func__;
  return RunWithRevalidation(volume, parent, [&](uint64_t ino) -> int {
    ScopedWatchedOperation operation(&watchdog_, kOpCreate);
    const uint64_t internal_parent = ToInternalInode(ino);
    return RunInCatchChain(function, EnoentIsStale(volume, internal_parent), [&]() -> int {
      if (name == nullptr) ThrowInvalidArgument(function, "name != nullptr");
      if (fh == nullptr) ThrowInvalidArgument(function, "fh != nullptr");
      if (stbuf == nullptr) ThrowInvalidArgument(function, "stbuf != nullptr");
      if (attribute_timeout == nullptr) {
        ThrowInvalidArgument(function, "attribute_timeout != nullptr");
      }
      if (entry_timeout == nullptr) ThrowInvalidArgument(function, "entry_timeout != nullptr");
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, internal_parent, /*allow_multi_volume_root=*/false,
                       /*open_if_required=*/true, &access);
      InodeOperations* operations = RequireVolumeOperations(access);
      pbrpc::Stat stat;
      // Bound to the parent of this attempt, so entries reported later are translated through the
      // partition in which the file was created.
      const InodeOperations::InvalidateEntryCallback forwarder =
          [this, volume, internal_parent](file_id_t directory, const std::string& entry) {
            ForwardEntryInvalidation(volume, internal_parent,
                                     static_cast<uint64_t>(directory.get()), entry);
          };
      // Mode and umask travel separately; the mask is not applied to the mode here. Direct I/O is
      // passed as false whatever the flags contain.
      std::unique_ptr<FileHandle> handle = RequireOpenedHandle(operations->Create(
          access.snapshot_version, access.file_or_directory_id, name,
          static_cast<uint32_t>(ConvertOpenFlagsToSystemV(flags)), /*direct_io_requested=*/false,
          mode, options_->umask_, forwarder, &stat, page_cache_mode));
      // Results are gathered in locals first. If the conversion throws, the unique_ptr still owns
      // the handle and the caller's variables are unchanged; the assignments after it cannot fail.
      int attribute_timeout_s = 0;
      int entry_timeout_s = 0;
      EntryTimeouts(access, &attribute_timeout_s, &entry_timeout_s);
      struct stat converted = *stbuf;
      ConvertEntryStat(access, stat, volume, internal_parent, &converted, &attribute_timeout_s);
      *fh = handle.release();
      *stbuf = converted;
      *attribute_timeout = attribute_timeout_s;
      *entry_timeout = entry_timeout_s;
      return 0;
    });
  });
}

// Works on the handle alone, so no inode is resolved and nothing is retried under a new id. The
// return value is whatever the handle's Read gives, or the chain's error code.
int LowlevelAdapter::read(ReadResultView* result, uint64_t size, int64_t offset, FileHandle* fh) {
  TraceScope trace("LowlevelAdapter::read::begin", "LowlevelAdapter::read::end");
  ScopedWatchedOperation operation(&watchdog_, kOpRead, OfferStart::kToIo);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (result == nullptr) ThrowInvalidArgument(function, "result != nullptr");
    if (fh == nullptr) {
      ThrowInvalidArgument(function,
                           "Crashing since read() was called on a file which was not "
                           "opened.");
    }
    // The count comes back as an int.
    if (size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      ThrowInvalidArgument(function, "read size " + std::to_string(size) + " too large");
    }
    return fh->Read(result, Range(offset, static_cast<int64_t>(size)), FileIoCallback(),
                    /*block_marker=*/nullptr);
  });
}

int64_t LowlevelAdapter::write(const char* buf, uint64_t size, int64_t offset, FileHandle* fh,
                               bool sync, bool flag, const FileIoCallback& callback) {
  TraceScope trace("LowlevelAdapter::write::begin", "LowlevelAdapter::write::end");
  ScopedWatchedOperation operation(&watchdog_, kOpWrite);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int64_t {
    if (buf == nullptr) ThrowInvalidArgument(function, "buf != nullptr");
    if (fh == nullptr) {
      ThrowInvalidArgument(function,
                           "Crashing since write() was called on a file which was not "
                           "opened.");
    }
    // Range takes signed 64-bit lengths, so a larger unsigned size would turn negative in the cast
    // below. The result is 64 bits wide too, which is why the limit is higher than for read.
    if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      ThrowInvalidArgument(function, "write size " + std::to_string(size) + " too large");
    }
    return fh->Write(buf, Range(offset, static_cast<int64_t>(size)), sync, flag, callback);
  });
}

int LowlevelAdapter::flush(FileHandle* fh, uint64_t lock_owner) {
  ScopedWatchedOperation operation(&watchdog_, kOpFlush);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (fh == nullptr) {
      ThrowInvalidArgument(function,
                           "Crashing since flush() was called on a file which was not "
                           "opened.");
    }
    // A close may run on any descriptor of the owner; a lock that cannot be released now must
    // not keep the data from being flushed.
    try {
      // Comes before the flush, and a KelvaneException from it is dropped, so the result of this
      // call reflects the flush and not the locks.
      fh->ReleaseLocksOfOwner(lock_owner);
    } catch (const KelvaneException&) {
    }
    fh->Flush();
    return 0;
  });
}

int LowlevelAdapter::fsync(FileHandle* fh, bool datasync) {
  // Opens no operation scope and makes no null check here: the watchdog and the handle go to the
  // helper as they are.
  return SyncFileHandle(&watchdog_, fh, datasync);
}

// Ends the life of a handle given out by open or create. A second call with the same variable
// finds null there and gets an error instead of closing twice.
int LowlevelAdapter::release(FileHandle** fh) {
  LatencyHistogramMetric::ScopeTimer timer(&ReleaseLatency());
  ScopedWatchedOperation operation(&watchdog_, kOpRelease);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (fh == nullptr || *fh == nullptr) {
      ThrowInvalidArgument(function,
                           "Crashing since release() was called on a file which was not opened.");
    }
    // Release deletes the handle also when the close fails: the caller's pointer goes first.
    FileHandle* const handle = std::exchange(*fh, nullptr);
    handle->Release(/*path=*/nullptr);
    return 0;
  });
}

// Drops the owner's locks first, since that needs a live handle, then closes through the other
// overload. A null handle skips the lock step and is reported by that overload.
int LowlevelAdapter::release(FileHandle** fh, uint64_t lock_owner) {
  const char* const function = __func__;
  int lock_result = 0;
  if (fh != nullptr && *fh != nullptr) {
    FileHandle* const handle = *fh;
    // Covers only the lock release; the scope ends before the handle is closed.
    ScopedRpcRetryMode retry_mode(kRetryInteractive);
    // A KelvaneException is logged and leaves 0 here, so only another kind of exception can make
    // lock_result an error.
    lock_result = RunInCatchChain(function, [&]() -> int {
      try {
        handle->ReleaseLocksOfOwner(lock_owner);
      } catch (const KelvaneException& e) {
        KLOG_WARNING << "Failed to release all locks of owner " << lock_owner << " for file "
                     << handle->GetGlobalFileId() << " because " << e.what();
      }
      return 0;
    });
  }
  // The handle goes whatever happened to its locks.
  const int result = release(fh);
  // An error from the close wins. With -5 from the locks and 0 from the close the caller gets -5;
  // with -28 from the close it gets -28.
  return result != 0 ? result : lock_result;
}

// Takes the new size from stbuf->st_size and then reuses stbuf for the attributes after the
// truncation, so it is both input and output.
int LowlevelAdapter::ftruncate(const std::string& volume, uint64_t inode, bool clear,
                               struct stat* stbuf, FileHandle* fh, int* attribute_timeout) {
  const char* const function = __func__;
  const uint64_t internal = ToInternalInode(inode);
  // Declared outside the block because the getattr below needs it after the operation scope has
  // ended.
  uint64_t truncated_inode = 0;
  int result = 0;
  {
    ScopedWatchedOperation operation(&watchdog_, kOpFtruncate);
    result = RunInCatchChain(function, [&]() -> int {
      if (fh == nullptr) {
        ThrowInvalidArgument(function,
                             "Crashing since ftruncate() was executed on a file which was not "
                             "opened. Id: " +
                                 std::to_string(internal));
      }
      if (stbuf == nullptr) ThrowInvalidArgument(function, "stbuf != nullptr");
      if (attribute_timeout == nullptr) {
        ThrowInvalidArgument(function, "attribute_timeout != nullptr");
      }
      // Opens the volume when needed and refuses inodes of no volume.
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/false,
                       /*open_if_required=*/true, &access);
      fh->Truncate(static_cast<int64_t>(stbuf->st_size), clear);
      // Asked after the truncation, so the attributes fetched below belong to the file the handle
      // refers to now, even if its id differs from the inode passed in.
      const file_id_t file_id = fh->GetFileId();
      truncated_inode =
          volume.empty()
              ? translator_->GetGlobalAddressInSamePartition(global_ino_t(internal), file_id).get()
              : static_cast<uint64_t>(file_id.get());
      return 0;
    });
  }
  // On failure the attributes are not fetched, and stbuf still holds the requested size.
  if (result != 0) return result;
  // Runs after the watched scope is closed, so the truncation is not still counted as running
  // while the attributes are fetched.
  return getattr(volume, ToKernelInode(truncated_inode), stbuf, attribute_timeout,
                 /*volume_attributes=*/nullptr);
}

int LowlevelAdapter::fallocate(FileHandle* fh, bool zero_range, int64_t offset, int64_t length) {
  ScopedWatchedOperation operation(&watchdog_, kOpFallocate);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (fh == nullptr) {
      ThrowInvalidArgument(function, "fallocate() was called on a file which was not opened.");
    }
    fh->Fallocate(zero_range, offset, length, FileIoCallback());
    return 0;
  });
}

}  // namespace kelvane
