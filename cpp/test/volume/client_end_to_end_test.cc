// A client against the stand-in cluster program: the way an adapter uses the client object,
// from start to shutdown, over real sockets to another process.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "file/file_handle.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "options/options.h"
#include "rpc/rpc_channel_factory.h"
#include "standin/cluster_process.h"
#include "testing/file_handle_io.h"
#include "threads/operation_context.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_test_fixture.h"
#include "volume/volume_handle.h"

namespace kelvane {
namespace client_end_to_end_test {

using standin::ClusterProcess;

class ClientEndToEndTest : public ::testing::Test {
 protected:
  // Installs the context for the calling thread by pointer, so it must stay alive until the
  // destructor clears it.
  ClientEndToEndTest() {
    context_.Update(1000, 100, 4242, "test", 022);
    context_.SetNames("alice", "users");
    SetCurrentOperationContext(&context_);
  }
  // Takes things down in reverse order of use: the client holds a raw pointer to the channel
  // factory, so it is shut down and destroyed before the factory stops. The null checks cover a
  // test that ended before StartClient, or one that already reset the client itself.
  ~ClientEndToEndTest() override {
    if (client_ != nullptr) client_->Shutdown();
    client_.reset();
    if (channel_factory_ != nullptr) channel_factory_->Stop();
    ClearCurrentOperationContext();
  }

  // A multi-volume client of `cluster`, started.
  void StartClient(const ClusterProcess& cluster) {
    RPCOptions rpc_options;
    // Without retries a failed request shows up as a failure instead of being hidden by a later
    // attempt.
    rpc_options.retry_mode = kRetryNever;
    rpc_options.request_timeout_s = 30;
    channel_factory_.reset(CreateRpcChannelFactory(
        "client_end_to_end", {cluster.registry_address()},
        RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, rpc_options,
        std::make_shared<rpc::SSLOptions>(), /*resolve_for_client=*/true));
    channel_factory_->Start();
    options_.registry_addresses_ = {cluster.registry_address()};
    options_.hostname_ = "localhost";
    options_.http_bind_address_ = "127.0.0.1";
    options_.no_timesync_ = true;
    options_.no_metric_pushes_ = true;
    // The client gets plain pointers to the factory and the options. Both are members declared
    // before client_, so they are destroyed after it.
    client_ = std::make_unique<ClientImplementation>(channel_factory_.get(), &options_,
                                                     kServiceTypeClient, nullptr, nullptr);
    client_->Start();
  }

  // Declared first and so destroyed last, after the client and the channel factory.
  ScopedGlobalBufferPool buffer_pool_;
  testing::InodeTestContext context_;
  std::unique_ptr<RpcChannelFactory> channel_factory_;
  Options options_;
  std::unique_ptr<ClientImplementation> client_;
};

// A set makes the comparison independent of the order in which the volumes are listed.
std::set<std::string> Names(const std::vector<dir::VolumeNameMapping>& volumes) {
  std::set<std::string> names;
  for (const auto& volume : volumes) names.insert(volume.name());
  return names;
}

TEST_F(ClientEndToEndTest, RegistersListsOpensWritesReadsAndShutsDown) {
  // Local to the test body, so this cluster is gone before the fixture's destructor runs. That is
  // why the test shuts the client down itself at the end, while the cluster is still there to
  // answer.
  ClusterProcess cluster;
  std::string error;
  ASSERT_TRUE(cluster.Start({"--devices", "3", "--volume", "alpha@tenant-a", "--volume",
                             "beta@tenant-a", "--volume", "gamma@tenant-b"},
                            &error))
      << error;
  StartClient(cluster);
  EXPECT_TRUE(client_->RegisterAndCheckVersion(nullptr, 0));

  // gamma was created under tenant-b and must not appear here.
  EXPECT_EQ(Names(client_->ListVolumes("tenant-a")), (std::set<std::string>{"alpha", "beta"}));

  // Passed by pointer, so a call could change it; it is set again before the second lookup.
  std::string tenant = "tenant-a";
  bool opened = false;
  std::shared_ptr<InodeOperations> ops =
      client_->GetInodeOperations("alpha", /*refresh_list=*/false, /*may_open=*/true,
                                  /*snapshot_version=*/0, &tenant, &opened);
  ASSERT_NE(ops, nullptr);
  EXPECT_TRUE(opened);

  pbrpc::Stat stat;
  int32_t page_cache_mode = 0;
  // The parent is inode 1, which is the volume's root, as the path checked below confirms. The
  // umask 022 takes nothing away from mode 0644.
  std::unique_ptr<FileHandle> handle =
      ops->Create(0, file_id_t(1), "hello.txt",
                  pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR,
                  /*direct_io_requested=*/false, /*mode=*/0644, /*umask=*/022,
                  InodeOperations::InvalidateEntryCallback(), &stat, &page_cache_mode);
  ASSERT_NE(handle, nullptr);
  const std::string data(256 * 1024, 'k');
  // The result is a byte count, here 262144, so a short write fails the test as well as an error
  // does.
  ASSERT_EQ(testing::WriteThroughHandle(handle.get(), 0, data, /*sync=*/true, &error),
            static_cast<int64_t>(data.size()))
      << error;
  std::string back;
  ASSERT_EQ(testing::ReadThroughHandle(handle.get(), 0, static_cast<int64_t>(data.size()), &back,
                                       &error),
            static_cast<int64_t>(data.size()))
      << error;
  EXPECT_EQ(back, data);
  // Released as the adapters do, the handle hands back the path its open found.
  std::string path;
  // Giving up ownership first keeps the unique_ptr from deleting a handle that has already been
  // released.
  handle.release()->Release(&path);
  EXPECT_EQ(path, "/alpha/hello.txt");
  ops.reset();

  // A volume of another tenant is not found under this one.
  tenant = "tenant-a";
  // Opening is allowed here just as it was for alpha, so the exception comes from the tenant
  // mismatch and not from a refusal to open.
  EXPECT_THROW(client_->GetInodeOperations("gamma", false, true, 0, &tenant, &opened),
               PosixErrorException);

  client_->Shutdown();
  // Leaves client_ null, so the destructor does not shut it down a second time.
  client_.reset();
}

}  // namespace client_end_to_end_test
}  // namespace kelvane
