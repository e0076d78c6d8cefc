// Open, create and truncate: one createOrOpen per open (one more after a concurrent
// modification), the answer turned into a file-layer handle, the file entered into the
// metadata cache, and the page-cache decision of the kernel adapter.
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <google/protobuf/arena.h>

#include "base/kelvane_exception.h"
#include "cache/storage_io.h"
#include "file/file_handle.h"
#include "file/file_handle_implementation.h"
#include "file/file_info_interface.h"
#include "file/helper.h"
#include "options/options.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "time/time_sync.h"
#include "util/logging.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_metrics.h"
#include "volume/prefetch_exclusion_interface.h"

namespace kelvane {

namespace {

// The flag bits are the protocol's own, not those of the local fcntl.h. Callers' flags are tested
// against them and sent unchanged, so they must already use this numbering.
constexpr uint32_t kOpenWriteOnly = pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY;
constexpr uint32_t kOpenCreate = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT;
constexpr uint32_t kOpenTruncate = pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC;

// Page-cache decisions.
constexpr int32_t kNoPageCache = 0;
// The answer when nothing proves the cached pages current; DecidePageCacheMode falls back to it.
constexpr int32_t kInvalidatePageCache = 1;
constexpr int32_t kKeepPageCache = 2;

// Room for a create's or open's request (volume, name, flags and the rest).
constexpr size_t kOpenRequestArenaBytes = 1024;
// The open answer's arena blocks, its first one included, stay below the size from which the
// C library's malloc sweeps its fast bins on every request (about 1 KiB).
constexpr size_t kOpenAnswerArenaBytes = 896;

// An open answer on an arena that starts in the answer's own block, shared from the start:
// the file keeps it as its open state without a copy, and parsing it costs a few allocations
// instead of one per part.
std::shared_ptr<pbrpc::openResponse> MakeSharedOpenResponse() {
  // Member order matters: the arena starts in first_block and the message lives on the arena, so
  // the block is declared first and destroyed last. The message has no destructor call of its own;
  // it goes with the arena.
  struct Held {
    // Not value-initialised: the block needs no zeroing.
    Held() {}
    alignas(16) char first_block[kOpenAnswerArenaBytes];
    google::protobuf::Arena arena{StorageMessageArenaOptions(
        first_block, kOpenAnswerArenaBytes, kOpenAnswerArenaBytes)};
    pbrpc::openResponse* const response =
        google::protobuf::Arena::CreateMessage<pbrpc::openResponse>(&arena);
  };
  // With the shared pointer's counts in front, still one small allocation.
  static_assert(sizeof(Held) + 32 <= 1000);
  auto held = std::make_shared<Held>();
  pbrpc::openResponse* const response = held->response;
  // The aliasing constructor yields a pointer to the message that shares the count of the whole
  // Held. Dropping the last copy therefore destroys the arena and its block along with the
  // message.
  return std::shared_ptr<pbrpc::openResponse>(std::move(held), response);
}

// The parent the open's cache entry goes under: the caller's, else the answer's.
file_id_t OpenParentId(const OpenFileParameters& parameters, const pbrpc::openResponse& response) {
  // Id 0 stands for "parent not given". With 0 from the caller and 12 in the answer the result is
  // 12; with 5 from the caller it stays 5, whatever the answer says. If neither names a parent the
  // result is 0, which FinishOpen checks for.
  if (parameters.parent_id == file_id_t(0) && response.has_parent_id()) {
    return file_id_t(response.parent_id());
  }
  return parameters.parent_id;
}

}  // namespace

// Opens by id with neither parent nor name set, so both are taken from the service's answer. The
// stat is a local that the synchronous open fills and this method then drops.
std::unique_ptr<FileHandle> InodeOperations::Open(int64_t snapshot_version, file_id_t file_id,
                                                  uint32_t flags, bool direct_io_requested,
                                                  int64_t mount_time_ms, int32_t* page_cache_mode,
                                                  bool no_atime_update,
                                                  const pbrpc::IoPolicy* io_policy_override,
                                                  bool no_encryption_keys) {
  pbrpc::Stat stat;
  OpenFileParameters parameters;
  parameters.snapshot_version = snapshot_version;
  parameters.file_id = file_id;
  parameters.flags = flags;
  parameters.direct_io_requested = direct_io_requested;
  parameters.mount_time_ms = mount_time_ms;
  parameters.stat = &stat;
  parameters.page_cache_mode = page_cache_mode;
  parameters.no_atime_update = no_atime_update;
  parameters.io_policy_override = io_policy_override;
  parameters.no_encryption_keys = no_encryption_keys;
  return OpenFileWithTruncateSize(parameters);
}

// Unlike Open, this hands the caller's own stat and timeout pointers down, and lets the caller
// choose whether its I/O policy is merged into the service's or replaces it.
std::unique_ptr<FileHandle> InodeOperations::OpenWithAttributes(
    int64_t snapshot_version, file_id_t file_id, uint32_t flags, bool direct_io_requested,
    int64_t mount_time_ms, pbrpc::Stat* stat, int32_t* attribute_timeout_s,
    int32_t* page_cache_mode, const pbrpc::IoPolicy* io_policy_override,
    bool merge_io_policy_override, bool no_encryption_keys) {
  // A preliminary value, which stays in place if the open throws. A successful open writes the
  // timeout again, from GetAttrHelper when an open file served it and from FinishOpen otherwise.
  if (attribute_timeout_s != nullptr) {
    *attribute_timeout_s = static_cast<int32_t>(metadata_cache_->GetTtlSeconds());
  }
  OpenFileParameters parameters;
  parameters.snapshot_version = snapshot_version;
  parameters.file_id = file_id;
  parameters.flags = flags;
  parameters.direct_io_requested = direct_io_requested;
  parameters.mount_time_ms = mount_time_ms;
  parameters.stat = stat;
  parameters.attribute_timeout_s = attribute_timeout_s;
  parameters.page_cache_mode = page_cache_mode;
  parameters.io_policy_override = io_policy_override;
  parameters.merge_io_policy_override = merge_io_policy_override;
  parameters.no_encryption_keys = no_encryption_keys;
  return OpenFileWithTruncateSize(parameters);
}

// Names the file by parent and name and leaves the file id unset, which skips the open-file
// shortcut and selects the parent/name form of the request. The flags are not extended here:
// without the create bit in them, FinishOpen does not report or list the file as created.
std::unique_ptr<FileHandle> InodeOperations::Create(int64_t snapshot_version, file_id_t parent_id,
                                                    const std::string& name, uint32_t flags,
                                                    bool direct_io_requested, uint32_t mode,
                                                    int32_t umask,
                                                    const InvalidateEntryCallback& invalidate_entry,
                                                    pbrpc::Stat* stat, int32_t* page_cache_mode) {
  OpenFileParameters parameters;
  parameters.snapshot_version = snapshot_version;
  parameters.parent_id = parent_id;
  parameters.name = name;
  parameters.flags = flags;
  parameters.direct_io_requested = direct_io_requested;
  parameters.mode = mode;
  parameters.umask = umask;
  parameters.stat = stat;
  parameters.page_cache_mode = page_cache_mode;
  parameters.invalidate_entry = invalidate_entry;
  return OpenFileWithTruncateSize(parameters);
}

// Sends a single createOrOpen and returns the bare answer: no file handle is made, the metadata
// cache is not touched and nothing is retried here. OpenFromResponse can turn such an answer into
// a handle.
pbrpc::openResponse InodeOperations::SendOpenRequest(const pbrpc::CreateOrOpenRequest& request,
                                                     const pbrpc::UserCredentials& credentials) {
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  metrics.lookups.Increment();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
  pbrpc::openResponse response;
  RpcControl control;
  // The control only borrows the credentials, so they have to stay alive until Wait has returned.
  control.SetBorrowedDelegationCredentials(credentials);
  posix_file_service_->createOrOpen(&control, &request, &response);
  control.Wait();
  return response;
}

// Truncation is an open with the truncate flag: FinishOpen cuts the file to truncate_size while
// opening it, and this method then flushes and closes the handle. For a size of 4096, the open
// requests write-only plus truncate and TruncateAtOSD receives 4096.
void InodeOperations::Truncate(file_id_t file_id, int64_t size, bool clear_special_capabilities,
                               const InvalidateEntryCallback& invalidate_entry) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  // OpenFileWithTruncateSize sets up a retry mode of its own for the open; this one covers the
  // flush and close that follow it.
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  if (size < 0) {
    KLOG_ERROR << "Truncate on " << volume_uuid_ << ":" << file_id.get()
               << " rejected due to negative file size: " << size;
    throw PosixErrorException(EINVAL, "Negative size");
  }
  pbrpc::Stat stat;
  OpenFileParameters parameters;
  parameters.file_id = file_id;
  parameters.flags = kOpenWriteOnly | kOpenTruncate;
  parameters.truncate_size = size;
  parameters.stat = &stat;
  parameters.clear_special_capabilities = clear_special_capabilities;
  parameters.invalidate_entry = invalidate_entry;
  std::unique_ptr<FileHandle> handle = OpenFileWithTruncateSize(parameters);
  if (handle == nullptr) return;
  try {
    // Flushed before the close so that a failure reaches the caller as an exception of Truncate.
    // The handle is closed on that path too.
    handle->Flush();
  } catch (...) {
    handle->Close();
    throw;
  }
  handle->Close();
}

