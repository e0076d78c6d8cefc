// Construction, client creation, start, stop and the bridge's small services of the path
// adapter on the stand-in cluster.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/kelvane_exception.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "metrics/string_metric.h"
#include "pbrpc/RPC.pb.h"
#include "posix/adapter_fixture.h"
#include "rpc/rpc_channel_factory.h"
#include "standin/scripted_reply.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "threads/rpc_retry_mode.h"
#include "threads/timer_wheel.h"
#include "util/http_landing_page.h"
#include "util/status_server.h"
#include "volume/client_implementation.h"

namespace kelvane {
namespace highlevel_adapter_lifecycle_test {

using HighlevelAdapterLifecycleTest = testing::AdapterFixture;
using std::chrono::seconds;

constexpr char kOpeningVolume[] = "Opening volume ";

// True once the registry has seen every connection it accepted closed again: no channel
// factory of a client is left talking to it.
bool RegistryConnectionsAllClosed(standin::Cluster* cluster) {
  return cluster->registry_server().WaitUntil(
      [](const standin::RpcServerCounters& counters) {
        return counters.connections_accepted > 0 &&
               counters.connections_closed == counters.connections_accepted;
      },
      seconds(30));
}

standin::ScriptedReply ErrnoReply(pbrpc::POSIXErrno posix_errno) {
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(pbrpc::ERRNO);
  error.set_posix_errno(posix_errno);
  error.set_error_message("scripted");
  return standin::ScriptedReply::Error(error);
}

TEST_F(HighlevelAdapterLifecycleTest, CreatesClientResolvesTenantAndStops) {
  HighlevelAdapter* adapter = MakeAdapter();
  try {
    adapter->GetEffectiveTenant();
    ADD_FAILURE() << "no exception before CreateClient";
  } catch (const KelvaneException& e) {
    EXPECT_STREQ(e.what(),
                 "client_ has failed: Client not yet initialized, effective tenant is unknown.");
  }
  adapter->CreateClient();
  EXPECT_EQ(adapter->GetEffectiveTenant(), "");
  EXPECT_FALSE(adapter->GetClientUuid().empty());
  adapter->Stop();
  EXPECT_TRUE(RegistryConnectionsAllClosed(&cluster_));
  adapter->Stop();
  // After Stop the adapter refuses work instead of touching what it released.
  EXPECT_THROW(adapter->GetVolumeInodeOperations("alpha"), KelvaneException);
  EXPECT_THROW(adapter->GetEffectiveTenant(), KelvaneException);
}

// A loopback TCP port whose socket is bound and, when `listening`, takes connections into its
// backlog without ever accepting or answering them; otherwise connections are refused.
class UnansweringPort {
 public:
  explicit UnansweringPort(bool listening) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (listening && listen(fd_, 64) != 0) ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback port: " << errno;
    }
    port_ = ntohs(address.sin_port);
  }
  ~UnansweringPort() {
    if (fd_ >= 0) close(fd_);
  }
  UnansweringPort(const UnansweringPort&) = delete;
  UnansweringPort& operator=(const UnansweringPort&) = delete;
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// With the default retry settings (retry for ever) a registry that never answers, or is not
// there, must not hold the start for ever: it fails at the start-up deadline and says so.
TEST_F(HighlevelAdapterLifecycleTest, StartFailsAtItsDeadlineWhenTheRegistryDoesNotAnswer) {
  for (const bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "silent peer" : "closed port");
    UnansweringPort registry(listening);
    HighlevelAdapter* adapter = MakeAdapter("alpha", "", [&](FuseOptions* options) {
      options->registry_addresses_ = {registry.address()};
      options->rpc_retry_mode_ = "undefined";
      options->max_attempts_ = 0;
      options->retry_delay_ = 10;
      options->startup_timeout_ = 1;
    });
    // Whatever default earlier clients of the process left: calls retry for ever.
    const ScopedRpcRetryMode forever(kRetryForever, /*force=*/true);
    const auto started = std::chrono::steady_clock::now();
    try {
      adapter->CreateClient();
      ADD_FAILURE() << "the start succeeded without a registry";
    } catch (const KelvaneException& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("start-up deadline (startup-timeout=1 s)"), std::string::npos) << text;
      EXPECT_NE(text.find(registry.address()), std::string::npos) << text;
    }
    // Far below both the retry delay's growth and an attempt's 600 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(60));
    // The deadline ended with the start: later calls of this thread keep their retry mode.
    EXPECT_EQ(GetThreadRpcDeadlineNs(), 0);
  }
}

