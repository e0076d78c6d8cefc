#include "rpc/rpc_channel_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/feature_flag.h"
#include "base/kelvane_exception.h"
#include "net/multi_client.h"
#include "net/multi_core_client.h"
#include "net/target_connection_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "options/options.h"
#include "registry/TIMESOURCE.pb.h"
#include "registry/TIMESOURCE.rpc.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_status_page.h"
#include "rpc/target_resolver.h"
#include "standin/rpc_server.h"
#include "testing/log_capture.h"
#include "testing/recording_target_resolver.h"
#include "testing/scoped_feature_flags.h"
#include "threads/mutex.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane {
namespace rpc_channel_factory_test {

using standin::RpcServer;
using standin::ScriptedReply;

constexpr uint32_t kTimeSourceInterface = 11001;
constexpr uint32_t kGetGlobalTimeProc = 1;
// Connect timeout first, then linger timeout, both in seconds; LogsTheSocketClientSettings shows
// the order by passing {7, 321}.
constexpr RpcConnectionTimeouts kTimeouts{5, 600};

std::string Direct(uint16_t port) { return "direct:127.0.0.1:" + std::to_string(port); }

// Resolves like the direct-only resolver and records what the factory asked of it.
class ObservedResolver : public testing::RecordingTargetResolver {
 public:
  void ResolveTarget(const std::string& target, rpc::ResolveTargetCallback callback) override {
    direct_.ResolveTarget(target, std::move(callback));
  }
  // The pointer is stored before the count goes up, so a reader that sees starts() at 1 also sees
  // the factory. It is kept for comparison and does not own the factory.
  void Start(RpcChannelFactory* factory) override {
    started_with_ = factory;
    ++starts_;
  }
  void Shutdown() override { ++shutdowns_; }
  void SetFailureDomain(const std::string& failure_domain) override {
    MutexLock lock(&mutex_);
    failure_domain_ = failure_domain;
  }

  RpcChannelFactory* started_with() const { return started_with_.load(); }
  int starts() const { return starts_.load(); }
  int shutdowns() const { return shutdowns_.load(); }
  std::string failure_domain() const {
    MutexLock lock(&mutex_);
    return failure_domain_;
  }

 private:
  rpc::DirectOnlyTargetResolver direct_;
  std::atomic<RpcChannelFactory*> started_with_{nullptr};
  std::atomic<int> starts_{0};
  std::atomic<int> shutdowns_{0};
  // Mutable so that the const getter can lock it. The string needs a lock, while the pointer and
  // the counters make do with atomics.
  mutable Mutex mutex_;
  std::string failure_domain_;  // guarded by mutex_
};

// Puts the process-wide default retry mode back to "not set" when the test ends.
struct ScopedDefaultRetryModeReset {
  // Running in a destructor, the reset also happens when an assertion leaves the test early.
  ~ScopedDefaultRetryModeReset() { SetDefaultRpcRetryMode(kRetryUndefined); }
};

std::string TimeResponse(int64_t millis) {
  dir::GetGlobalTimeResponse response;
  response.set_time_in_milliseconds(millis);
  return response.SerializeAsString();
}

// Each test gets a fresh fixture and so a fresh server, which is why request counts can be
// compared with exact numbers. Members are destroyed in reverse order, so the server goes before
// the buffer pool.
class RpcChannelFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetHandler(kTimeSourceInterface, kGetGlobalTimeProc,
                       RpcServer::FixedHandler(ScriptedReply::Answer(TimeResponse(4711))));
  }

  // One getGlobalTime call, never retried, through a client that takes over `channel`: the
  // answer's time or the error text.
  static std::string CallTime(rpc::RpcChannel* channel) {
    dir::TimeSource time_source(channel);
    dir::GetGlobalTimeRequest request;
    dir::GetGlobalTimeResponse response;
    RpcControl control;
    // Set explicitly so that the process-wide default, which one of the tests changes, has no
    // influence, and a failed attempt shows up as an error text.
    control.SetRetryMode(kRetryNever);
    time_source.getGlobalTime(&control, &request, &response);
    try {
      // Blocks until the call is done and throws if it failed; the response is read only after a
      // normal return. Control, request and response are locals, so the wait also keeps them alive
      // for the duration of the call.
      control.Wait();
    } catch (const KelvaneException& e) {
      return std::string("error: ") + e.what();
    }
    return std::to_string(response.time_in_milliseconds());
  }

  std::unique_ptr<RpcChannelFactory> MakeFactory(std::shared_ptr<ObservedResolver> resolver,
                                                 const RPCOptions& options = {},
                                                 std::shared_ptr<rpc::SSLOptions> ssl = nullptr) {
    // A null `ssl` is replaced by default-built settings, so the factory never receives a null
    // pointer from here.
    return std::make_unique<RpcChannelFactory>(
        "test_factory", std::move(resolver), kTimeouts, options,
        ssl != nullptr ? std::move(ssl) : std::make_shared<rpc::SSLOptions>(),
        /*with_completion_handler_pool=*/true);
  }

  ScopedGlobalBufferPool pool_;
  RpcServer server_;
};

