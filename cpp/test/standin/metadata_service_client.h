// `standin::MetadataServiceClient`: a blocking client of the metadata service's inode-level
// interface for tests and benchmarks, built from the real RPC stack: a standalone channel
// factory, a channel to "direct:127.0.0.1:<port>" and the generated PosixFileService client.
// Calls are never retried; a failure arrives as the stack's exception (PosixErrorException
// carrying the errno of an ERRNO answer).
//
// Needs the process's ScopedGlobalBufferPool for its whole life. The calls may come from any
// number of threads at once; construction and destruction (which stops the factory) from one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.rpc.h"
#include "rpc/rpc_control.h"

namespace kelvane {
class RpcChannelFactory;
}  // namespace kelvane

namespace kelvane::standin {

class MetadataServiceClient {
 public:
  MetadataServiceClient(uint16_t port, std::string volume_uuid);
  ~MetadataServiceClient();
  MetadataServiceClient(const MetadataServiceClient&) = delete;
  MetadataServiceClient& operator=(const MetadataServiceClient&) = delete;

  const std::string& volume_uuid() const { return volume_uuid_; }
  // The generated client, for calls the helpers below do not cover.
  pbrpc::PosixFileService* service() { return service_.get(); }

  // One call of a generated method; returns the response or throws.
  template <typename Request, typename Response>
  Response Call(void (pbrpc::PosixFileService::*method)(RpcControl*, const Request*, Response*),
                const Request& request) {
    Response response;
    RpcControl control;
    control.SetRetryMode(kNeverRetry);
    (service_.get()->*method)(&control, &request, &response);
    control.Wait();
    return response;
  }

  // The procedures as the inode operations send them (volume uuid, snapshot 0).
  pbrpc::Stat Lookup(int64_t parent_id, const std::string& name,
                     const pbrpc::StatFilter& filter = {});
  pbrpc::Stat GetAttr(int64_t file_id, const pbrpc::StatFilter& filter = {});
  // One chunk continuing at `cursor_name` (empty: from the beginning); `limit` 0 leaves the
  // count unset.
  pbrpc::ReaddirResponse Readdir(int64_t directory_id, const std::string& cursor_name,
                                 uint32_t limit, const pbrpc::StatFilter& filter = {});
  pbrpc::MkdirResponse Mkdir(int64_t parent_id, const std::string& name, uint32_t mode = 0755);
  // createOrOpen by parent and name with SYSTEM_V_FCNTL flags.
  pbrpc::openResponse Open(int64_t parent_id, const std::string& name, uint32_t flags,
                           uint32_t mode = 0644);
  pbrpc::UnlinkResponse Unlink(int64_t parent_id, const std::string& name);
  pbrpc::RmdirResponse Rmdir(int64_t parent_id, const std::string& name);
  pbrpc::RenameResponse Rename(int64_t parent_id, const std::string& name, int64_t new_parent_id,
                               const std::string& new_name, bool fail_if_target_exists = false);
  pbrpc::LinkResponse Link(int64_t file_id, int64_t new_parent_id, const std::string& new_name);

 private:
  static constexpr int kNeverRetry = 5;

  const std::string volume_uuid_;
  std::unique_ptr<RpcChannelFactory> factory_;
  std::unique_ptr<pbrpc::PosixFileService> service_;
};

}  // namespace kelvane::standin
