// `standin::MetadataHighLevelTest`: the base fixture of the metadata stand-in's own tests: the
// service ("volume-1", owned by root) on a loopback server with an inode-level client, and a
// high-level client whose calls are never retried; with `with_storage`, a storage cluster of
// three devices that the service drives for frozen files. Used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "metadata/MRCHIGHLEVEL.rpc.h"
#include "net/scoped_global_buffer_pool.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "standin/metadata_service.h"
#include "standin/metadata_service_client.h"
#include "standin/rpc_server.h"
#include "standin/storage_service.h"
#include "testing/loopback_channel_factory.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane::standin {

class MetadataHighLevelTest : public ::testing::Test {
 protected:
  static constexpr char kVolume[] = "volume-1";

  explicit MetadataHighLevelTest(bool with_storage = false) {
    if (with_storage) {
      cluster_.emplace(3);
      service_.AttachStorage(&*cluster_);
    }
    factory_ = testing::StartLoopbackChannelFactory(kRetryNever);
    mrc_ = std::make_unique<pbrpc::MRCService>(
        factory_->CreateRpcChannel({"direct:127.0.0.1:" + std::to_string(server_.port())}));
  }
  ~MetadataHighLevelTest() override {
    mrc_.reset();
    factory_->Stop();
  }

  // One high-level call, waited for; a failure stays in the answer's control only.
  template <typename Request, typename Response>
  Response Call(void (pbrpc::MRCService::*method)(RpcControl*, const Request*, Response*),
                const Request& request) {
    Response response;
    RpcControl control;
    (mrc_.get()->*method)(&control, &request, &response);
    control.Wait();
    return response;
  }

  ScopedGlobalBufferPool pool_;
  // Outlives the service that drives it.
  std::optional<StorageCluster> cluster_;
  RpcServer server_;
  MetadataService service_{&server_};
  MetadataServiceClient client_{server_.port(), kVolume};
  std::unique_ptr<RpcChannelFactory> factory_;
  std::unique_ptr<pbrpc::MRCService> mrc_;
};

}  // namespace kelvane::standin