TEST_F(RpcChannelFactoryTest, DirectOnlyFactoriesReachAServerOnceStarted) {
  const struct {
    const char* name;
    std::function<RpcChannelFactory*()> create;
  } kCases[] = {
      {"standalone_client",
       [] {
         return CreateStandaloneRpcChannelFactory(kTimeouts, {},
                                                  std::make_shared<rpc::SSLOptions>());
       }},
      {"java_rpc_client",
       [] {
         return CreateJavaRpcChannelFactory(kTimeouts, {}, std::make_shared<rpc::SSLOptions>());
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The create functions return a raw pointer that the caller owns; the unique_ptr takes it over
    // at once.
    std::unique_ptr<RpcChannelFactory> factory(c.create());
    EXPECT_EQ(factory->name(), c.name);
    EXPECT_NE(dynamic_cast<rpc::DirectOnlyTargetResolver*>(factory->resolver()), nullptr);
    factory->Start();
    EXPECT_EQ(CallTime(factory->CreateRpcChannel({Direct(server_.port())})), "4711");
    factory->Stop();
  }
  // Two factories with one unretried call each.
  EXPECT_EQ(server_.counters().requests, 2u);
}

TEST_F(RpcChannelFactoryTest, RegistryFactoryResolvesThroughTheRegistryBackedResolver) {
  RPCOptions options;
  options.preferred_subnets = {"10.0.0.0/8"};
  std::unique_ptr<RpcChannelFactory> factory(CreateRpcChannelFactory(
      "registry_client", {"127.0.0.1:" + std::to_string(server_.port())}, kTimeouts, options,
      std::make_shared<rpc::SSLOptions>(), /*resolve_for_client=*/true));
  EXPECT_EQ(factory->name(), "registry_client");
  EXPECT_NE(dynamic_cast<rpc::TargetResolver*>(factory->resolver()), nullptr);
  EXPECT_EQ(factory->resolver()->GetRegistryAddresses(),
            (std::vector<std::string>{"127.0.0.1:" + std::to_string(server_.port())}));
  EXPECT_EQ(factory->default_options().preferred_subnets, options.preferred_subnets);
  factory->Start();
  // The call uses a direct target, so it shows that such targets also work with this resolver; it
  // does not prove a lookup in the registry.
  EXPECT_EQ(CallTime(factory->CreateRpcChannel({Direct(server_.port())})), "4711");
  factory->Stop();

  // No registry is a configuration error, reported to the caller.
  EXPECT_THROW(CreateRpcChannelFactory("registry_client", {}, kTimeouts, options,
                                       std::make_shared<rpc::SSLOptions>(), true),
               KelvaneException);
}

TEST_F(RpcChannelFactoryTest, StartWiresTheResolverAndStopTearsTheStackDown) {
  auto resolver = std::make_shared<ObservedResolver>();
  std::unique_ptr<RpcChannelFactory> factory = MakeFactory(resolver);
  EXPECT_EQ(factory->resolver(), resolver.get());
  factory->SetFailureDomain("/rack/7");
  EXPECT_EQ(resolver->failure_domain(), "/rack/7");
  // Neither building the factory nor passing on the failure domain starts the resolver; only Start
  // does.
  EXPECT_EQ(resolver->starts(), 0);

  factory->Start();
  EXPECT_EQ(resolver->starts(), 1);
  EXPECT_EQ(resolver->started_with(), factory.get());
  EXPECT_EQ(CallTime(factory->CreateRpcChannel({Direct(server_.port())})), "4711");

  // A record left in the RPC page's table goes with Stop.
  rpc::RpcStatusPage* page = rpc::RpcStatusPage::GetInstance();
  // The page is a process-wide singleton, so its mode is saved here and restored after Stop. The
  // check in between is an EXPECT, not an ASSERT, so a failure there cannot skip the restore.
  const int saved_mode = page->recording_mode();
  page->SetRecordingMode(rpc::RpcStatusPage::kOnDemand);
  page->RegisterRpcAttempt(91, 1234, "Test::call", 91, "direct:h:1", nullptr, 1000);
  EXPECT_GT(page->record_count(), 0);

  factory->Stop();
  EXPECT_EQ(page->record_count(), 0);
  page->SetRecordingMode(saved_mode);
  EXPECT_EQ(resolver->shutdowns(), 1);
  // A stopped factory still hands out channels, but calls on them fail with this error. The
  // server's count therefore stays at the one request made before Stop.
  EXPECT_EQ(CallTime(factory->CreateRpcChannel({Direct(server_.port())})),
            "error: RPC client stopped");
  EXPECT_EQ(server_.counters().requests, 1u);
}

TEST_F(RpcChannelFactoryTest, ChannelsTakeTheDefaultOrTheGivenOptions) {
  RPCOptions defaults;
  defaults.max_attempts = 3;
  defaults.request_timeout_s = 17;
  std::unique_ptr<RpcChannelFactory> factory =
      MakeFactory(std::make_shared<ObservedResolver>(), defaults);
  std::unique_ptr<rpc::RpcChannel> with_defaults(factory->CreateRpcChannel({"a"}));
  EXPECT_EQ(with_defaults->options().max_attempts, 3);
  EXPECT_EQ(with_defaults->options().request_timeout_s, 17);
  RPCOptions own;
  own.max_attempts = 9;
  std::unique_ptr<rpc::RpcChannel> with_own(factory->CreateRpcChannel({"a"}, own));
  EXPECT_EQ(with_own->options().max_attempts, 9);
  // Given options replace the defaults as a whole instead of being merged with them: the timeout
  // this test left unset reads -2, not the 17 from the factory's defaults.
  EXPECT_EQ(with_own->options().request_timeout_s, -2);
  // Both channels share the factory's one client, whichever options they were created with.
  EXPECT_EQ(with_own->client().get(), factory->client());
  EXPECT_EQ(with_defaults->client().get(), factory->client());
  EXPECT_NE(dynamic_cast<rpc::MultiClient*>(factory->client()), nullptr);
}

TEST_F(RpcChannelFactoryTest, EnabledTlsSettingsTurnOnTlsInTheDefaultOptions) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    auto ssl = std::make_shared<rpc::SSLOptions>(enabled, "", "", "", "", "", "", "", "", "",
                                                 "", /*negotiate_mode=*/false);
    std::unique_ptr<RpcChannelFactory> factory =
        MakeFactory(std::make_shared<ObservedResolver>(), {}, ssl);
    // The options passed in are default ones in both rounds, so the difference can come only from
    // the TLS settings.
    EXPECT_EQ(factory->default_options().tls_enabled, enabled);
    std::unique_ptr<rpc::RpcChannel> channel(factory->CreateRpcChannel({"a"}));
    EXPECT_EQ(channel->options().tls_enabled, enabled);
  }
}

