/*
 * Turns each helper call into one blocking RPC: the helper fills a request with the volume's uuid
 * and snapshot version 0, hands it with a generated method to Call, and gets back the response
 * once the control has been waited on, or an exception. The constructor brings up the factory,
 * then the channel, then the service, and the destructor takes them down in the opposite order.
 * Request, response and control live on the caller's stack, and the helpers only read the members,
 * so concurrent calls share no changing state of this class.
 */
#include "standin/metadata_service_client.h"

#include <utility>

#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"
#include "volume/iteration_cursor.h"

namespace kelvane::standin {

// service_ is set in the body rather than in the initializer list because the factory has to be
// started before the channel is created from it. The uuid and the factory are initialized in the
// order the header declares them.
MetadataServiceClient::MetadataServiceClient(uint16_t port, std::string volume_uuid)
    : volume_uuid_(std::move(volume_uuid)),
      factory_(CreateStandaloneRpcChannelFactory(
          RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, RPCOptions(),
          std::make_shared<rpc::SSLOptions>())) {
  factory_->Start();
  service_ = std::make_unique<pbrpc::PosixFileService>(
      factory_->CreateRpcChannel({"direct:127.0.0.1:" + std::to_string(port)}));
}

// No Call may still be running here, since it works through the object that service_ owns. The
// service goes first because its channel came from the factory. Left to the implicit member
// destruction, it would still exist while Stop runs.
MetadataServiceClient::~MetadataServiceClient() {
  service_.reset();
  factory_->Stop();
}

pbrpc::Stat MetadataServiceClient::Lookup(int64_t parent_id, const std::string& name,
                                          const pbrpc::StatFilter& filter) {
  pbrpc::LookupRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent_id);
  request.set_name(name);
  request.set_snapshot_version(0);
  *request.mutable_stat_filter() = filter;
  // stat() is read from the temporary response and copied into the return value before that
  // temporary dies. Returning a reference instead would dangle.
  return Call(&pbrpc::PosixFileService::lookupEntry, request).stat();
}

pbrpc::Stat MetadataServiceClient::GetAttr(int64_t file_id, const pbrpc::StatFilter& filter) {
  pbrpc::GetAttrRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(file_id);
  request.set_snapshot_version(0);
  *request.mutable_stat_filter() = filter;
  return Call(&pbrpc::PosixFileService::getAttr, request).stat();
}

// Fetches a single chunk and does not loop, so a caller that wants a longer listing calls again
// with the name to continue at.
pbrpc::ReaddirResponse MetadataServiceClient::Readdir(int64_t directory_id,
                                                      const std::string& cursor_name,
                                                      uint32_t limit,
                                                      const pbrpc::StatFilter& filter) {
  pbrpc::ReaddirRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_directory_id(directory_id);
  // The cursor is built from the same directory id that the request carries, so the two must be
  // changed together.
  request.set_iteration_cursor(ToNetworkIterationCursor(directory_id, cursor_name));
  if (limit > 0) request.set_limit_directory_entries_count(limit);
  request.set_snapshot_version(0);
  *request.mutable_stat_filter() = filter;
  return Call(&pbrpc::PosixFileService::readdir, request);
}

pbrpc::MkdirResponse MetadataServiceClient::Mkdir(int64_t parent_id, const std::string& name,
                                                  uint32_t mode) {
  pbrpc::MkdirRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent_id);
  request.set_name(name);
  request.set_mode(mode);
  request.set_snapshot_version(0);
  return Call(&pbrpc::PosixFileService::mkdir, request);
}

// Flags and mode go out as given. Since no conversion happens here, host O_ constants fit only
// where they equal the SYSTEM_V_FCNTL values.
pbrpc::openResponse MetadataServiceClient::Open(int64_t parent_id, const std::string& name,
                                                uint32_t flags, uint32_t mode) {
  pbrpc::CreateOrOpenRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent_id);
  request.set_file_name(name);
  request.set_flags(flags);
  request.set_mode(mode);
  request.set_snapshot_version(0);
  return Call(&pbrpc::PosixFileService::createOrOpen, request);
}

pbrpc::UnlinkResponse MetadataServiceClient::Unlink(int64_t parent_id, const std::string& name) {
  pbrpc::UnlinkRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent_id);
  request.set_name(name);
  request.set_snapshot_version(0);
  request.set_create_metadata_tombstone(false);
  return Call(&pbrpc::PosixFileService::unlink, request);
}

pbrpc::RmdirResponse MetadataServiceClient::Rmdir(int64_t parent_id, const std::string& name) {
  pbrpc::RmdirRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent_id);
  request.set_name(name);
  request.set_snapshot_version(0);
  return Call(&pbrpc::PosixFileService::rmdir, request);
}

// Source and target are each a parent id plus a name, and a rename within one directory passes the
// same id twice. With fail_if_target_exists false, the service decides what becomes of an existing
// target.
pbrpc::RenameResponse MetadataServiceClient::Rename(int64_t parent_id, const std::string& name,
                                                    int64_t new_parent_id,
                                                    const std::string& new_name,
                                                    bool fail_if_target_exists) {
  pbrpc::RenameRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent_id);
  request.set_name(name);
  request.set_new_parent_id(new_parent_id);
  request.set_new_name(new_name);
  request.set_snapshot_version(0);
  request.set_fail_if_target_exists(fail_if_target_exists);
  return Call(&pbrpc::PosixFileService::rename, request);
}

// The existing file is addressed by its id alone. Only the new entry is given by parent and name.
pbrpc::LinkResponse MetadataServiceClient::Link(int64_t file_id, int64_t new_parent_id,
                                                const std::string& new_name) {
  pbrpc::LinkRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(file_id);
  request.set_new_parent_id(new_parent_id);
  request.set_new_name(new_name);
  request.set_snapshot_version(0);
  return Call(&pbrpc::PosixFileService::link, request);
}

}  // namespace kelvane::standin
