// Capability and external-URL renewal of a volume's open files, and the reopen of a file whose
// capability signature the metadata service no longer accepts.
#include "volume/volume_handle.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "base/string_util.h"
#include "file/file_info.h"
#include "file/file_io.h"
#include "file/helper.h"
#include "metadata/MRCHIGHLEVEL.rpc.h"
#include "rpc/async_call.h"
#include "rpc/rpc_control.h"
#include "threads/executor.h"
#include "util/logging.h"
#include "util/open_file_info.h"
#include "volume/inode_operations.h"
#include "volume/volume_handle_options.h"

namespace kelvane {

namespace {

// The name of the completion tasks of both renewal kinds.
constexpr char kRenewalCallbackName[] = "VolumeHandle::CredentialsRenewalFinished";

// Capabilities and RPC errors reach the log and the stored error texts through here, so that the
// printer can mask secrets in them and each stays on one line.
std::string MaskedLine(const google::protobuf::Message& message) {
  return Trim(rpc::MessageToMaskedText(message, /*single_line=*/true));
}

// Protobuf gives an empty name for a number the enum doesn't know. The number itself is used then,
// so an unknown error 42 shows up as 42 and not as a blank.
std::string RenewalErrorName(pbrpc::RenewedCredentialsError error) {
  const std::string& name = pbrpc::RenewedCredentialsError_Name(error);
  return name.empty() ? std::to_string(static_cast<int>(error)) : name;
}

}  // namespace

// ---- The renewal pass ----

void VolumeHandle::RenewAllCredentials(int batch_size) {
  // One pass puts each open file into a capability batch or an external-URL batch, sends a batch
  // as soon as it is full and sends the remainders at the end. With batch_size 2 and five files
  // that need capabilities, the requests hold 2, 2 and 1 entries. The lower bound of 1 matters:
  // with a limit of 0 both size checks below would hold even for an empty request, and it would be
  // sent.
  const int limit = std::max(1, batch_size);
  auto credentials = std::make_unique<pbrpc::RenewMultipleCredentialsRequest>();
  auto urls = std::make_unique<pbrpc::RenewMultipleExternalUrlsRequest>();
  // Released at the end: the last reference of a file or of its FileIO may close it.
  std::vector<std::shared_ptr<FileInfo>> visited_files;
  std::vector<std::shared_ptr<FileIO>> visited_ios;
  {
    // The snapshot holds shared pointers, so a file that its users close during the walk stays
    // valid until visited_files is cleared.
    MutexLock lock(&open_file_list_mutex_);
    visited_files = LiveOpenFilesLocked(/*ids=*/nullptr);
  }
  // The walk and the sends run without the list's mutex: an open that files a new file waits
  // only for the snapshot above, not for the whole pass.
  for (const std::shared_ptr<FileInfo>& file_info : visited_files) {
    // Comes before the blocked check, so that a file whose renewal is blocked still gets its size
    // update.
    file_info->MaybeSendFileSizeUpdate();
    if (file_info->IsCredentialsRenewalBlocked()) continue;
    std::shared_ptr<FileIO> file_io = file_info->GetFileIO();
    // A file without a FileIO takes the capability branch, since only an external FileIO has a URL
    // to renew.
    if (file_io != nullptr && file_io->IsExternalFile()) {
      pbrpc::CurrentExternalUrl* url = urls->add_current_external_url();
      url->set_global_file_id(file_info->GetGlobalFileId());
      url->set_url(file_io->GetExternalUrl());
    } else {
      pbrpc::FileAccessCapability capability = file_info->GetFileAccessCapability();
      // A file whose first open has not finished holds no capability yet.
      if (capability.global_file_id().empty()) continue;
      *credentials->add_file_access_capability() = std::move(capability);
      // The flag belongs to the request and not to one entry, so a single such file sets it for
      // the whole batch.
      if (file_info->NoAtimeUpdate()) credentials->set_no_atime_update(true);
    }
    if (file_io != nullptr) visited_ios.push_back(std::move(file_io));
    // Sending moves the request away, so a fresh one has to take its place before the next file is
    // added.
    if (urls->current_external_url_size() >= limit) {
      RenewMultipleExternalUrls(std::move(urls));
      urls = std::make_unique<pbrpc::RenewMultipleExternalUrlsRequest>();
    }
    if (credentials->file_access_capability_size() >= limit) {
      RenewMultipleCredentials(std::move(credentials));
      credentials = std::make_unique<pbrpc::RenewMultipleCredentialsRequest>();
    }
  }
  if (credentials->file_access_capability_size() > 0) {
    RenewMultipleCredentials(std::move(credentials));
  }
  if (urls->current_external_url_size() > 0) RenewMultipleExternalUrls(std::move(urls));
  // The list's mutex is not held here, so a close caused by dropping a last reference runs outside
  // it.
  visited_ios.clear();
  visited_files.clear();
}

// ---- Sending ----

void VolumeHandle::RenewMultipleCredentials(
    std::unique_ptr<pbrpc::RenewMultipleCredentialsRequest> request) {
  // A batch has no triggering file: the completion looks up each file by the id in the answer and
  // ends no counted renewal.
  SendCredentialsRenewal(std::move(request), nullptr);
}

// Renews the capability of one file on demand. The file and the caller's credentials go into a
// TriggeredRenewal that travels to the completion, and its reference keeps the file alive until
// the answer is handled. If the lookup throws a PosixErrorException or finds no open file, the
// call ends with a log line and sends nothing.
void VolumeHandle::RenewCredentials(const pbrpc::FileAccessCapability& capability) {
  // Runs on the thread whose I/O found the capability outdated, under the file's credentials
  // holder lock: only looks up and sends.
  std::shared_ptr<FileInfo> file_info;
  try {
    file_info =
        MaybeGetFileInfo(file_id_t(static_cast<int64_t>(ExtractFileIdFromCapability(capability))),
                         /*wait=*/false);
  } catch (const PosixErrorException& e) {
    KLOG_ERROR << "Triggered renewal skipped: " << e.what();
    return;
  }
  if (file_info == nullptr) {
    KLOG_WARNING << "Triggered renewal of " << capability.global_file_id()
                 << " skipped: the file is not open in this volume.";
    return;
  }
  auto triggered = std::make_unique<TriggeredRenewal>();
  triggered->file_info = std::move(file_info);
  // The reopen after an invalid signature acts for this caller; the completion's thread has
  // no operation context.
  triggered->caller_credentials = GetCallerCredentials();
  auto request = std::make_unique<pbrpc::RenewMultipleCredentialsRequest>();
  *request->add_file_access_capability() = capability;
  request->set_no_atime_update(true);
  SendCredentialsRenewal(std::move(request), std::move(triggered));
}

// Common path of batched and triggered renewals. If the send succeeds, the completion runs
// FinishCredentialsRenewal, which gives back the count taken here. If it fails, this method ends
// the triggered renewal and gives the count back itself. Exactly one of the two has to happen, or
// renewals_in_flight_ would no longer match the calls that are under way.
void VolumeHandle::SendCredentialsRenewal(
    std::unique_ptr<pbrpc::RenewMultipleCredentialsRequest> request,
    std::unique_ptr<TriggeredRenewal> triggered) {
  // Counted before the send, because the completion may run on another thread and decrease the
  // count before SendAsyncCall has returned.
  renewals_in_flight_.Increase();
  // The callback captures the bare pointer and takes ownership only when it runs. Until the send
  // is known to have succeeded, the unique_ptr stays the owner, so after a failed send the record
  // is still here for the cleanup below.
  TriggeredRenewal* const triggered_ptr = triggered.get();
  std::string error;
  const bool sent = SendAsyncCall(
      mrc_service_.get(), &pbrpc::MRCService::renew_multiple_credentials, std::move(request),
      kRetryOnlyRedirect, kRenewalCallbackName,
      [this, triggered_ptr](std::unique_ptr<pbrpc::RenewMultipleCredentialsRequest> sent,
                            std::unique_ptr<pbrpc::RenewMultipleCredentialsResponse> response,
                            std::unique_ptr<RpcControl> control) {
        FinishCredentialsRenewal(std::move(sent), std::move(response), std::move(control),
                                 std::unique_ptr<TriggeredRenewal>(triggered_ptr));
      },
      &error);
  // A fast completion may already have deleted the record. Releasing the unique_ptr only clears
  // the local pointer and doesn't touch the object; nothing may read the record through either
  // pointer from here on.
  if (sent) {
    // The completion owns it now.
    triggered.release();
    return;
  }
  // Nothing went out and no completion will come; the next pass sends again.
  KLOG_ERROR << "Renewing file access capabilities failed. Error: " << error;
  if (triggered != nullptr) {
    // The file's holder has counted this renewal, and with no completion to come, it has to be
    // ended here.
    triggered->file_info->EndCredentialsRenewal(true);
    // Possibly the last reference, and this thread may hold the file's holder lock: the
    // release happens elsewhere.
    GetDeferredWritebackExecutor()->Add(
        kRenewalCallbackName,
        [file_info = std::move(triggered->file_info)]() mutable { file_info.reset(); });
  }
  renewals_in_flight_.Decrease();
}

void VolumeHandle::RenewMultipleExternalUrls(
    std::unique_ptr<pbrpc::RenewMultipleExternalUrlsRequest> request) {
  // Same counting as for capabilities. No file waits for the end of a URL renewal here, so after a
  // failed send the log line and the decrease are all the cleanup needed.
  renewals_in_flight_.Increase();
  std::string error;
  const bool sent = SendAsyncCall(
      mrc_service_.get(), &pbrpc::MRCService::renew_multiple_external_urls, std::move(request),
      kRetryOnlyRedirect, kRenewalCallbackName,
      [this](std::unique_ptr<pbrpc::RenewMultipleExternalUrlsRequest> sent,
             std::unique_ptr<pbrpc::RenewMultipleExternalUrlsResponse> response,
             std::unique_ptr<RpcControl> control) {
        // Ownership of all three objects passes to the method as raw pointers, which it wraps
        // again before doing anything else.
        ExternalUrlsRenewalFinished(sent.release(), response.release(), control.release(),
                                    /*was_triggered_renewal=*/false);
      },
      &error);
  if (sent) return;
  KLOG_ERROR << "Renewing external urls failed. Error: " << error;
  renewals_in_flight_.Decrease();
}

// ---- Completions ----

void VolumeHandle::CredentialsRenewalFinished(pbrpc::RenewMultipleCredentialsRequest* request,
                                              pbrpc::RenewMultipleCredentialsResponse* response,
                                              RpcControl* control, bool was_triggered_renewal) {
  // Takes ownership of the three raw pointers and continues in FinishCredentialsRenewal. If the
  // file named by the request is no longer open, the record stays without a file: there is then no
  // counted renewal to end, and no entry of the answer will match.
  std::unique_ptr<TriggeredRenewal> triggered;
  if (was_triggered_renewal) {
    // Without the sender's record the file is the one the request names, if it is open.
    triggered = std::make_unique<TriggeredRenewal>();
    if (request->file_access_capability_size() > 0) {
      triggered->file_info =
          FindRenewedFile(request->file_access_capability(0).global_file_id(), nullptr);
    }
  }
  FinishCredentialsRenewal(std::unique_ptr<pbrpc::RenewMultipleCredentialsRequest>(request),
                           std::unique_ptr<pbrpc::RenewMultipleCredentialsResponse>(response),
                           std::unique_ptr<RpcControl>(control), std::move(triggered));
}

void VolumeHandle::FinishCredentialsRenewal(
    std::unique_ptr<pbrpc::RenewMultipleCredentialsRequest> request,
    std::unique_ptr<pbrpc::RenewMultipleCredentialsResponse> response,
    std::unique_ptr<RpcControl> control, std::unique_ptr<TriggeredRenewal> triggered) {
  // Whether the renewal counted by the triggering file's holder has ended; every triggered
  // renewal ends exactly once, whatever the answer holds.
  bool ended = triggered == nullptr || triggered->file_info == nullptr;
  // If the call itself failed, there are no entries to go through. CredentialsRenewalFailed then
  // also ends the triggered renewal, hence the flag.
  if (!control->ParseResponse(response.get())) {
    CredentialsRenewalFailed(*request, *control, triggered.get());
    ended = true;
  } else {
    for (const pbrpc::RenewedCredentials& renewed : response->renewed_credentials()) {
      if (renewed.file_id().empty()) {
        KLOG_ERROR << "Received invalid file ID with capability update.";
        continue;
      }
      // A triggered renewal accepts only its own file. A batch accepts any file that is still open
      // and skips those closed since the request was sent.
      const std::shared_ptr<FileInfo> file_info =
          FindRenewedFile(renewed.file_id(), triggered.get());
      if (file_info == nullptr) continue;
      // Only the first accepted entry of a triggered renewal passes true. If an answer lists the
      // file twice, the first entry gets true and the second false, so the renewal ends once. For
      // a batch, ended starts as true and every entry passes false.
      const bool ends_renewal = !ended;
      ended = true;
      // An exception for one file is logged here so that the rest of the batch is still applied
      // and the cleanup and the decrease at the end are still reached.
      try {
        if (renewed.has_permanent_error()) {
          HandlePermanentRenewalError(
              renewed.permanent_error(), file_info.get(), ends_renewal,
              triggered != nullptr ? triggered->caller_credentials : std::nullopt);
        } else {
          file_info->UpdateCredentials(renewed.file_access_capability(), renewed.file_layout(),
                                       ends_renewal);
        }
      } catch (const std::exception& e) {
        KLOG_ERROR << "Applying the renewed credentials of " << renewed.file_id()
                   << " failed: " << e.what();
      }
    }
  }
  // Reached when a triggered renewal got a readable answer without a usable entry for its file,
  // such as an empty one. Without this step the holder would go on counting the renewal as
  // running.
  if (!ended) {
    KLOG_WARNING << "The renewal answer lacks the file that triggered it: "
                 << triggered->file_info->GetGlobalFileId();
    triggered->file_info->EndCredentialsRenewal(true);
  }
  control.reset();
  response.reset();
  request.reset();
  // May close the file (its last reference): before the volume may stop.
  triggered.reset();
  // Has to be the last step: once the count is back to zero the volume may stop, so no member may
  // be used after it.
  renewals_in_flight_.Decrease();
}

// Applies renewed URLs to the open files. The request holds no references to them, so each file is
// looked up again by its id, and one that was closed in the meantime is skipped.
void VolumeHandle::ExternalUrlsRenewalFinished(
    pbrpc::RenewMultipleExternalUrlsRequest* request_ptr,
    pbrpc::RenewMultipleExternalUrlsResponse* response_ptr, RpcControl* control_ptr,
    bool /*was_triggered_renewal*/) {
  std::unique_ptr<pbrpc::RenewMultipleExternalUrlsRequest> request(request_ptr);
  std::unique_ptr<pbrpc::RenewMultipleExternalUrlsResponse> response(response_ptr);
  std::unique_ptr<RpcControl> control(control_ptr);
  if (!control->ParseResponse(response.get())) {
    ExternalUrlsRenewalFailed(*request, *control);
  } else {
    for (const pbrpc::RenewedExternalUrl& renewed : response->external_url()) {
      if (renewed.global_file_id().empty()) {
        KLOG_ERROR << "Received invalid file ID with external urls renew.";
        continue;
      }
      std::shared_ptr<FileInfo> file_info = FindRenewedFile(renewed.global_file_id(), nullptr);
      if (file_info == nullptr) continue;
      try {
        if (renewed.has_permanent_error()) {
          // No file counted this renewal and no caller is known, hence false and nullopt. A reopen
          // after INVALID_SIGNATURE then uses the credentials of the file's last open.
          HandlePermanentRenewalError(renewed.permanent_error(), file_info.get(), false,
                                      std::nullopt);
          continue;
        }
        const std::shared_ptr<FileIO> file_io = file_info->GetFileIO();
        // Checked again because the file may have another FileIO, or none, by the time the answer
        // arrives.
        if (file_io != nullptr && file_io->IsExternalFile()) {
          file_io->SetExternalLocationDetails(renewed.url(), renewed.expiration_timestamp_ms());
        }
      } catch (const std::exception& e) {
        KLOG_ERROR << "Applying the renewed external url of " << renewed.global_file_id()
                   << " failed: " << e.what();
      }
    }
  }
  // The same order as in FinishCredentialsRenewal: everything is freed before the decrease, which
  // may let the volume stop.
  control.reset();
  response.reset();
  request.reset();
  renewals_in_flight_.Decrease();
}

// Turns the global id from an answer into an open file, or null if the entry is to be skipped.
// Without a record, any open file of the volume can match. With one, only the triggering file
// does, and it is taken from the record itself without a lookup. An id that can't be parsed is
// logged and gives null, so that one bad entry doesn't end the caller's loop.
std::shared_ptr<FileInfo> VolumeHandle::FindRenewedFile(const std::string& global_file_id,
                                                        const TriggeredRenewal* triggered) {
  file_id_t file_id(0);
  try {
    file_id = file_id_t(static_cast<int64_t>(ExtractFileIdFromGlobalFileId(global_file_id)));
  } catch (const PosixErrorException& e) {
    KLOG_ERROR << "Skipping a renewal answer: " << e.what();
    return nullptr;
  }
  if (triggered == nullptr) return MaybeGetFileInfo(file_id, /*wait=*/false);
  if (triggered->file_info != nullptr && triggered->file_info->GetFileId() == file_id) {
    return triggered->file_info;
  }
  KLOG_WARNING << "Skipping the renewal answer for " << global_file_id
               << ": not the file that triggered the renewal.";
  return nullptr;
}

// ---- Failures ----

void VolumeHandle::RecordRenewalFailure(FileInfo* file_info,
                                        const pbrpc::RPCHeader::ErrorResponse& error,
                                        const std::string& error_text) {
  // The error first: whoever finds the file gone then also finds why.
  if (const std::shared_ptr<OpenFileInfo> open_file_info = file_info->GetOpenFileInfo()) {
    open_file_info->SetLastUpdateError(error_text);
  }
  // This error type is taken to mean that the volume is gone. Any other error leaves only the
  // recorded text.
  if (error.error_type() == pbrpc::ENTITY_NOT_FOUND) file_info->MarkVolumeDeleted();
}

// Variant for callers without the sender's record: it rebuilds one from the first capability of
// the request. The record is passed on even if its file wasn't found, so the failure is then only
// logged and not handled as that of a batch.
void VolumeHandle::CredentialsRenewalFailed(const pbrpc::RenewMultipleCredentialsRequest& request,
                                            const RpcControl& control, bool was_triggered_renewal) {
  TriggeredRenewal triggered;
  if (was_triggered_renewal && request.file_access_capability_size() > 0) {
    triggered.file_info =
        FindRenewedFile(request.file_access_capability(0).global_file_id(), nullptr);
  }
  CredentialsRenewalFailed(request, control, was_triggered_renewal ? &triggered : nullptr);
}

// The call failed as a whole, so there is one error for all files and it is recorded on each. For
// a batch that means every file still open. For a triggered renewal it means the triggering file
// alone, whose counted renewal also ends here.
void VolumeHandle::CredentialsRenewalFailed(const pbrpc::RenewMultipleCredentialsRequest& request,
                                            const RpcControl& control,
                                            const TriggeredRenewal* triggered) {
  const pbrpc::RPCHeader::ErrorResponse error = control.error();
  const std::string error_text = MaskedLine(error);
  KLOG_ERROR << "Renewing file access capabilities failed. Error: " << error_text;
  if (triggered != nullptr) {
    if (triggered->file_info != nullptr) {
      RecordRenewalFailure(triggered->file_info.get(), error, error_text);
      triggered->file_info->EndCredentialsRenewal(true);
    }
    return;
  }
  for (const pbrpc::FileAccessCapability& capability : request.file_access_capability()) {
    const std::shared_ptr<FileInfo> file_info =
        FindRenewedFile(capability.global_file_id(), nullptr);
    if (file_info != nullptr) RecordRenewalFailure(file_info.get(), error, error_text);
  }
}

// Records the one error of the failed call on each file of the request that is still open. Unlike
// the capability path, it has no counted renewal to end.
void VolumeHandle::ExternalUrlsRenewalFailed(const pbrpc::RenewMultipleExternalUrlsRequest& request,
                                             const RpcControl& control) {
  const pbrpc::RPCHeader::ErrorResponse error = control.error();
  const std::string error_text = MaskedLine(error);
  KLOG_ERROR << "Renewing external urls failed. Error: " << error_text;
  for (const pbrpc::CurrentExternalUrl& url : request.current_external_url()) {
    const std::shared_ptr<FileInfo> file_info = FindRenewedFile(url.global_file_id(), nullptr);
    if (file_info != nullptr) RecordRenewalFailure(file_info.get(), error, error_text);
  }
}

void VolumeHandle::HandlePermanentRenewalError(pbrpc::RenewedCredentialsError error,
                                               FileInfo* file_info, bool was_triggered_renewal) {
  HandlePermanentRenewalError(error, file_info, was_triggered_renewal, std::nullopt);
}

// Handles an error that the answer reports for a single file. The error name is recorded and the
// renewal ended in every case, before the paths split. INVALID_SIGNATURE leads to a reopen, which
// can bring a capability with a new signature; other errors are stored as the file's renewal
// state.
void VolumeHandle::HandlePermanentRenewalError(
    pbrpc::RenewedCredentialsError error, FileInfo* file_info, bool was_triggered_renewal,
    const std::optional<pbrpc::UserCredentials>& caller_credentials) {
  const std::string error_name = RenewalErrorName(error);
  if (const std::shared_ptr<OpenFileInfo> open_file_info = file_info->GetOpenFileInfo()) {
    open_file_info->SetLastUpdateError(error_name);
  }
  file_info->EndCredentialsRenewal(was_triggered_renewal);
  const std::string global_file_id = file_info->GetGlobalFileId();
  if (error == pbrpc::INVALID_SIGNATURE) {
    KLOG_WARNING << "Credentials renew of " << global_file_id
                 << " failed with invalid signature. Trying to reopen the file. "
                 << MaskedLine(file_info->GetFileAccessCapability());
    TryReOpenFileInfo(file_info, caller_credentials);
    return;
  }
  KLOG_WARNING << "Credentials renew of " << global_file_id << " failed with permanent error "
               << error_name;
  file_info->SetCredentialsRenewalState(error);
}

// ---- Reopen ----

void VolumeHandle::TryReOpenFileInfo(FileInfo* file_info) {
  // Takes the credentials from the calling thread's operation. A completion's thread has none, so
  // completions go through the other overload with the credentials saved at the time of sending.
  TryReOpenFileInfo(file_info, GetCallerCredentials());
}

// Gets a new capability by opening the file again by its id and the snapshot version of the last
// open, then hands the answer to the file. Every call counts as an attempt; a volume that isn't
// started and a PosixErrorException count as failures too. Neither is reported to the caller, only
// logged.
void VolumeHandle::TryReOpenFileInfo(
    FileInfo* file_info, const std::optional<pbrpc::UserCredentials>& caller_credentials) {
  const auto [stored_credentials, snapshot_version] = file_info->GetLastSuccessfulOpenParameters();
  VolumeHandleMetrics& metrics = GetVolumeHandleMetrics();
  metrics.reopen_invalid_signature.Increment();
  const std::string global_file_id = file_info->GetGlobalFileId();
  pbrpc::UserCredentials credentials;
  // The user whose I/O triggered the renewal goes before the user of the last open. Batched
  // renewals bring no such user and take the stored credentials.
  if (caller_credentials.has_value()) {
    credentials = *caller_credentials;
  } else {
    credentials = stored_credentials;
    KLOG_INFO << "Reopening " << global_file_id << " with the credentials of its last open (user "
              << credentials.username() << ")";
  }
  pbrpc::CreateOrOpenRequest request;
  request.set_volume_uuid(file_info->GetVolumeUuid());
  request.set_open_file_id(file_info->GetFileId().get());
  request.set_snapshot_version(snapshot_version);
  // The local reference keeps the inode operations alive during the open request, even if the
  // volume gives up its own meanwhile.
  const std::shared_ptr<InodeOperations> inode_operations = GetInodeOperations();
  if (inode_operations == nullptr) {
    metrics.reopen_invalid_signature_failures.Increment();
    KLOG_WARNING << "Cannot reopen the file " << global_file_id << ": the volume is not started.";
    return;
  }
  try {
    const pbrpc::openResponse response = inode_operations->SendOpenRequest(request, credentials);
    file_info->ResetCredentialsFromReopenResponse(response);
  } catch (const PosixErrorException& e) {
    metrics.reopen_invalid_signature_failures.Increment();
    KLOG_WARNING << "current user: " << credentials.username() << " cannot reopen the file "
                 << global_file_id
                 << " Please open the file again with a valid username (or root) to resume "
                    "current file operations: "
                 << e.what();
  }
}

}  // namespace kelvane