TEST_F(HighlevelAdapterLifecycleTest, StartWithinItsDeadlineLeavesNoDeadlineBehind) {
  HighlevelAdapter* adapter = MakeAdapter("alpha", "", [](FuseOptions* options) {
    options->startup_timeout_ = 30;
  });
  adapter->CreateClient();
  EXPECT_EQ(GetThreadRpcDeadlineNs(), 0);
  EXPECT_NE(adapter->GetVolumeInodeOperations("beta"), nullptr);
  adapter->Stop();
}

// Every registered metric with the number of rows it shows: what process-wide registries
// hold, by name, whatever the values.
// Entries in the process's timer wheels, on all three levels.
int64_t TimerWheelEntries() {
  return testing::MetricValue("/timerwheel/timers/0_to_59") +
         testing::MetricValue("/timerwheel/timers/60_to_3599") +
         testing::MetricValue("/timerwheel/timers/3600_plus");
}

// The default wheel's timers, one "name due_ms" per line, for a failure's message.
std::string TimerNames() {
  std::string text;
  for (const auto& [name, due_ms] : GetDefaultTimer()->GetRegisteredTimers()) {
    text += name + " " + std::to_string(due_ms) + "\n";
  }
  return text;
}

std::map<std::string, size_t> MetricCensus() {
  std::map<std::string, size_t> census;
  const MetricSnapshot metrics = MetricRegistry::Get()->GetMetrics();
  for (const auto& [name, metric] : metrics) census[name] = metric->ToKeyValueText().size();
  return census;
}

std::string CensusDifference(const std::map<std::string, size_t>& before,
                             const std::map<std::string, size_t>& after) {
  std::string text;
  for (const auto& [name, rows] : after) {
    const auto it = before.find(name);
    if (it == before.end()) {
      text += "new " + name + " (" + std::to_string(rows) + " rows)\n";
    } else if (it->second != rows) {
      text += name + ": " + std::to_string(it->second) + " -> " + std::to_string(rows) + " rows\n";
    }
  }
  for (const auto& [name, rows] : before) {
    if (after.count(name) == 0) text += "gone " + name + "\n";
  }
  return text;
}

