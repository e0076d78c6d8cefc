/*
 * Builds the I/O object of a file from the metadata service's open response. CreateFileIO makes an
 * inner file, for external or ordinary storage, and wraps it; CreatePlainFileIO returns the
 * ordinary kind bare, and also serves as the inner step of CreateFileIO. Both hand the
 * collaborators on through a Context() filled from the constructor's pointers, so these must stay
 * valid as long as the factory is used.
 */
#include "file/file_io_factory.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/kelvane_exception.h"
#include "file/cloud_file.h"
#include "file/snapshotted_file.h"
#include "util/logging.h"

namespace kelvane {

// Unset protobuf fields read as defaults instead of failing, so without these checks a file with
// an empty URL or a zero id could be built. Each check on an outer message comes before those on
// its parts.
std::unique_ptr<FileIO> CreateCloudFile(const FileIOCreationContext& context,
                                        const pbrpc::openResponse& open_response) {
  // The answer comes from the metadata service: a part missing is its fault, not ours.
  const auto require = [](bool present, const char* condition) {
    if (present) return;
    // A response without a location id gives "open_response.external_location().has_location_id()
    // has failed: Open response of an external file is incomplete".
    const std::string text =
        std::string(condition) + " has failed: Open response of an external file is incomplete";
    KLOG_ERROR << "Throwing as " << text;
    throw PosixErrorException(EIO, text);
  };
  // CreateFileIO has tested this already, but the function is declared in the header and can be
  // called directly.
  require(open_response.has_external_location(), "open_response.has_external_location()");
  const pbrpc::openResponse::ExternalLocation& location = open_response.external_location();
  require(location.has_object_url(), "open_response.external_location().has_object_url()");
  require(location.has_location_type(), "open_response.external_location().has_location_type()");
  require(location.has_location_id(), "open_response.external_location().has_location_id()");
  require(open_response.has_file_storage_descriptor(),
          "open_response.has_file_storage_descriptor()");
  require(open_response.file_storage_descriptor().has_access_capability(),
          "open_response.file_storage_descriptor().has_access_capability()");
  return std::make_unique<CloudFile>(
      open_response.file_storage_descriptor().access_capability().global_file_id(),
      location.location_id(), location.bucket_url(), context.credentials_holder);
}

// Only stores its arguments and calls none of them. The members are const, so a factory keeps the
// same collaborators for life.
FileIOFactory::FileIOFactory(VolumeInterface* volume, FileInfo* file_info,
                             pbrpc::MRCService* mrc_service, OsdClientFactory* osd_client_factory,
                             CredentialsHolder* credentials_holder,
                             FileSizeUpdater* file_size_updater, AdvisoryLockManager* lock_manager,
                             DeleteFileLimiter* delete_file_limiter,
                             InvalidateEntryCallback invalidate_entry, bool no_data_access)
    : volume_(volume),
      file_info_(file_info),
      mrc_service_(mrc_service),
      osd_client_factory_(osd_client_factory),
      credentials_holder_(credentials_holder),
      file_size_updater_(file_size_updater),
      lock_manager_(lock_manager),
      delete_file_limiter_(delete_file_limiter),
      invalidate_entry_(std::move(invalidate_entry)),
      no_data_access_(no_data_access) {}

std::unique_ptr<FileIO> FileIOFactory::CreateFileIO(
    const pbrpc::openResponse& open_response, bool direct_io_requested, int32_t validation_mode,
    const PagecacheStoreFunction& pagecache_store_cb,
    const std::shared_ptr<const pbrpc::openResponse>& shared_response) {
  // Only the chosen branch runs. An external file ignores `shared_response`; if either branch
  // throws, no wrapper is built.
  std::unique_ptr<FileIO> inner =
      open_response.has_external_location()
          ? CreateCloudFile(Context(), open_response)
          : CreatePlainFileIO(open_response, direct_io_requested, validation_mode,
                              pagecache_store_cb, shared_response);
  // The wrapper gets the caller's validation mode unchanged, even where the inner file was opened
  // without a size check. Passing `this` gives it access to CreatePlainFileIO for new overlays.
  return std::make_unique<SnapshottedFile>(std::move(inner), volume_, credentials_holder_,
                                           file_info_, mrc_service_, this, lock_manager_,
                                           file_size_updater_, direct_io_requested, validation_mode,
                                           pagecache_store_cb, invalidate_entry_);
}

std::unique_ptr<FileIO> FileIOFactory::CreatePlainFileIO(
    const pbrpc::openResponse& open_response, bool direct_io_requested, int32_t validation_mode,
    const PagecacheStoreFunction& pagecache_store_cb,
    const std::shared_ptr<const pbrpc::openResponse>& shared_response) {
  // An overlay's own storage holds only what was written to it since the freeze; the rest of
  // its size lies in its underlays, so its stored size cannot confirm the reported one.
  const bool overlay = open_response.underlay_file_storage_descriptor_size() > 0;
  // With no underlay the caller's mode applies. With one or more it is replaced: a 10 MB file with
  // 1 MB written since the freeze stores just that 1 MB.
  return CreatePlainFile(Context(), open_response, direct_io_requested,
                         overlay ? kNoSizeCheckOnOpen : validation_mode, pagecache_store_cb,
                         shared_response);
}

FileIOCreationContext FileIOFactory::Context() const {
  FileIOCreationContext context;
  context.volume = volume_;
  context.file_info = file_info_;
  context.mrc_service = mrc_service_;
  context.osd_client_factory = osd_client_factory_;
  context.credentials_holder = credentials_holder_;
  context.file_size_updater = file_size_updater_;
  context.lock_manager = lock_manager_;
  context.delete_file_limiter = delete_file_limiter_;
  context.no_data_access = no_data_access_ ? 1 : 0;
  return context;
}

}  // namespace kelvane
