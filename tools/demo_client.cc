#include "demo_client.h"

#include <memory>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "file/file_handle.h"
#include "io/read_result.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "net/ssl_options.h"
#include "options/options.h"
#include "rpc/rpc_channel_factory.h"
#include "standin/cluster_process.h"
#include "threads/operation_context.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"

namespace kelvane::demo {
namespace {

// The caller of the demo's file operations: a fixed user and group, named as they are.
class DemoCaller : public OperationContext {
 public:
  pbrpc::UserCredentials* GenerateUserCredentials(CredentialsCache* /*cache*/) override {
    auto* credentials = new pbrpc::UserCredentials();
    credentials->set_username(GetExplicitUsername());
    credentials->add_groups(GetExplicitGroupname());
    return credentials;
  }
  std::string GetUsername(CredentialsCache* /*cache*/) override { return GetStoredUsername(); }
  void GetSupplementaryGroupIds(std::vector<uint32_t>* /*group_ids*/) override {}
  OperationContext* Clone() override { return new DemoCaller(*this); }
};

bool WriteAndReadAFile(InodeOperations* ops) {
  pbrpc::Stat stat;
  int32_t page_cache_mode = 0;
  std::unique_ptr<FileHandle> file =
      ops->Create(/*snapshot_version=*/0, file_id_t(1), "hello.txt",
                  pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR,
                  /*direct_io_requested=*/false, /*mode=*/0644, /*umask=*/022,
                  InodeOperations::InvalidateEntryCallback(), &stat, &page_cache_mode);
  const std::string data(1 << 20, 'k');
  const int64_t size = static_cast<int64_t>(data.size());
  file->Write(data.data(), Range(0, size), /*sync=*/true, /*pass_through=*/false,
              FileIoCallback());
  std::string back(data.size(), '\0');
  ReadResultCollector collector(size, reinterpret_cast<uint8_t*>(back.data()));
  const int64_t read = file->Read(collector.GetView(), Range(0, size), FileIoCallback(),
                                  /*block_marker=*/nullptr);
  file->Close();
  KLOG_INFO << "Wrote and read back " << read << " bytes of hello.txt (file id "
            << stat.file_id() << ")";
  return read == static_cast<int64_t>(data.size()) && back == data;
}

}  // namespace

bool UseAClientOfTheStandinCluster() {
  standin::ClusterProcess cluster;
  std::string error;
  if (!cluster.Start({"--devices", "3", "--volume", "alpha@demo", "--volume", "beta@demo"},
                     &error)) {
    KLOG_ERROR << "The stand-in cluster did not start: " << error;
    return false;
  }
  KLOG_INFO << "Stand-in cluster (pid " << cluster.pid() << ") with its registry at "
            << cluster.registry_address();

  RPCOptions rpc_options;
  rpc_options.request_timeout_s = 30;
  std::unique_ptr<RpcChannelFactory> channels(CreateRpcChannelFactory(
      "demo_client", {cluster.registry_address()},
      RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, rpc_options,
      std::make_shared<rpc::SSLOptions>(), /*resolve_for_client=*/true));
  channels->Start();
  Options options;
  options.registry_addresses_ = {cluster.registry_address()};
  options.hostname_ = "localhost";
  options.no_statuspage_server_ = true;
  options.no_timesync_ = true;
  options.no_metric_pushes_ = true;

  DemoCaller caller;
  caller.Update(1000, 100, 1, "demo", 022);
  caller.SetNames("demo-user", "demo-group");
  SetCurrentOperationContext(&caller);
  bool as_expected = false;
  {
    ClientImplementation client(channels.get(), &options, kServiceTypeClient,
                                /*crash_handler=*/nullptr, /*mount_listener=*/nullptr);
    client.Start();
    try {
      const bool registered = client.RegisterAndCheckVersion(nullptr, 0);
      KLOG_INFO << "Client " << client.GetClientUuid()
                << (registered ? " registered with the registry" : " not registered");
      std::string names;
      for (const auto& volume : client.ListVolumes("demo")) {
        names += " " + volume.name() + " (" + volume.uuid() + ")";
      }
      KLOG_INFO << "Volumes of the tenant demo:" << names;
      std::string tenant = "demo";
      bool opened = false;
      std::shared_ptr<InodeOperations> ops =
          client.GetInodeOperations("alpha", /*refresh_list=*/false, /*may_open=*/true,
                                    /*snapshot_version=*/0, &tenant, &opened);
      as_expected = registered && ops != nullptr && WriteAndReadAFile(ops.get());
    } catch (const KelvaneException& e) {
      KLOG_ERROR << "The client failed: " << e.what();
    }
    client.Shutdown();
  }
  ClearCurrentOperationContext();
  channels->Stop();
  return as_expected;
}

}  // namespace kelvane::demo