// Without a callback, a name that turns out to be stale is still dropped from the metadata cache,
// but InvalidateEntry can then only log that the kernel's entry stays.
void InodeOperations::Truncate(file_id_t file_id, int64_t size, bool clear_special_capabilities) {
  Truncate(file_id, size, clear_special_capabilities, InvalidateEntryCallback());
}

// Tries a file already open in this process first, then asks the service. The answer passes
// through OpenWithResponse, which makes the handle, and FinishOpen, which truncates and updates
// the cache. Callers must cope with a null result, for instance when no_request_if_open is set and
// the file is open but yields no handle.
std::unique_ptr<FileHandle> InodeOperations::OpenFileWithTruncateSize(
    const OpenFileParameters& parameters) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  if (parameters.truncate_size < 0) throw PosixErrorException(EINVAL, "Negative size");

  // Generated once, so that the open-file lookup, both possible requests and the handle act for
  // the same user.
  const pbrpc::UserCredentials credentials = GenerateUserCredentials();
  const pbrpc::IoPolicy* override_policy = parameters.io_policy_override;
  // Precedence of the retry mode: the caller's override wins, then the mode in the answer's
  // effective policy, then the volume's. Until an answer has arrived, only the first and the last
  // are available.
  const bool override_sets_retry_mode =
      override_policy != nullptr && override_policy->has_rpc_retry_mode();
  ScopedRpcRetryMode retry_mode(override_sets_retry_mode
                                    ? RpcRetryModeFromConfig(override_policy->rpc_retry_mode())
                                    : VolumeRetryMode());

  OperationContext* context = GetCurrentOperationContext();
  VolumeInterface::PrefetchCallback prefetch;
  // The callback clones the caller's context: only for an engine that may use it. One set up
  // meanwhile misses this open, as it would have missed the ones before.
  if (open_volume_->HasFilenamePrefetch() &&
      (file_prefetch_ignore_list_ == nullptr ||
       file_prefetch_ignore_list_->MayTriggerPrefetch(context->GetPid()))) {
    prefetch = MakePreOpenCallback(parameters);
  }

  // A file already open here may serve the open from its stored state.
  if (parameters.file_id.get() >= 1) {
    bool found = false;
    // The prefetch callback is passed as a copy, because the request path below still needs it
    // when no open file serves this call.
    std::unique_ptr<FileHandle> handle = open_volume_->OpenFromOpenFile(
        parameters.file_id, credentials.username(), parameters.flags,
        /*no_handle=*/parameters.preopen, &found, prefetch, parameters.data_callback,
        /*ignore_other_holders=*/false);
    if (handle != nullptr) {
      // This path bypasses DecidePageCacheMode, so it also leaves no record in open_history_ for
      // later opens to compare with.
      if (parameters.page_cache_mode != nullptr) *parameters.page_cache_mode = kKeepPageCache;
      int32_t attribute_timeout_s = 0;
      int32_t entry_timeout_s = 0;
      pbrpc::Stat unwanted;
      // There is no open answer to take attributes from here, so they are fetched separately.
      // GetAttrHelper needs somewhere to write even if the caller wants no stat, hence `unwanted`.
      // If it throws, the handle is closed first, since the caller never gets to see it.
      try {
        GetAttrHelper(parameters.snapshot_version, parameters.file_id,
                      parameters.stat != nullptr ? parameters.stat : &unwanted,
                      /*exclude_posix_attrs=*/false, /*exclude_xattrs=*/true,
                      /*exclude_acl=*/true, &attribute_timeout_s, &entry_timeout_s);
      } catch (...) {
        handle->Close();
        throw;
      }
      if (parameters.attribute_timeout_s != nullptr) {
        *parameters.attribute_timeout_s = attribute_timeout_s;
      }
      return handle;
    }
    // The caller asked for no request if the file is open: null tells it that the file was found
    // but gave no handle. A file that was not found still goes to the service.
    if (found && parameters.no_request_if_open) return nullptr;
  }

  // The block is declared before its arena and so outlives it. The request is built once and sent
  // again unchanged if the loop below makes a second attempt.
  alignas(16) char request_block[kOpenRequestArenaBytes];
  google::protobuf::Arena request_arena(
      StorageMessageArenaOptions(request_block, sizeof(request_block)));
  pbrpc::CreateOrOpenRequest& request =
      *google::protobuf::Arena::CreateMessage<pbrpc::CreateOrOpenRequest>(&request_arena);
  request.set_volume_uuid(volume_uuid_);
  // Exactly one way of naming the file is filled in: the id if there is one, otherwise parent and
  // name.
  if (parameters.file_id.get() >= 1) {
    request.set_open_file_id(parameters.file_id.get());
  } else {
    request.set_parent_id(parameters.parent_id.get());
    request.set_file_name(parameters.name);
  }
  request.set_flags(parameters.flags);
  request.set_mode(parameters.mode);
  request.set_attributes(parameters.attributes);
  request.set_snapshot_version(parameters.snapshot_version);
  // An estimate of zero or less means none is known, and the field then stays unset.
  if (parameters.estimated_file_size > 0) {
    request.set_estimated_file_size(parameters.estimated_file_size);
  }
  request.set_do_placement_if_missing(parameters.do_placement_if_missing);
  // Either the caller or the volume-wide option is enough to suppress the access-time update; a
  // caller cannot switch it back on against the option.
  request.set_no_atime_update(parameters.no_atime_update || options_->no_atime_);
  request.set_no_encryption_keys(parameters.no_encryption_keys);
  // The parameter is a plain number. One that names no mode of the enum is left out of the request
  // instead of being cast to an invalid value.
  if (pbrpc::CreateOrOpenRequest::OpenByIdMode_IsValid(parameters.open_by_id_mode)) {
    request.set_open_by_id_mode(
        static_cast<pbrpc::CreateOrOpenRequest::OpenByIdMode>(parameters.open_by_id_mode));
  }
  request.set_clear_special_capabilities(parameters.clear_special_capabilities);
  if (std::optional<uint32_t> umask = RequestUmask(parameters.umask)) request.set_umask(*umask);

  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  // Only selects the metrics. A create or truncate counts as an update; opening an existing file
  // write-only without either flag counts as a lookup.
  const bool is_write = (parameters.flags & (kOpenCreate | kOpenTruncate)) != 0;
  // At most two rounds. Only a concurrent modification reported while the answer is being turned
  // into a handle starts the second; errors of the request itself leave the loop at once. Each
  // round gets a fresh answer, because the file layer may still hold the earlier one.
  for (int attempt = 1;; ++attempt) {
    // Shared from the start: the file keeps this answer as its open state without a copy.
    const std::shared_ptr<pbrpc::openResponse> shared_response = MakeSharedOpenResponse();
    pbrpc::openResponse& response = *shared_response;
    {
      (is_write ? metrics.updates : metrics.lookups).Increment();
      LatencyHistogramMetric::ScopeTimer timer(is_write ? &metrics.write_latency
                                                        : &metrics.read_latency);
      RpcControl control;
      // `credentials` outlives the synchronous call.
      control.SetBorrowedDelegationCredentials(credentials);
      try {
        posix_file_service_->createOrOpen(&control, &request, &response);
        control.Wait();
      } catch (const PosixErrorException& e) {
        // The service knows a name that the cached listing of the parent may lack. Dropping those
        // entries keeps later lookups from repeating the outdated view; the error still goes to
        // the caller.
        if (e.posix_errno() == EEXIST) {
          metadata_cache_->InvalidateDirEntries(parameters.snapshot_version, parameters.parent_id,
                                                parameters.name);
        }
        throw;
      }
    }
    // A reference into the answer, valid for this round because shared_response keeps the message
    // alive, including in the catch block below.
    const std::string& global_file_id =
        response.file_storage_descriptor().access_capability().global_file_id();
    // Checked before any file information or handle exists, so there is nothing to close when the
    // open is refused.
    if (kDisableExternalLocationIo.Get() && response.has_external_location()) {
      throw PosixErrorException(
          EIO,
          "Reading file data from external location is disabled. Refusing to open external "
          "file " +
              global_file_id);
    }
    // A stat nobody reads is not copied: the adapter's open is one such caller.
    if (parameters.stat != nullptr) *parameters.stat = response.stat();

    // The override is written into the answer itself, so that everything reading the effective
    // policy later sees it. Suppose the service sends defer_close_up_to_s = 10 and the override
    // sets only a page-cache mode: merging keeps the 10, while replacing drops it and the close is
    // no longer deferred on its account.
    if (override_policy != nullptr) {
      pbrpc::IoPolicy* policy = response.mutable_effective_io_policy();
      if (parameters.merge_io_policy_override) {
        policy->MergeFrom(*override_policy);
      } else {
        *policy = *override_policy;
      }
    }
    // Takes effect before the handle is made, so it covers the truncate in FinishOpen and a second
    // request as well. An override that sets its own retry mode keeps it.
    if (!override_sets_retry_mode && response.effective_io_policy().has_rpc_retry_mode()) {
      SetThreadRpcRetryMode(
          RpcRetryModeFromConfig(response.effective_io_policy().rpc_retry_mode()));
    }

    try {
      // The prefetch callback is copied in, not moved, so that a second round still has it.
      return OpenWithResponse(parameters, shared_response, credentials, prefetch);
    } catch (const ErrorResponseException& e) {
      // The second failure is passed on whatever its type. When a truncate in FinishOpen failed,
      // the handle of the first round is already closed by the time this runs.
      if (attempt > 1 || e.error_type() != pbrpc::CONCURRENT_MODIFICATION) throw;
      KLOG_INFO << "Could not open file " << global_file_id << " due to error " << e.what()
                << ". Retrying";
    }
  }
}

