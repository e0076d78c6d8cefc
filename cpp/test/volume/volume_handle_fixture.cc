/*
 * Connects a real volume to loopback servers and opens files through it on behalf of the tests.
 * The constructor lays the path a call takes: the channel factory asks the registry server, which
 * resolves the volume's name to the metadata server's port. Making, starting and stopping the
 * volume share two flags, from which the destructor learns whether a stop is still due. The open
 * helpers turn exceptions into test failures and a null handle, so callers check for null before
 * they go on.
 */
#include "volume/volume_handle_fixture.h"

#include "file/file_handle.h"
#include "rpc/rpc_channel_factory.h"
#include "net/ssl_options.h"
#include "threads/operation_context.h"
#include "volume/inode_operations.h"
#include "volume/metadata_cache_options.h"

namespace kelvane::testing {

VolumeHandleFixture::VolumeHandleFixture() {
  metadata_client_ =
      std::make_unique<standin::MetadataServiceClient>(metadata_server_.port(), kVolumeUuid);
  // The target must be spelled exactly like this, "volume:" and the uuid, or the volume's calls
  // find no metadata server.
  resolver_.SetTarget(std::string("volume:") + kVolumeUuid, resolver::RESOLVED,
                      {standin::ResolverService::Endpoint("127.0.0.1", metadata_server_.port())});
  const std::string registry = "127.0.0.1:" + std::to_string(registry_server_.port());
  RPCOptions rpc_options;
  // A refused call surfaces at once instead of being retried against the stand-in.
  rpc_options.retry_mode = kRetryNever;
  rpc_options.request_timeout_s = 30;
  channel_factory_.reset(CreateRpcChannelFactory(
      "volume_handle_fixture", {registry},
      RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, rpc_options,
      std::make_shared<rpc::SSLOptions>(), /*resolve_for_client=*/true));
  channel_factory_->Start();

  // A configured layout: its answers carry the layout version the credentials holder needs.
  metadata_.SetStorageLayout(standin::MetadataService::StorageLayout{});
  options_.registry_addresses_ = {registry};
  options_.metadata_cache_size_ = 10000;
  options_.metadata_cache_ttl_s_ = 60;
  // A process-wide option, so the destructor puts the default back for the tests that follow.
  kImprovedInterhostConsistency.Set(false);
  context_.Update(1000, 100, 4242, "test", 022);
  context_.SetNames("alice", "users");
  // Registers the address of a member for the current thread. Other threads have no context, and
  // the destructor has to clear it before the member goes.
  SetCurrentOperationContext(&context_);
}

VolumeHandleFixture::~VolumeHandleFixture() {
  // Stop may still flush open files over the network, so it runs while the channel factory and the
  // operation context are in place.
  if (volume_ != nullptr && started_ && !stopped_) volume_->Stop();
  // The volume holds plain pointers to the channel factory and the options, so it is released
  // before the factory is stopped.
  volume_.reset();
  ClearCurrentOperationContext();
  channel_factory_->Stop();
  metadata_client_.reset();
  kImprovedInterhostConsistency.Set(kImprovedInterhostConsistency.GetDefault());
}

// Does not stop the volume it replaces. The flags describe the new one from here on, so a test
// stops a started volume first.
std::shared_ptr<VolumeHandle> VolumeHandleFixture::MakeVolume() {
  volume_ = std::make_shared<VolumeHandle>(
      /*client=*/nullptr, kClientUuid, channel_factory_.get(), kVolumeUuid, &options_,
      "registry-client:", /*tenant_id=*/"tenant-1", /*prefetch_exclusion=*/nullptr);
  started_ = false;
  stopped_ = false;
  return volume_;
}

void VolumeHandleFixture::StartVolume() {
  if (volume_ == nullptr) MakeVolume();
  volume_->Start(kVolumeName);
  // Set after Start has returned: if Start throws, the destructor does not try to stop the volume.
  started_ = true;
}

void VolumeHandleFixture::StopVolume() {
  volume_->Stop();
  stopped_ = true;
}

InodeOperations* VolumeHandleFixture::ops() const {
  // The volume keeps its inode operations until it is destroyed.
  return volume_->GetInodeOperations().get();
}

std::unique_ptr<FileHandle> VolumeHandleFixture::OpenFile(const std::string& name,
                                                          uint32_t flags, int64_t* file_id) {
  try {
    pbrpc::Stat stat;
    int32_t page_cache_mode = 0;
    std::unique_ptr<FileHandle> handle;
    if ((flags & pbrpc::SYSTEM_V_FCNTL_H_O_CREAT) != 0) {
      handle = ops()->Create(/*snapshot_version=*/0, file_id_t(kRoot), name, flags,
                             /*direct_io_requested=*/false, /*mode=*/0644, /*umask=*/022,
                             InodeOperations::InvalidateEntryCallback(), &stat, &page_cache_mode);
    } else {
      // Without the create flag the name is looked up first, so the open that reaches the service
      // is by id and not by name.
      const LookupResult found = ops()->Lookup(0, file_id_t(kRoot), name);
      // On failure OpenById has already recorded the error. The result is then null, but *file_id
      // still gets the id found.
      handle = OpenById(found.stat_entry->stat.file_id(), flags);
      stat = found.stat_entry->stat;
    }
    if (file_id != nullptr) *file_id = static_cast<int64_t>(stat.file_id());
    return handle;
  } catch (...) {
    ADD_FAILURE() << "Opening " << name << " failed: " << DescribeCurrentException();
    return nullptr;
  }
}

std::unique_ptr<FileHandle> VolumeHandleFixture::OpenById(int64_t file_id, uint32_t flags) {
  try {
    int32_t page_cache_mode = 0;
    return ops()->Open(/*snapshot_version=*/0, file_id_t(file_id), flags,
                       /*direct_io_requested=*/false, /*mount_time_ms=*/0, &page_cache_mode,
                       /*no_atime_update=*/false, /*io_policy_override=*/nullptr,
                       /*no_encryption_keys=*/false);
  } catch (...) {
    ADD_FAILURE() << "Opening file " << file_id << " failed: " << DescribeCurrentException();
    return nullptr;
  }
}

std::string VolumeHandleFixture::GlobalFileId(int64_t file_id) {
  // For file 42 this gives "volume-uuid-1:42".
  return std::string(kVolumeUuid) + ":" + std::to_string(file_id);
}

}  // namespace kelvane::testing