// An adapter made, started, registered, shown as a child page, stopped and destroyed again
// and again, as a Java service does, leaves the process's registries as it found them.
TEST_F(HighlevelAdapterLifecycleTest, AdapterCyclesLeaveTheRegistriesAsTheyWere) {
  StatusServer parent;
  int cycle_number = 0;
  const auto cycle = [&] {
    const std::string name = std::to_string(++cycle_number);
    std::unique_ptr<FuseOptions> options = MakeOptions();
    auto adapter = std::make_unique<HighlevelAdapter>("cycle_adapter_" + name, options.get(),
                                                      kServiceTypeClient, nullptr, nullptr);
    adapter->CreateClient();
    ASSERT_TRUE(adapter->RegisterAsService());
    ASSERT_NE(adapter->GetVolumeInodeOperations("alpha"), nullptr);
    adapter->RegisterStatusServerAsChild(&parent, "/adapter_" + name, "Adapter " + name);
    std::string content_type;
    parent.HandleRequest("/adapter_" + name + "/", &content_type);
    adapter->Stop();
    adapter.reset();
  };
  // The first cycles make what a process makes once.
  cycle();
  cycle();
  const std::map<std::string, size_t> before = MetricCensus();
  const int64_t timers_before = TimerWheelEntries();
  const std::string timer_names_before = TimerNames();
  const uint64_t cancels_before = CancelledTimerCount();
  // Enough cycles for the wheel to sweep out their cancelled timers.
  int cycles = 0;
  while (cycles < 5 || CancelledTimerCount() - cancels_before < TimerWheel::kSweepAfterCancels) {
    cycle();
    ++cycles;
  }
  const std::map<std::string, size_t> after = MetricCensus();
  EXPECT_EQ(CensusDifference(before, after), "");
  // A wheel sweeps once per kSweepAfterCancels cancels in the process: as many more cancels
  // make it sweep after the last cycle's too, wherever the cycles left its count.
  for (uint64_t i = 0; i < TimerWheel::kSweepAfterCancels; ++i) {
    RegisteredTimer("sweep_trigger", [] {}).Cancel();
  }
  // Their timers went too, long before the hours-away due times of some of them: each would
  // otherwise keep its callback's captures until then.
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (TimerWheelEntries() > timers_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(TimerWheelEntries(), timers_before)
      << "after " << cycles << " cycles; timers before:\n"
      << timer_names_before << "after:\n"
      << TimerNames();
  // Every child page went with its adapter.
  EXPECT_EQ(parent.ListPagesJson(/*show_all=*/true, /*dump_only=*/false).size(), 0u);
  // No volume of a released adapter is listed as open.
  EXPECT_EQ(ClientMountedVolumeUuidMetric().Get(), "");
}

// The open volumes of the process are those open in any of its clients.
TEST_F(HighlevelAdapterLifecycleTest, OpenVolumesListOnlyVolumesStillOpenInSomeClient) {
  HighlevelAdapter* first = StartAdapter();
  HighlevelAdapter* second = StartAdapter();
  ASSERT_NE(first->GetVolumeInodeOperations("alpha"), nullptr);
  ASSERT_NE(second->GetVolumeInodeOperations("alpha"), nullptr);
  ASSERT_NE(second->GetVolumeInodeOperations("beta"), nullptr);
  const std::string both =
      std::min(alpha_uuid_, beta_uuid_) + " " + std::max(alpha_uuid_, beta_uuid_);
  EXPECT_EQ(ClientMountedVolumeUuidMetric().Get(), both);
  second->Stop();
  EXPECT_EQ(ClientMountedVolumeUuidMetric().Get(), alpha_uuid_);
  first->Stop();
  EXPECT_EQ(ClientMountedVolumeUuidMetric().Get(), "");
}

TEST_F(HighlevelAdapterLifecycleTest, StopWithoutClientOnlyRunsItsWatchedOperation) {
  HighlevelAdapter* adapter = MakeAdapter("alpha");
  adapter->Stop();
  EXPECT_EQ(cluster_.registry_server().counters().connections_accepted, 0u);
  EXPECT_EQ(adapter->GetSslOptions(), nullptr);
}

// Which volumes CreateClient opens to check the exposed root.
TEST_F(HighlevelAdapterLifecycleTest, CreateClientOpensOnlyARealRoot) {
  const struct {
    const char* name;
    std::string volume;
    std::string prefix;
    bool multi_tenant;
    int volumes_opened;
  } kCases[] = {
      {"MultiVolumeRoot", "", "", false, 0},
      {"SingleVolume", "alpha", "", false, 1},
      {"SingleVolumeWithPrefix", "beta", "/sub", false, 1},
      {"MultiVolumeWithVolumePrefix", "", "/alpha", false, 1},
      {"MultiTenantTenantPrefix", "", "/tenant", true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture capture;
    HighlevelAdapter* adapter = MakeAdapter(c.volume, c.prefix, [&](FuseOptions* options) {
      options->multi_tenant_ = c.multi_tenant;
    });
    EXPECT_NO_THROW(adapter->CreateClient());
    EXPECT_EQ(capture.Count(kOpeningVolume), c.volumes_opened);
    adapter->Stop();
  }
}

TEST_F(HighlevelAdapterLifecycleTest, MultiTenantPrefixOfTwoComponentsIsResolvedAtCreation) {
  // Without the multi-volume root, which the stand-in does not serve, the resolution the
  // creation runs for a tenant's volume fails; a tenant alone is never resolved (above).
  HighlevelAdapter* adapter = MakeAdapter("", "/tenant/alpha", [](FuseOptions* options) {
    options->multi_tenant_ = true;
  });
  EXPECT_THROW(adapter->CreateClient(), KelvaneException);
}

TEST_F(HighlevelAdapterLifecycleTest, FailedCreationStopsWhatItStarted) {
  HighlevelAdapter* adapter = MakeAdapter("no_such_volume");
  EXPECT_THROW(adapter->CreateClient(), KelvaneException);
  // The adapter still exists; its channel factory is already gone.
  EXPECT_TRUE(RegistryConnectionsAllClosed(&cluster_));
  EXPECT_THROW(adapter->GetVolumeInodeOperations("alpha"), KelvaneException);
}

TEST_F(HighlevelAdapterLifecycleTest, SecondCreationReplacesTheFirstClient) {
  HighlevelAdapter* adapter = StartAdapter("alpha");
  const uint64_t first_connections = cluster_.registry_server().counters().connections_accepted;
  ASSERT_GT(first_connections, 0u);
  adapter->CreateClient();
  EXPECT_TRUE(cluster_.registry_server().WaitUntil(
      [&](const standin::RpcServerCounters& counters) {
        return counters.connections_closed >= first_connections;
      },
      seconds(30)));
  EXPECT_NE(adapter->GetVolumeInodeOperations("alpha"), nullptr);
  adapter->Stop();
  EXPECT_TRUE(RegistryConnectionsAllClosed(&cluster_));
}

TEST_F(HighlevelAdapterLifecycleTest, DestructorStopsAClientThatWasNotStopped) {
  std::unique_ptr<FuseOptions> options = MakeOptions("alpha");
  auto adapter = std::make_unique<HighlevelAdapter>("own_adapter", options.get(),
                                                    kServiceTypeClient, nullptr, nullptr);
  adapter->CreateClient();
  ASSERT_TRUE(adapter->RegisterAsService());
  EXPECT_EQ(cluster_.directory().delete_requests().size(), 0u);
  adapter.reset();
  // Shutdown unregisters the service; then the channel factory's connections go.
  EXPECT_EQ(cluster_.directory().delete_requests().size(), 1u);
  EXPECT_TRUE(RegistryConnectionsAllClosed(&cluster_));
}

TEST_F(HighlevelAdapterLifecycleTest, SetClientReplacesTheAdaptersOwnClient) {
  HighlevelAdapter* adapter = StartAdapter("alpha");
  const uint64_t own_connections = cluster_.registry_server().counters().connections_accepted;

  std::unique_ptr<FuseOptions> options = MakeOptions("alpha");
  std::unique_ptr<RpcChannelFactory> factory(CreateRpcChannelFactory(
      "given_client", options->registry_addresses_, {5, 5}, options->GetRPCOptions(),
      options->CreateSSLOptions(), /*resolve_for_client=*/true));
  factory->Start();
  auto client = std::make_shared<ClientImplementation>(factory.get(), options.get(),
                                                       kServiceTypeClient, nullptr, nullptr);
  client->Start();
  adapter->SetClient(client);
  // The adapter's own client and channel factory are gone; the given client serves.
  EXPECT_TRUE(cluster_.registry_server().WaitUntil(
      [&](const standin::RpcServerCounters& counters) {
        return counters.connections_closed >= own_connections;
      },
      seconds(30)));
  EXPECT_EQ(adapter->GetClientUuid(), client->GetClientUuid());
  EXPECT_NE(adapter->GetVolumeInodeOperations("alpha"), nullptr);

  adapter->Stop();
  EXPECT_TRUE(client->IsShutdown());
  client.reset();
  factory->Stop();
}

TEST_F(HighlevelAdapterLifecycleTest, StartWarmsTheRootOfItsVolume) {
  for (const bool warm_root : {false, true}) {
    SCOPED_TRACE(warm_root ? "warm" : "cold");
    standin::MetadataService* metadata = cluster_.metadata(alpha_uuid_);
    const size_t readdirs = metadata->calls(standin::MetadataService::kReaddirProcId);
    HighlevelAdapter* adapter = MakeAdapter("alpha");
    adapter->Start(warm_root);
    EXPECT_EQ(metadata->calls(standin::MetadataService::kReaddirProcId) - readdirs,
              warm_root ? 1u : 0u);
    EXPECT_NE(adapter->GetVolumeInodeOperations("alpha"), nullptr);
    adapter->Stop();
  }
}

TEST_F(HighlevelAdapterLifecycleTest, StartOpensTheVolumeByNameWhenItsRootIsMissing) {
  HighlevelAdapter* adapter = MakeAdapter("alpha");
  standin::MetadataService* metadata = cluster_.metadata(alpha_uuid_);
  metadata->Reply(ErrnoReply(pbrpc::POSIX_ERROR_ENOENT));
  EXPECT_NO_THROW(adapter->Start(/*warm_root=*/false));
  EXPECT_EQ(metadata->calls(standin::MetadataService::kGetAttrProcId), 1u);
  EXPECT_NE(adapter->GetVolumeInodeOperations("alpha"), nullptr);
}

TEST_F(HighlevelAdapterLifecycleTest, StartPassesOnOtherRootFailures) {
  HighlevelAdapter* adapter = MakeAdapter("alpha");
  cluster_.metadata(alpha_uuid_)->Reply(ErrnoReply(pbrpc::POSIX_ERROR_EACCES));
  try {
    adapter->Start(/*warm_root=*/false);
    ADD_FAILURE() << "Start did not fail";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EACCES);
  }
}

TEST_F(HighlevelAdapterLifecycleTest, ResolvesVolumeNamesUuidsAndTenants) {
  HighlevelAdapter* adapter = MakeAdapter();
  std::string out = "untouched";
  // Before the client exists every lookup fails through the chain.
  EXPECT_EQ(adapter->resolve_volume_uuid("", "alpha", &out), -EIO);
  EXPECT_EQ(out, "untouched");
  adapter->CreateClient();

  EXPECT_EQ(adapter->resolve_volume_uuid("", "alpha", &out), 0);
  EXPECT_EQ(out, alpha_uuid_);
  EXPECT_EQ(adapter->resolve_volume_name("", beta_uuid_, &out), 0);
  EXPECT_EQ(out, "beta");
  EXPECT_EQ(adapter->resolve_volume_name("", "alpha", &out), 0);
  EXPECT_EQ(out, "alpha");
  out = "untouched";
  EXPECT_EQ(adapter->resolve_volume_tenant(alpha_uuid_, &out), 0);
  EXPECT_EQ(out, "");

  out = "untouched";
  EXPECT_EQ(adapter->resolve_volume_uuid("", "no_such_volume", &out), -ENOENT);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(adapter->resolve_volume_name("", "no_such_volume", &out), -ENOENT);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(adapter->resolve_volume_uuid("", "alpha", nullptr), -EINVAL);
}

TEST_F(HighlevelAdapterLifecycleTest, StatusPagesNeedAClientAndAParent) {
  HighlevelAdapter* adapter = MakeAdapter();
  StatusServer parent;
  EXPECT_THROW(adapter->RegisterStatusServerAsChild(&parent, "/adapter_x", "Adapter x"),
               KelvaneException);
  EXPECT_THROW(adapter->RegisterAsService(), KelvaneException);
  EXPECT_THROW(adapter->GetClientUuid(), KelvaneException);
  adapter->CreateClient();
  EXPECT_THROW(adapter->RegisterStatusServerAsChild(nullptr, "/adapter_x", "Adapter x"),
               KelvaneException);
  EXPECT_NO_THROW(adapter->RegisterStatusServerAsChild(&parent, "/adapter_x", "Adapter x"));
  EXPECT_NE(adapter->GetSslOptions(), nullptr);
  // The client's pages leave the parent when it shuts down, before the parent goes.
  adapter->Stop();
}

}  // namespace highlevel_adapter_lifecycle_test
}  // namespace kelvane