// Takes an answer obtained outside OpenFileWithTruncateSize and copies it, because the handle
// shares ownership of its answer. The steps around the request do not happen here: no policy
// override is applied, no retry mode is set and a concurrent modification is not retried. The
// caller must supply a stat; null fails the check.
std::unique_ptr<FileHandle> InodeOperations::OpenFromResponse(
    const OpenFileParameters& parameters, const pbrpc::openResponse& response,
    const pbrpc::UserCredentials& credentials) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  KCHECK(parameters.stat != nullptr);
  *parameters.stat = response.stat();
  // The caller opened the file elsewhere: no file-name pre-open follows from it.
  return OpenWithResponse(parameters, std::make_shared<const pbrpc::openResponse>(response),
                          credentials, /*prefetch=*/nullptr);
}

// Common end of both open paths: validates the answer, finds or creates the shared file
// information, makes a handle on it and lets FinishOpen complete the work. Errors leave as
// exceptions, which OpenFileWithTruncateSize may answer with a second request.
std::unique_ptr<FileHandle> InodeOperations::OpenWithResponse(
    const OpenFileParameters& parameters,
    std::shared_ptr<const pbrpc::openResponse> shared_response,
    const pbrpc::UserCredentials& credentials, VolumeInterface::PrefetchCallback prefetch) {
  const pbrpc::openResponse& response = *shared_response;
  // The descriptor carries the global file id under which the file information is looked up, so
  // nothing below can work without it.
  if (!response.has_file_storage_descriptor()) {
    KLOG_ERROR << "The open answer for file " << response.stat().file_id() << " of volume "
               << volume_uuid_ << " carries no file storage descriptor";
    throw PosixErrorException(EIO, "Open answer without file storage descriptor");
  }
  const pbrpc::FileStorageDescriptor& descriptor = response.file_storage_descriptor();
  // Answers that point to an external location are exempt from this check; all others must carry a
  // complete descriptor.
  if (!response.has_external_location()) {
    CheckFileStorageDescriptor(descriptor, /*allow_incomplete=*/false);
  }
  const file_id_t parent_id = OpenParentId(parameters, response);
  const pbrpc::IoPolicy& policy = response.effective_io_policy();
  // Either delay is enough: with defer_close_up_to_s = 5 and a writeback delay of 0 this is true.
  const bool deferred_writeback =
      policy.defer_writeback_after_close_up_to_s() > 0 || policy.defer_close_up_to_s() > 0;
  const int64_t snapshot_version = parameters.snapshot_version;
  // The snapshot version and the callback are captured by value because the file information may
  // outlive `parameters`. `this` is a plain pointer, so these InodeOperations must still exist
  // whenever the file layer calls back.
  InvalidateEntryCallback invalidate = [this, snapshot_version,
                                        callback = parameters.invalidate_entry](
                                           file_id_t invalid_parent_id, const std::string& name) {
    InvalidateEntry(snapshot_version, invalid_parent_id, name, callback);
  };
  std::shared_ptr<FileInfoInterface> file_info = open_volume_->GetFileInfoOrCreate(
      descriptor.access_capability().global_file_id(), parent_id, /*path=*/nullptr,
      parameters.preopen, response.file_name(), response.file_was_created(), std::move(prefetch),
      deferred_writeback, /*no_data_access=*/false,
      parameters.no_atime_update || options_->no_atime_, std::move(invalidate));
  KCHECK(file_info != nullptr) << "no file information for "
                               << descriptor.access_capability().global_file_id();

  const int32_t validation = parameters.file_size_validation;
  // The condition is the whole "or" expression. If it holds, a validation of 0, 1 or 2 becomes 1,
  // 2 or 3; otherwise it becomes 0, 2 or 4. The two cases coincide only for 1.
  const int32_t validation_mode =
      options_->nofscheck_ || response.underlay_file_storage_descriptor_size() > 0 ? validation + 1
                                                                                   : 2 * validation;
  // A pre-open's first data, once prefetched, is news for the file-name prefetch engine.
  std::function<void()> preopen_done;
  // The answer's file name is preferred here and the caller's is the fallback; FinishOpen chooses
  // the other way round.
  if (parameters.preopen) {
    preopen_done = open_volume_->MakePreOpenDoneCallback(
        parent_id, response.file_name().empty() ? parameters.name : response.file_name());
  }
  std::unique_ptr<FileHandle> handle = file_info->CreateFileHandle(
      shared_response, parameters.flags, parameters.direct_io_requested, validation_mode,
      credentials, parameters.may_retry_open, parameters.preopen, std::move(preopen_done),
      parameters.data_callback);
  // Passed by pointer so that FinishOpen can close the handle or set its path while ownership
  // stays here. The handle may be null, and FinishOpen tests for that.
  FinishOpen(parameters, response, credentials, file_info.get(), &handle);
  return handle;
}

