#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/scoped_global_buffer_pool.h"
#include "registry/DIRVOLUMES.pb.h"
#include "rpc/rpc_control.h"
#include "standin/volume_registry_client.h"
#include "standin/cluster_process.h"
#include "testing/scoped_child_process.h"

namespace kelvane {
namespace standin_cluster_program_test {

using standin::ClusterProcess;


uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Returns a set, so the order of the registry's list does not matter to the comparisons.
std::set<std::string> ListedNames(dir::VolumeRegistry* registry, const std::string& tenant) {
  RpcControl control;
  dir::GetVolumeListRequest request;
  request.set_tenant_domain(tenant);
  dir::GetVolumeListResponse response;
  registry->getVolumeList(&control, &request, &response);
  control.Wait();  // throws the call's error
  std::set<std::string> names;
  for (const auto& volume : response.volume()) names.insert(volume.name());
  return names;
}

TEST(StandinClusterProgramTest, AnnouncesItsRegistryWhoseVolumeListsFollowTheTenants) {
  // Declared first so that it is destroyed last, after the registry client and the cluster.
  ScopedGlobalBufferPool buffer_pool;
  ClusterProcess cluster;
  std::string error;
  ASSERT_TRUE(cluster.Start({"--devices", "2", "--volume", "alpha@tenant-a", "--volume",
                             "beta@tenant-a", "--volume", "gamma@tenant-b"},
                            &error))
      << error;
  ASSERT_EQ(cluster.volumes().size(), 3u);
  // Volumes are expected in the order of their options, so index 2 is gamma.
  EXPECT_EQ(cluster.volumes()[2].tenant, "tenant-b");
  EXPECT_NE(cluster.VolumeUuid("alpha"), cluster.VolumeUuid("beta"));

  standin::VolumeRegistryClient registry(PortOf(cluster.registry_address()));
  EXPECT_EQ(ListedNames(registry.service(), "tenant-a"),
            (std::set<std::string>{"alpha", "beta"}));
  EXPECT_EQ(ListedNames(registry.service(), "tenant-b"), std::set<std::string>{"gamma"});
}

TEST(StandinClusterProgramTest, EndsCleanlyOnTerminationSignalsAndOnTheEndOfItsInput) {
  const std::vector<int> endings = {SIGTERM, SIGINT, 0};  // 0: standard input closes
  for (int ending : endings) {
    SCOPED_TRACE(ending);
    ClusterProcess cluster;
    std::string error;
    ASSERT_TRUE(cluster.Start({"--volume", "v"}, &error)) << error;
    if (ending == 0) {
      cluster.CloseInput();
    } else {
      // Signal 0 must not get here: kill would only probe the process and the program would run
      // on.
      ASSERT_EQ(kill(cluster.pid(), ending), 0);
    }
    const int status = cluster.WaitForExit(std::chrono::seconds(30));
    ASSERT_NE(status, -1) << "the program did not end";
    // Tells a handled signal from a fatal one: a program killed by SIGTERM has no exit status of
    // its own.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(StandinClusterProgramTest, AnswersEachFaultCommandLine) {
  ClusterProcess cluster;
  std::string error;
  ASSERT_TRUE(cluster.Start({"--devices", "2", "--volume", "v", "--coded", "v=1+1,1,4096,8192"},
                            &error))
      << error;
  struct Case {
    std::string line;
    std::string answer;
  };
  // The lines go to one running program in this order, so state carries over: device 1 goes down
  // and comes up again later. With two devices, 3 is the first unknown id. Each error must leave
  // the program able to answer the next line.
  const std::vector<Case> cases = {
      {"down 1", "ok"},
      {"down 3", "error unknown device 3"},
      {"delay v 5", "ok"},
      {"delay v x", "error bad delay x"},
      {"delay w 5", "error unknown volume w"},
      {"up 1", "ok"},
      {"stripes v x", "error bad file id x"},
      {"bogus", "error unknown command bogus"},
      {"", "error empty command"},
      // Read in pieces, answered once; the next line gets its own answer.
      {std::string(10000, 'x'), "error line too long"},
      {"clear", "ok"},
      {"metric /no/such/metric", "error no counter or gauge /no/such/metric"},
      // No RDMA here: the server counter stays at zero.
      {"metric /rpc_server/rdma/bytes_remote_read", "ok 0"},
  };
  for (const Case& c : cases) {
    // Only the start of the line is printed, which keeps a failure on the 10000-character case
    // readable.
    EXPECT_EQ(cluster.Command(c.line), c.answer) << c.line.substr(0, 20);
  }
  // The coded volume's layout: two stripes, one device each.
  const std::string stripes = cluster.Command("stripes v 99");
  // The space after the device number matters: without it, device=1 would also match device=10.
  EXPECT_NE(stripes.find(" 0,0 device=1 "), std::string::npos) << stripes;
  EXPECT_NE(stripes.find(" 0,1 device=2 "), std::string::npos) << stripes;
}

TEST(StandinClusterProgramTest, RefusesBadArgumentsWithUsage) {
  // Each entry is a whole command line for a fresh process. Among the coded layouts, 131073 is no
  // multiple of 4096, while 131072x has a good number followed by a stray character.
  const std::vector<std::vector<std::string>> cases = {
      {"--devices", "0"},
      {"--volume", "@t"},
      {"--bogus", "1"},
      {"--volume", "v", "--coded", "w=4+2,1,4096,131072"},       // no such volume
      {"--volume", "v", "--coded", "v=4+2,1,4096,131072"},       // 6 stripes on 3 devices
      {"--devices", "6", "--volume", "v", "--coded", "v=4+5,1,4096,131072"},
      {"--devices", "6", "--volume", "v", "--coded", "v=4+2,1,4096,131073"},
      {"--devices", "6", "--volume", "v", "--coded", "v=4+2,1,4096,131072x"},
      {"--volume", "v", "--address", "::1"},
      {"--volume", "v", "--address", "127.0.0"},
      {"--volume", "v", "--address"}};
  for (const auto& arguments : cases) {
    // The program's path comes first, as argv[0]; the case's options follow it.
    std::vector<std::string> argv = {standin::StandinClusterProgram()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    testing::ScopedChildProcess child(argv, {});
    ASSERT_GT(child.pid(), 0);
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status));
    // Status 2 sets refused arguments apart from a failed start, which the RDMA test below expects
    // to end with 1.
    EXPECT_EQ(WEXITSTATUS(status), 2) << arguments[0];
  }
}

TEST(StandinClusterProgramTest, ServesOnTheGivenAddressAndEndsWhenRdmaDoesNotStart) {
  {
    ClusterProcess cluster;
    std::string error;
    ASSERT_TRUE(cluster.Start({"--volume", "v", "--address", "127.0.0.2"}, &error)) << error;
    EXPECT_EQ(cluster.registry_address().rfind("127.0.0.2:", 0), 0u)
        << cluster.registry_address();
  }
  // The test process has no verbs provider and the default locked-memory check: RDMA stays
  // off, and a program asked to serve over RDMA must not pretend to.
  testing::ScopedChildProcess child(
      {standin::StandinClusterProgram(), "--volume", "v", "--rdma"}, {});
  ASSERT_GT(child.pid(), 0);
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status));
  // An ordinary exit with 1 is wanted: the arguments are valid, so the usage status 2 would be
  // wrong here.
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace standin_cluster_program_test
}  // namespace kelvane