TEST_F(RpcChannelFactoryTest, NonZeroRetryModeBecomesTheProcessDefaultOnStart) {
  ScopedDefaultRetryModeReset reset;
  // A recognisable starting value: with retry_mode 0 it must survive Start, while
  // kRetryInteractive must replace it.
  SetDefaultRpcRetryMode(kRetryMaintenance);
  const struct {
    int32_t retry_mode;
    RpcRetryMode expected;
  } kCases[] = {{0, kRetryMaintenance}, {kRetryInteractive, kRetryInteractive}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.retry_mode);
    RPCOptions options;
    options.retry_mode = c.retry_mode;
    std::unique_ptr<RpcChannelFactory> factory =
        MakeFactory(std::make_shared<ObservedResolver>(), options);
    // Building alone changes nothing.
    EXPECT_EQ(GetCurrentRpcRetryMode(), kRetryMaintenance);
    factory->Start();
    EXPECT_EQ(GetCurrentRpcRetryMode(), c.expected);
    factory->Stop();
    // Back to the starting value, since Stop is not relied on to undo what Start set and the next
    // round checks it before starting.
    SetDefaultRpcRetryMode(kRetryMaintenance);
  }
}

TEST_F(RpcChannelFactoryTest, LogsTheSocketClientSettings) {
  // Capturing has to begin before the factory is built, because the line is logged during
  // construction; Start is never called here.
  testing::LogCapture log;
  std::unique_ptr<RpcChannelFactory> factory(CreateJavaRpcChannelFactory(
      {7, 321}, {}, std::make_shared<rpc::SSLOptions>()));
  EXPECT_EQ(log.Count("Setting up sockets network client, connect timeout (s): 7 linger "
                      "timeout (s): 321 request timeout granularity (s): 10"),
            1);
}