// The order counts: the page-cache decision reads the file size before the truncate changes it,
// and the cache is updated only after the truncate has succeeded, so a failed one leaves no entry
// behind.
void InodeOperations::FinishOpen(const OpenFileParameters& parameters,
                                 const pbrpc::openResponse& response,
                                 const pbrpc::UserCredentials& credentials,
                                 FileInfoInterface* file_info,
                                 std::unique_ptr<FileHandle>* handle) {
  const pbrpc::Stat& stat = response.stat();
  if (parameters.page_cache_mode != nullptr) {
    // An open without a file id (a create) is decided before the size is looked at: it is
    // not read for one.
    const pbrpc::OSDWriteResponse size_record =
        *handle != nullptr && parameters.file_id.get() != 0
            ? (*handle)->GetFileSizeAsWriteResponse()
            : pbrpc::OSDWriteResponse();
    *parameters.page_cache_mode =
        DecidePageCacheMode(parameters.file_id, response, stat, parameters.mount_time_ms,
                            /*force_invalidate=*/false, /*force_invalidate_2=*/false, size_record);
  }

  // A file this request has just created, with no truncate epoch issued, is empty already and is
  // skipped. A file that existed before, or a new one that did get an epoch, is truncated.
  if ((parameters.flags & kOpenTruncate) != 0 &&
      !(response.file_was_created() && !response.has_issued_truncate_epoch())) {
    try {
      file_info->TruncateAtOSD(response.issued_truncate_epoch(), parameters.truncate_size);
    } catch (const KelvaneException&) {
      // The exception keeps the handle from reaching the caller, so it has to be closed here.
      if (*handle != nullptr) (*handle)->Close();
      throw;
    }
  }

  // Both conditions are needed: the answer's word alone does not count if the caller did not ask
  // for a create.
  const bool created = (parameters.flags & kOpenCreate) != 0 && response.file_was_created();
  if (parameters.created != nullptr) *parameters.created = created;

  const file_id_t parent_id = OpenParentId(parameters, response);
  const std::string& name = parameters.name.empty() ? response.file_name() : parameters.name;
  std::string path_in_volume;
  // The cache lists a created file under its parent; an answer that names no parent only
  // refreshes the file's own entry.
  metadata_cache_->UpdateAfterFileOpen(
      credentials.username(), parameters.snapshot_version, file_id_t(stat.file_id()), parent_id,
      name, stat, created && parent_id != file_id_t(0), options_->readdir_chunk_size_,
      &path_in_volume, /*exclude_posix_attrs=*/false, /*exclude_xattrs=*/true,
      /*exclude_acl=*/!stat.has_acl());

  if (parameters.attribute_timeout_s != nullptr) {
    *parameters.attribute_timeout_s = static_cast<int32_t>(metadata_cache_->GetTtlSeconds());
  }

  // path_in_volume is filled by the cache update above and stays empty if the cache cannot tell
  // the path. It is appended without a separator and so must bring its own leading slash: volume
  // "vol" and "/a/b" give "/vol/a/b".
  if (!volume_name_.empty() && !path_in_volume.empty() && !parameters.path_known) {
    const std::string path = "/" + volume_name_ + path_in_volume;
    file_info->SetPath(path);
    // The cast gives null both for a missing handle and for one of another class; either way only
    // the file information receives the path.
    if (auto* implementation = dynamic_cast<FileHandleImplementation*>(handle->get())) {
      implementation->SetPath(path);
    }
  }

  // Opened by an id that now names another version of the file: the names that lead to it
  // are stale wherever they are cached.
  if (parameters.file_id.get() > 0 && stat.file_id() != parameters.file_id.get()) {
    for (const pbrpc::HardLink& link : response.links()) {
      InvalidateEntry(parameters.snapshot_version, file_id_t(link.parent_id()), link.file_name(),
                      parameters.invalidate_entry);
    }
  }
}

