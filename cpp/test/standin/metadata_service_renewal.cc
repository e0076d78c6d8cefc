// The stand-in metadata service's renewals of capabilities and external urls.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "base/kelvane_exception.h"
#include "file/helper.h"
#include "standin/metadata_service.h"
#include "time/clock.h"

namespace kelvane::standin {

// Sets the error that later renewals answer for this file, replacing an earlier one; nullopt
// removes it. No node needs to exist for the id. The lock guards the map against renewals being
// answered at the same time.
void MetadataService::SetRenewalError(int64_t file_id,
                                      std::optional<pbrpc::RenewedCredentialsError> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error.has_value()) {
    renewal_errors_[file_id] = *error;
  } else {
    renewal_errors_.erase(file_id);
  }
}

// Reads the maps without locking, so the caller must hold mutex_. An id that cannot be parsed is
// answered first, then an error set by SetRenewalError, and only then a missing node, so a set
// error also hides a deletion. On INVALID_GLOBAL_FILE_ID *file_id is left as it was.
std::optional<pbrpc::RenewedCredentialsError> MetadataService::RenewalErrorUnmutexed(
    const std::string& global_file_id, int64_t* file_id) const {
  try {
    *file_id = static_cast<int64_t>(ExtractFileIdFromGlobalFileId(global_file_id));
  } catch (const PosixErrorException&) {
    return pbrpc::INVALID_GLOBAL_FILE_ID;
  }
  if (auto it = renewal_errors_.find(*file_id); it != renewal_errors_.end()) return it->second;
  if (!nodes_.contains(*file_id)) return pbrpc::DELETED_FILE;
  return std::nullopt;
}

// Adds one answer per capability in the order of the request. A file that fails gets just its id
// and the error, and the rest are still renewed.
std::string MetadataService::RenewCredentialsUnmutexed(
    const pbrpc::RenewMultipleCredentialsRequest& request) {
  pbrpc::RenewMultipleCredentialsResponse response;
  for (const pbrpc::FileAccessCapability& current : request.file_access_capability()) {
    pbrpc::RenewedCredentials* renewed = response.add_renewed_credentials();
    renewed->set_file_id(current.global_file_id());
    int64_t file_id = 0;
    if (const auto error = RenewalErrorUnmutexed(current.global_file_id(), &file_id)) {
      renewed->set_permanent_error(*error);
      continue;
    }
    // The volume is the part before the first colon: "v:7" gives "v".
    const std::string volume_uuid =
        current.global_file_id().substr(0, current.global_file_id().find(':'));
    const bool writable = current.access_mode() != pbrpc::FileAccessCapability::READ_ONLY;
    pbrpc::FileStorageDescriptor descriptor =
        StorageDescriptorUnmutexed(volume_uuid, file_id, writable);
    pbrpc::FileAccessCapability* capability = descriptor.mutable_access_capability();
    // The renewed capability keeps the mode the client already holds, whatever mode the fresh
    // descriptor came with.
    if (current.has_access_mode()) capability->set_access_mode(current.access_mode());
    // Later than the renewed one even within the same second, so that the client takes it.
    capability->set_global_expiration_timestamp_ms(
        std::max(capability->global_expiration_timestamp_ms(),
                 current.global_expiration_timestamp_ms() + 1000));
    // Signed only after the mode and expiration are final, as the signature is computed from the
    // capability passed in. With a current expiration of 50000 and a fresh one of 50400, the
    // signed value is 51000.
    capability->set_signature(SignCapabilityUnmutexed(*capability));
    *renewed->mutable_file_access_capability() = *capability;
    *renewed->mutable_file_layout() = descriptor.file_layout();
  }
  return response.SerializeAsString();
}

std::string MetadataService::RenewExternalUrlsUnmutexed(
    const pbrpc::RenewMultipleExternalUrlsRequest& request) {
  pbrpc::RenewMultipleExternalUrlsResponse response;
  // Read once, so all urls of one answer expire together, ten minutes from now.
  const int64_t expiration_ms = Clock::Get()->GetRealtimeCoarseMillis() + 600 * 1000;
  for (const pbrpc::CurrentExternalUrl& current : request.current_external_url()) {
    pbrpc::RenewedExternalUrl* renewed = response.add_external_url();
    renewed->set_global_file_id(current.global_file_id());
    int64_t file_id = 0;
    if (const auto error = RenewalErrorUnmutexed(current.global_file_id(), &file_id)) {
      renewed->set_permanent_error(*error);
      continue;
    }
    // The url is handed back unchanged; only its expiration moves.
    renewed->set_url(current.url());
    renewed->set_expiration_timestamp_ms(expiration_ms);
  }
  return response.SerializeAsString();
}

}  // namespace kelvane::standin