// With the flag on and no RDMA the factory serves with the multi-core client.
TEST_F(RpcChannelFactoryTest, NewNetClientFlagSelectsTheMultiCoreClient) {
  testing::ScopedFeatureFlags flags;
  // The flag must be set before the factory is created: the client is already chosen by the time
  // construction ends, as the check before Start shows.
  ASSERT_TRUE(SetFeatureByName("new_net_client"));
  testing::LogCapture log;
  std::unique_ptr<RpcChannelFactory> factory(CreateStandaloneRpcChannelFactory(
      kTimeouts, {}, std::make_shared<rpc::SSLOptions>()));
  EXPECT_NE(dynamic_cast<rpc::MultiCoreClient*>(factory->client()), nullptr);
  EXPECT_EQ(log.Count("New Client with RDMA is not supported"), 0);
  factory->Start();
  EXPECT_EQ(CallTime(factory->CreateRpcChannel({Direct(server_.port())})), "4711");
  factory->Stop();
}

// A channel keeps its target's pool; once the client has stopped and dropped that pool, the
// next call is refused by it, and the channel asks the client again and gets a fresh pool.
TEST_F(RpcChannelFactoryTest, NewNetClientCallsRecoverFromADroppedPool) {
  testing::ScopedFeatureFlags flags;
  ASSERT_TRUE(SetFeatureByName("new_net_client"));
  std::unique_ptr<RpcChannelFactory> factory(CreateStandaloneRpcChannelFactory(
      kTimeouts, {}, std::make_shared<rpc::SSLOptions>()));
  auto* client = dynamic_cast<rpc::MultiCoreClient*>(factory->client());
  ASSERT_NE(client, nullptr);
  factory->Start();
  // One client object, and so one channel, serves both calls. CallTime would not do here, since it
  // takes a new channel each time and no channel would be left holding the dropped pool.
  dir::TimeSource time_source(factory->CreateRpcChannel({Direct(server_.port())}));
  const auto call_time = [&time_source] {
    dir::GetGlobalTimeRequest request;
    dir::GetGlobalTimeResponse response;
    RpcControl control;
    time_source.getGlobalTime(&control, &request, &response);
    try {
      control.Wait();
    } catch (const KelvaneException& e) {
      return std::string("error: ") + e.what();
    }
    return std::to_string(response.time_in_milliseconds());
  };

  EXPECT_EQ(call_time(), "4711");
  // These shared pointers keep the old pool alive after the repository lets it go, so a new pool
  // cannot land at the same address and the comparison further down is meaningful.
  std::vector<std::shared_ptr<rpc::TargetConnectionPool>> pools = client->repository().Pools();
  ASSERT_EQ(pools.size(), 1u);
  pools[0]->Stop();
  // Stopping the pool is followed by a run of the periodic checks, after which the repository's
  // count has gone from 1 to 0. The channel is not told about it.
  client->repository().RunPeriodicChecks();
  EXPECT_EQ(client->repository().pool_count(), 0);

  EXPECT_EQ(call_time(), "4711");
  std::vector<std::shared_ptr<rpc::TargetConnectionPool>> fresh = client->repository().Pools();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0], pools[0]);
  // One connection per pool: the second call opened a new one instead of reusing the stopped
  // pool's.
  EXPECT_EQ(server_.counters().connections_accepted, 2u);
  factory->Stop();
}

TEST_F(RpcChannelFactoryTest, FeaturesOptionSwitchesTheNewNetClientFlag) {
  testing::ScopedFeatureFlags flags;
  // Looks the flag up by name in the process-wide list of enabled features, so it sees what
  // parsing changed and not what an Options object holds.
  const auto is_on = [] {
    for (const std::string& name : GetEnabledFeatures()) {
      if (name == "new_net_client") return true;
    }
    return false;
  };
  EXPECT_FALSE(is_on());
  Options enable;
  enable.ParseTokenList({"--registry=r", "--features", "new_net_client"}, false);
  EXPECT_TRUE(is_on());
  Options disable;
  // The prefix "no" in front of a feature's name turns it off: "nonew_net_client" is "no" plus
  // "new_net_client". The flag is still on from the first parse, so this really tests switching it
  // off.
  disable.ParseTokenList({"--registry=r", "--features", "nonew_net_client"}, false);
  EXPECT_FALSE(is_on());
}

using RpcChannelFactoryDeathTest = RpcChannelFactoryTest;

TEST_F(RpcChannelFactoryDeathTest, CompletionHandlerWithoutRdmaIsFatal) {
  std::unique_ptr<RpcChannelFactory> factory(CreateStandaloneRpcChannelFactory(
      kTimeouts, {}, std::make_shared<rpc::SSLOptions>()));
  // The statement runs in a child process, which must die with this text in its error output; the
  // factory in the test's own process is unaffected. The text is part of the failed check's
  // condition, so renaming that member means changing it here too.
  EXPECT_DEATH(factory->completion_handler(), "qp_client_holder_ != nullptr");
}

}  // namespace rpc_channel_factory_test
}  // namespace kelvane