// Clears the metadata cache before telling the kernel, so that a lookup set off by the callback
// does not find the old entry there. The cache is invalidated by parent id alone; the name only
// matters to the callback.
void InodeOperations::InvalidateEntry(int64_t snapshot_version, file_id_t parent_id,
                                      const std::string& name,
                                      const InvalidateEntryCallback& callback) {
  metadata_cache_->Invalidate(snapshot_version, parent_id);
  if (callback) {
    callback(parent_id, name);
  } else {
    KLOG_WARNING << "Cannot invalidate dentry for " << parent_id.get() << ":" << name;
  }
}

// The tests run from strongest to weakest: a ban on the page cache, reasons to invalidate, policy
// or mount time in favour of keeping, and last the comparison with the previous open. Only opens
// that get as far as that comparison are recorded in open_history_.
int32_t InodeOperations::DecidePageCacheMode(file_id_t file_id, const pbrpc::openResponse& response,
                                             const pbrpc::Stat& stat, int64_t mount_time_ms,
                                             bool force_invalidate, bool force_invalidate_2,
                                             const pbrpc::OSDWriteResponse& size_record) {
  const pbrpc::IoPolicy& policy = response.effective_io_policy();
  if (kForceDisablePageCache.Get()) return kNoPageCache;
  const pbrpc::PageCacheMode mode = policy.keep_page_cache_mode();
  if (mode == pbrpc::DISABLE_PAGECACHE) return kNoPageCache;
  // A create has no id yet under which an earlier open could be found, so it ends here, before the
  // history is consulted.
  if (file_id == file_id_t(0) || force_invalidate || force_invalidate_2 ||
      mode == pbrpc::FLUSH_ALWAYS) {
    return kInvalidatePageCache;
  }
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  const int64_t mtime_s = stat.posix_attrs().mtime_s();
  // Older services still send the retired keep flag instead of the mode.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool obsolete_keep = policy.obsolete_keep_page_cache();
#pragma GCC diagnostic pop
  if (obsolete_keep || mode == pbrpc::KEEP_ALWAYS) {
    metrics.keep_by_policy.Increment();
    return kKeepPageCache;
  }
  // A file last modified before the mount cannot have changed since. With a mount time of 20000
  // ms, an mtime of 19 s gives 19000 and keeps the pages; 20 s gives 20000, which is not less, and
  // the checks go on. A zero on either side means unknown and skips this test.
  if (mount_time_ms > 0 && mtime_s > 0 && mtime_s * 1000 < mount_time_ms) {
    metrics.keep_by_mount_time.Increment();
    return kKeepPageCache;
  }

  const int64_t now_ms = TimeSync::GetInstance()->GetGlobalTimeMs();
  OpenRecord current;
  current.open_time_ms = now_ms;
  current.size_in_bytes = size_record.size_in_bytes();
  current.truncate_epoch = size_record.truncate_epoch();
  OpenRecord previous;
  // Stores this open and fetches the one before it in a single step. Without an earlier record
  // there is nothing to compare with, so the pages are invalidated.
  if (!open_history_.Update(file_id, current, &previous)) return kInvalidatePageCache;
  // Example: previous open at 100200 ms, mtime 99 s, now 105700 ms, size and truncate epoch
  // unchanged. 99000 is below 100200 and the seconds 100 and 105 differ, so the pages are kept. At
  // 100900 ms both opens fall into second 100, which whole-second mtimes cannot resolve, and the
  // pages are invalidated. The epoch catches a file that was truncated and then grew back to its
  // old size.
  if (mtime_s * 1000 < previous.open_time_ms && current.size_in_bytes == previous.size_in_bytes &&
      previous.open_time_ms / 1000 != now_ms / 1000 &&
      current.truncate_epoch == previous.truncate_epoch) {
    metrics.keep_by_open_time.Increment();
    return kKeepPageCache;
  }
  return kInvalidatePageCache;
}

}  // namespace kelvane
