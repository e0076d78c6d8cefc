// The registry-backed target resolver: direct targets, the registry from its configuration,
// SRV records (a real DNS server) and host names, service targets through a stand-in resolver
// service with the cache, the refresh timers, the synchronous batch, and shutdown while calls
// and refreshes are in flight.
#include "rpc/target_resolver.h"

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "net/host_name.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/target_cache.h"
#include "standin/resolver_service.h"
#include "standin/rpc_server.h"
#include "testing/dns_server.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/recording_target_resolver.h"
#include "testing/recording_timer_executor.h"
#include "testing/resolve_now.h"
#include "threads/mutex.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane::rpc {
namespace registry_target_resolver_test {

using std::chrono::seconds;
using standin::ResolverService;

constexpr auto kWait = seconds(60);

using Answer = testing::ResolveAnswer;
using testing::ResolveNow;

// Resolves `target` and waits for the callback, wherever it runs.
Answer ResolveAndWait(TargetResolverInterface* resolver, const std::string& target) {
  auto promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> future = promise->get_future();
  resolver->ResolveTarget(target, [promise](const std::string& resolved,
                                            ResolveTargetResult result,
                                            ServiceEndpoints endpoints) {
    promise->set_value(Answer{1, resolved, result, std::move(endpoints)});
  });
  EXPECT_EQ(future.wait_for(kWait), std::future_status::ready) << target;
  return future.valid() ? future.get() : Answer{};
}

std::vector<std::string> Texts(const ServiceEndpoints& endpoints) {
  std::vector<std::string> texts;
  for (const ServiceEndpoint& endpoint : endpoints) texts.push_back(endpoint.ToString());
  return texts;
}

std::set<std::string> CachedTargets(TargetCache* cache) {
  std::set<std::string> targets;
  for (const TargetCacheEntry& entry : cache->GetEntries()) targets.insert(entry.target);
  return targets;
}

// The registry's DNS and host names as the test scripts them: SRV lookups go to the real DNS
// code unless scripted, host-name lookups never leave the test.
class ScriptedTargetResolver : public TargetResolver {
 public:
  using TargetResolver::TargetResolver;

  void ScriptSrv(const std::string& name, std::vector<std::string> records) {
    MutexLock lock(&mutex_);
    scripted_srv_ = true;
    srv_[name] = std::move(records);
  }
  void ScriptHost(const std::string& host, std::set<std::string> addresses) {
    MutexLock lock(&mutex_);
    hosts_[host] = std::move(addresses);
  }
  std::vector<std::string> srv_lookups() {
    MutexLock lock(&mutex_);
    return srv_lookups_;
  }
  int host_lookups() {
    MutexLock lock(&mutex_);
    return host_lookups_;
  }

  std::vector<std::string> LookupRegistrySrvRecords(const std::string& name, bool log) override {
    {
      MutexLock lock(&mutex_);
      srv_lookups_.push_back(name);
      if (scripted_srv_) {
        auto it = srv_.find(name);
        return it == srv_.end() ? std::vector<std::string>{} : it->second;
      }
    }
    return TargetResolver::LookupRegistrySrvRecords(name, log);
  }
  std::set<std::string> ResolveRegistryHostname(const std::string& host) override {
    MutexLock lock(&mutex_);
    ++host_lookups_;
    auto it = hosts_.find(host);
    return it == hosts_.end() ? std::set<std::string>{} : it->second;
  }

 private:
  Mutex mutex_;
  bool scripted_srv_ = false;                                 // guarded by mutex_
  std::map<std::string, std::vector<std::string>> srv_;       // guarded by mutex_
  std::map<std::string, std::set<std::string>> hosts_;        // guarded by mutex_
  std::vector<std::string> srv_lookups_;                      // guarded by mutex_
  int host_lookups_ = 0;                                      // guarded by mutex_
};

// ---------------------------------------------------------------------------------------------
// Without a registry connection.

TEST(RegistryTargetResolverTest, EmptyRegistryConfigurationIsRejected) {
  EXPECT_THROW(TargetResolver({}, false, {}), KelvaneException);
}

TEST(RegistryTargetResolverTest, DirectTargetsResolveWithoutCacheOrCounters) {
  const struct {
    const char* target;
    std::vector<std::string> endpoints;
    const char* log;
  } kCases[] = {
      {"direct:10.0.0.1:7861", {"10.0.0.1:7861"}, nullptr},
      {"direct:[fe80::1]:7861", {"fe80::1:7861"}, nullptr},
      // The host is taken as it stands, not resolved.
      {"direct:storage1:7861", {"storage1:7861"}, nullptr},
      // Malformed targets come from configuration or peers: logged, never fatal.
      {"direct:10.0.0.1:x", {}, "Can only resolve host:port, but not 10.0.0.1:x"},
      {"direct:10.0.0.1:0", {}, "Can only resolve host:port, but not 10.0.0.1:0"},
      // A peer's redirect may name no target at all.
      {"", {}, "Cannot resolve an empty target"},
  };
  TargetResolver resolver({"127.0.0.1:7001", "127.0.0.1:7002"}, false, {});
  const int64_t hits = testing::MetricValue("/resolver/cache_hit");
  const int64_t misses = testing::MetricValue("/resolver/cache_miss");
  for (const auto& c : kCases) {
    testing::LogCapture log;
    const Answer answer = ResolveNow(&resolver, c.target);
    EXPECT_EQ(answer.calls, 1) << c.target;
    EXPECT_EQ(answer.target, c.target);
    EXPECT_EQ(answer.result, ResolveTargetResult::RESOLVED) << c.target;
    EXPECT_EQ(Texts(answer.endpoints), c.endpoints) << c.target;
    for (const ServiceEndpoint& endpoint : answer.endpoints) {
      EXPECT_EQ(endpoint.traffic_encryption(), '?');
      EXPECT_FALSE(endpoint.use_rdma());
    }
    if (c.log != nullptr) {
      EXPECT_EQ(log.Count(c.log), 1) << c.target;
    }
  }
  EXPECT_TRUE(resolver.target_cache()->GetEntries().empty());
  EXPECT_EQ(testing::MetricValue("/resolver/cache_hit"), hits);
  EXPECT_EQ(testing::MetricValue("/resolver/cache_miss"), misses);
}

TEST(RegistryTargetResolverTest, OtherTargetsMissTheCacheAndResolveToNothingBeforeStart) {
  TargetResolver resolver({"127.0.0.1:7001", "127.0.0.1:7002"}, false, {});
  const int64_t misses = testing::MetricValue("/resolver/cache_miss");
  // "direct:" with one ':' and "rdma:" targets are names like any other.
  for (const char* target : {"direct:myhost", "rdma:10.0.0.1:7861", "mrc-1"}) {
    const Answer answer = ResolveNow(&resolver, target);
    EXPECT_EQ(answer.calls, 1) << target;
    EXPECT_EQ(answer.result, ResolveTargetResult::RESOLVED) << target;
    EXPECT_TRUE(answer.endpoints.empty()) << target;
  }
  EXPECT_EQ(testing::MetricValue("/resolver/cache_miss"), misses + 3);
  // No client yet: nothing to send, nothing cached, no batch.
  EXPECT_TRUE(resolver.target_cache()->GetEntries().empty());
  resolver.ResolveUncachedTargets({"a", "b"});
  EXPECT_EQ(resolver.MaybeReorderTargets({"a", "b"}), (std::vector<std::string>{"a", "b"}));
}

TEST(RegistryTargetResolverTest, SeveralConfiguredRegistriesAlwaysComeFromTheConfiguration) {
  testing::LogCapture log;
  // "localhost" resolves to its smallest address text; an entry without a port is skipped.
  TargetResolver resolver({"127.0.0.1:7001", "localhost:7002", "noport"}, false, {});
  // A registry answer in a refresh may say the registry does not exist: never used.
  resolver.target_cache()->Update("registry:", ResolveTargetResult::NO_ENTITY, {});
  const int64_t hits = testing::MetricValue("/resolver/cache_hit");
  for (const char* target : {"registry:", "registry-client:", "registry:"}) {
    const Answer answer = ResolveNow(&resolver, target);
    EXPECT_EQ(answer.result, ResolveTargetResult::RESOLVED);
    EXPECT_EQ(Texts(answer.endpoints),
              (std::vector<std::string>{"127.0.0.1:7001", "127.0.0.1:7002"}))
        << target;
  }
  EXPECT_EQ(resolver.GetRegistryAddresses(),
            (std::vector<std::string>{"127.0.0.1:7001", "127.0.0.1:7002"}));
  // Nothing of the configured registries is cached.
  EXPECT_EQ(resolver.target_cache()->GetRegistryResolution(), "resolved to ");
  EXPECT_EQ(testing::MetricValue("/resolver/cache_hit"), hits);
  EXPECT_EQ(log.Count("Resolved Registry handle as: 127.0.0.1:7001,127.0.0.1:7002"), 3);
  EXPECT_GE(log.Count("noport"), 1);
}

// Sets the local host name for a scope; the machine's own name applies again at its end.
class ScopedLocalHostname {
 public:
  explicit ScopedLocalHostname(const std::string& name) {
    Logging::Get()->InitializeConsoleIfNeeded(kLogInfo);
    SetLocalHostnameOverride(name);
  }
  ~ScopedLocalHostname() { SetLocalHostnameOverride(""); }
};

TEST(RegistryTargetResolverTest, SingleRegistryIsFoundThroughSrvRecordsInNameOrder) {
  const struct {
    const char* configured;
    std::vector<testing::DnsServer::SrvRecord> records;
    std::vector<std::string> endpoints;
  } kCases[] = {
      {"myregistry", {{"_kelvane._tcp.myregistry", "127.0.0.1", 7101}}, {"127.0.0.1:7101"}},
      // A configured port plays no part in the SRV names.
      {"myregistry:7000",
       {{"_kelvane._tcp.myregistry.example.net", "127.0.0.1", 7103}},
       {"127.0.0.1:7103"}},
      {"myregistry", {{"_kelvane._tcp.example.net", "127.0.0.1", 7104}}, {"127.0.0.1:7104"}},
      // The name itself is asked only when it holds a '.'.
      {"reg.test", {{"reg.test", "127.0.0.1", 7102}}, {"127.0.0.1:7102"}},
      {"myregistry", {{"myregistry", "127.0.0.1", 7102}}, {}},
      // The first name with records wins.
      {"myregistry",
       {{"_kelvane._tcp.example.net", "127.0.0.1", 7104},
        {"_kelvane._tcp.myregistry", "localhost", 7101}},
       {"127.0.0.1:7101"}},
  };
  ScopedLocalHostname hostname("node1.example.net");
  for (const auto& c : kCases) {
    testing::DnsServer dns(c.records);
    ASSERT_TRUE(dns.ok());
    // The registry path runs DNS on the calling thread: this thread asks the test's server.
    testing::ScopedThreadDnsServer thread_dns(dns.port());
    ScriptedTargetResolver resolver({c.configured}, false, {});
    const Answer answer = ResolveNow(&resolver, "registry-client:");
    EXPECT_EQ(answer.result, ResolveTargetResult::RESOLVED);
    EXPECT_EQ(Texts(answer.endpoints), c.endpoints) << c.configured;
    if (!c.endpoints.empty()) {
      EXPECT_EQ(resolver.host_lookups(), 0) << c.configured;
      EXPECT_EQ(resolver.target_cache()->GetRegistryResolution(),
                "resolved to " + c.endpoints.front());
    }
  }
  // The names asked, in order, when none has records.
  const struct {
    const char* configured;
    std::vector<std::string> names;
  } kSequences[] = {
      {"myregistry",
       {"_kelvane._tcp.myregistry", "_kelvane._tcp.myregistry.example.net",
        "_kelvane._tcp.example.net"}},
      {"reg.test:7000",
       {"_kelvane._tcp.reg.test", "reg.test", "_kelvane._tcp.reg.test.example.net",
        "_kelvane._tcp.example.net"}},
  };
  for (const auto& c : kSequences) {
    testing::DnsServer dns({});
    ASSERT_TRUE(dns.ok());
    testing::ScopedThreadDnsServer thread_dns(dns.port());
    testing::LogCapture log;
    ScriptedTargetResolver resolver({c.configured}, false, {});
    EXPECT_TRUE(ResolveNow(&resolver, "registry:").endpoints.empty());
    EXPECT_EQ(dns.queries(), c.names) << c.configured;
    EXPECT_EQ(resolver.host_lookups(), 1);
    EXPECT_EQ(log.Count("Unresolvable Registry handle"), 1);
  }
}

TEST(RegistryTargetResolverTest, SingleRegistryWithoutSrvRecordsUsesItsAddresses) {
  testing::DnsServer dns({});
  ASSERT_TRUE(dns.ok());
  testing::ScopedThreadDnsServer thread_dns(dns.port());
  const struct {
    const char* configured;
    const char* endpoint;
  } kCases[] = {
      {"127.0.0.1", "127.0.0.1:7861"},
      {"127.0.0.1:7001", "127.0.0.1:7001"},
  };
  for (const auto& c : kCases) {
    TargetResolver resolver({c.configured}, false, {});
    const int64_t hits = testing::MetricValue("/resolver/cache_hit");
    EXPECT_EQ(Texts(ResolveNow(&resolver, "registry-client:").endpoints),
              std::vector<std::string>{c.endpoint});
    // The result is cached under "registry:" only.
    EXPECT_EQ(CachedTargets(resolver.target_cache()), std::set<std::string>{"registry:"});
    EXPECT_EQ(Texts(ResolveNow(&resolver, "registry:").endpoints),
              std::vector<std::string>{c.endpoint});
    EXPECT_EQ(testing::MetricValue("/resolver/cache_hit"), hits + 1);
    EXPECT_EQ(Texts(ResolveNow(&resolver, "registry-client:").endpoints),
              std::vector<std::string>{c.endpoint});
    EXPECT_EQ(testing::MetricValue("/resolver/cache_hit"), hits + 1);
    EXPECT_EQ(resolver.GetRegistryAddresses(), std::vector<std::string>{c.endpoint});
    EXPECT_EQ(testing::MetricValue("/resolver/cache_hit"), hits + 2);
  }
}

TEST(RegistryTargetResolverTest, SingleRegistryKeepsItsLastGoodResult) {
  testing::LogCapture log;
  ScriptedTargetResolver resolver({"myregistry:7001"}, false, {});
  resolver.ScriptSrv("_kelvane._tcp.nothing", {});
  // Never a result: empty, and said so.
  EXPECT_TRUE(ResolveNow(&resolver, "registry-client:").endpoints.empty());
  EXPECT_EQ(log.Count("Unresolvable Registry handle"), 1);

  // A host-name result is kept while the host no longer resolves.
  resolver.ScriptHost("myregistry", {"10.0.0.2", "10.0.0.1"});
  EXPECT_EQ(Texts(ResolveNow(&resolver, "registry-client:").endpoints),
            (std::vector<std::string>{"10.0.0.1:7001", "10.0.0.2:7001"}));
  resolver.ScriptHost("myregistry", {});
  EXPECT_EQ(Texts(ResolveNow(&resolver, "registry-client:").endpoints),
            (std::vector<std::string>{"10.0.0.1:7001", "10.0.0.2:7001"}));

  // SRV records win over host names, and are kept once found.
  resolver.ScriptHost("myregistry", {"10.0.0.3"});
  resolver.ScriptSrv("myregistry", {"10.0.0.9:7009"});
  EXPECT_EQ(Texts(ResolveNow(&resolver, "registry-client:").endpoints),
            std::vector<std::string>{"10.0.0.9:7009"});
  resolver.ScriptSrv("myregistry", {});
  const int host_lookups = resolver.host_lookups();
  EXPECT_EQ(Texts(ResolveNow(&resolver, "registry-client:").endpoints),
            std::vector<std::string>{"10.0.0.9:7009"});
  EXPECT_EQ(resolver.host_lookups(), host_lookups);
}

// ---------------------------------------------------------------------------------------------
// With the stand-in registry.

// The resolver of the test's channel factory: "registry-client:" is the stand-in server. Can
// hold a resolution of it on the calling thread until the test lets it go.
class StandinRegistryResolver : public testing::RecordingTargetResolver {
 public:
  explicit StandinRegistryResolver(uint16_t port) : port_(port) {}

  void ResolveTarget(const std::string& target, ResolveTargetCallback callback) override {
    {
      MutexLock lock(&mutex_);
      if (hold_) {
        holding_ = true;
        changed_.NotifyAll();
        while (hold_) changed_.Wait(&lock);
        holding_ = false;
      }
    }
    callback(target, ResolveTargetResult::RESOLVED, {ServiceEndpoint("127.0.0.1", port_, 'P', false)});
  }

  void Hold() {
    MutexLock lock(&mutex_);
    hold_ = true;
  }
  void WaitUntilHolding() {
    MutexLock lock(&mutex_);
    while (!holding_) changed_.Wait(&lock);
  }
  void Release() {
    MutexLock lock(&mutex_);
    hold_ = false;
    changed_.NotifyAll();
  }

 private:
  const uint16_t port_;
  Mutex mutex_;
  ConditionVariable changed_;  // waited on with mutex_
  bool hold_ = false;          // guarded by mutex_
  bool holding_ = false;       // guarded by mutex_
};

class StartedTargetResolverTest : public ::testing::Test {
 protected:
  StartedTargetResolverTest() {
    factory_ = std::make_unique<RpcChannelFactory>(
        "resolver_test", registry_, RpcConnectionTimeouts{5, 600}, RPCOptions(),
        std::make_shared<SSLOptions>(), false);
    factory_->Start();
  }
  ~StartedTargetResolverTest() override {
    if (resolver_ != nullptr && started_) resolver_->Shutdown();
    resolver_.reset();
    factory_->Stop();
  }

  // Builds and starts the resolver under test; its registry lookups never leave the test.
  ScriptedTargetResolver* Start(std::vector<std::string> registry_addresses = {"127.0.0.1:1",
                                                                               "127.0.0.1:2"},
                                std::vector<std::string> preferred_subnets = {}) {
    resolver_ = std::make_unique<ScriptedTargetResolver>(registry_addresses, true,
                                                         preferred_subnets);
    resolver_->ScriptSrv("none", {});
    resolver_->ScriptHost("127.0.0.1", {"127.0.0.1"});
    resolver_->Start(factory_.get());
    started_ = true;
    return resolver_.get();
  }
  void Shutdown() {
    resolver_->Shutdown();
    started_ = false;
  }

  // The kept schedule of the timer named `name`.
  testing::RecordingTimerExecutor::Entry TimerEntry(const std::string& name) {
    for (const auto& entry : timers_.entries()) {
      if (entry.timer->GetName() == name) return entry;
    }
    ADD_FAILURE() << "no schedule of " << name;
    return {};
  }
  // Fires the timer named `name` on this thread.
  void Fire(const std::string& name) {
    std::shared_ptr<RegisteredTimer> timer = TimerEntry(name).timer;
    ASSERT_NE(timer, nullptr);
    const TimerSchedule schedule = timer->ScheduleLocked(0);
    timer->Fire(Clock::Get()->SteadyNow(), schedule.generation);
  }

  ScopedGlobalBufferPool buffers_;
  // Keeps the resolver's refresh schedules; the test fires them.
  testing::RecordingTimerExecutor timers_{"TargetResolver::",
                                          testing::RecordingTimerExecutor::Arming::kNone};
  ScopedDefaultTimer default_timer_{&timers_};
  standin::RpcServer server_;
  ResolverService service_{&server_};
  std::shared_ptr<StandinRegistryResolver> registry_ =
      std::make_shared<StandinRegistryResolver>(server_.port());
  std::unique_ptr<RpcChannelFactory> factory_;
  std::unique_ptr<ScriptedTargetResolver> resolver_;
  bool started_ = false;
};

TEST_F(StartedTargetResolverTest, ServiceTargetsAreAskedOnceThenServedFromTheCache) {
  service_.SetTarget("mrc-1", resolver::RESOLVED,
                     {ResolverService::Endpoint("10.0.1.1", 7001, true),
                      ResolverService::Endpoint("10.0.2.1", 7002)});
  // The second endpoint lies in the preferred subnet: it comes first.
  TargetResolver* resolver = Start({"127.0.0.1:1", "127.0.0.1:2"}, {"10.0.2.0/24"});
  const int64_t hits = testing::MetricValue("/resolver/cache_hit");
  const int64_t misses = testing::MetricValue("/resolver/cache_miss");

  const Answer first = ResolveAndWait(resolver, "mrc-1");
  EXPECT_EQ(first.result, ResolveTargetResult::RESOLVED);
  ASSERT_EQ(Texts(first.endpoints), (std::vector<std::string>{"10.0.2.1:7002", "10.0.1.1:7001"}));
  EXPECT_EQ(first.endpoints[0].traffic_encryption(), 'P');
  EXPECT_EQ(first.endpoints[1].traffic_encryption(), 'E');
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].target(), "mrc-1");
  EXPECT_TRUE(service_.requests()[0].resolve_for_client());
  EXPECT_FALSE(service_.requests()[0].has_client_ip());

  // From the cache, before ResolveTarget returns.
  const Answer second = ResolveNow(resolver, "mrc-1");
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(Texts(second.endpoints), Texts(first.endpoints));
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(testing::MetricValue("/resolver/cache_hit"), hits + 1);
  EXPECT_EQ(testing::MetricValue("/resolver/cache_miss"), misses + 1);

  // The same answer returned instead of called back, counted as a hit; what only a call or
  // a parse answers is left to ResolveTarget.
  ResolveTargetResult held_result = ResolveTargetResult::NO_ENTITY;
  ServiceEndpoints held;
  ASSERT_TRUE(resolver->ResolveHeldTarget("mrc-1", &held_result, &held));
  EXPECT_EQ(held_result, ResolveTargetResult::RESOLVED);
  EXPECT_EQ(Texts(held), Texts(first.endpoints));
  EXPECT_EQ(testing::MetricValue("/resolver/cache_hit"), hits + 2);
  for (const char* target : {"mrc-2", "direct:10.0.0.1:7001", ""}) {
    EXPECT_FALSE(resolver->ResolveHeldTarget(target, &held_result, &held)) << target;
  }
  EXPECT_EQ(testing::MetricValue("/resolver/cache_hit"), hits + 2);
  EXPECT_EQ(service_.requests().size(), 1u);

  // Forgotten: asked again.
  resolver->InvalidateTarget("mrc-1");
  ResolveAndWait(resolver, "mrc-1");
  EXPECT_EQ(service_.requests().size(), 2u);

  // Names that merely look like addresses are asked of the registry too.
  ResolveAndWait(resolver, "direct:myhost");
  ResolveAndWait(resolver, "rdma:10.0.0.1:7861");
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].target(), "direct:myhost");
  EXPECT_EQ(requests[3].target(), "rdma:10.0.0.1:7861");
}

TEST_F(StartedTargetResolverTest, NegativeAnswersAreCachedAndLoggedOnlyWhenTheyChange) {
  service_.SetTarget("gone", resolver::NO_ENTITY, {});
  service_.SetTarget("idle", resolver::RESOLVED, {});
  // Endpoints the client cannot use are left out of an answer.
  resolver::NetworkEndpoint no_port = ResolverService::Endpoint("10.0.0.1", 70000);
  resolver::NetworkEndpoint no_address = ResolverService::Endpoint("", 7001);
  service_.SetTarget("broken", resolver::RESOLVED, {no_port, no_address});
  TargetResolver* resolver = Start();
  testing::LogCapture log;

  const Answer gone = ResolveAndWait(resolver, "gone");
  EXPECT_EQ(gone.result, ResolveTargetResult::NO_ENTITY);
  EXPECT_TRUE(gone.endpoints.empty());
  const Answer idle = ResolveAndWait(resolver, "idle");
  EXPECT_EQ(idle.result, ResolveTargetResult::RESOLVED);
  EXPECT_TRUE(idle.endpoints.empty());
  EXPECT_TRUE(ResolveAndWait(resolver, "broken").endpoints.empty());
  EXPECT_EQ(log.Count("Resolver: target gone does no longer exist"), 1);
  EXPECT_EQ(log.Count("Resolver: target idle has currently no registered network endpoints"), 1);

  // Cached: no second call.
  EXPECT_EQ(ResolveNow(resolver, "gone").result, ResolveTargetResult::NO_ENTITY);
  ResolveTargetResult held_result = ResolveTargetResult::RESOLVED;
  ServiceEndpoints held = {ServiceEndpoint("10.0.0.9", 7001)};
  ASSERT_TRUE(resolver->ResolveHeldTarget("gone", &held_result, &held));
  EXPECT_EQ(held_result, ResolveTargetResult::NO_ENTITY);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(service_.requests().size(), 3u);
  // The same answer again changes nothing and logs nothing.
  auto promise = std::make_shared<std::promise<void>>();
  resolver->SendResolveRequest(
      "idle", [promise](const std::string&, ResolveTargetResult, ServiceEndpoints) {
        promise->set_value();
      });
  ASSERT_EQ(promise->get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(log.Count("Resolver: target idle has currently no registered network endpoints"), 1);
}

TEST_F(StartedTargetResolverTest, FailedCallsLeaveTheCacheAlone) {
  TargetResolver* resolver = Start();
  service_.SetTarget("mrc-1", resolver::RESOLVED, {ResolverService::Endpoint("10.0.0.1", 7001)});
  ResolveAndWait(resolver, "mrc-1");
  resolver->InvalidateTarget("mrc-1");
  testing::LogCapture log;
  service_.Fail(pbrpc::INVALID_ARGUMENTS, "resolver refused");
  const Answer answer = ResolveAndWait(resolver, "mrc-1");
  EXPECT_EQ(answer.result, ResolveTargetResult::RESOLVED);
  EXPECT_TRUE(answer.endpoints.empty());
  EXPECT_EQ(log.Count("Resolver: RPC for resolving target mrc-1 failed: "), 1);
  EXPECT_TRUE(resolver->target_cache()->GetEntries().empty());
}

TEST_F(StartedTargetResolverTest, StartSchedulesBothRefreshesAtHalfTheTtlPlusOneSpread) {
  Start();
  const auto positive = TimerEntry("TargetResolver::RefreshPositiveCache");
  const auto negative = TimerEntry("TargetResolver::RefreshNegativeCache");
  // Defaults: 21600 s and 20 s; a spread of 0 to 59 s, the same for both.
  EXPECT_GE(positive.delay_ms, 10800 * 1000);
  EXPECT_LE(positive.delay_ms, (10800 + 59) * 1000);
  EXPECT_EQ(positive.delay_ms - negative.delay_ms, (10800 - 10) * 1000);
  EXPECT_EQ(positive.jitter_ms, 50);
  EXPECT_EQ(negative.jitter_ms, 50);
  // The status page shows this resolver's cache from now on.
  EXPECT_EQ(resolver_->target_cache()->GetRegistryResolution(), "set to 127.0.0.1:1,127.0.0.1:2");
}

TEST_F(StartedTargetResolverTest, RefreshesSendTheUsedEntriesOfTheirKindInOneBatch) {
  service_.SetTarget("mrc-1", resolver::RESOLVED, {ResolverService::Endpoint("10.0.0.1", 7001)});
  service_.SetTarget("gone", resolver::NO_ENTITY, {});
  service_.SetTarget("registry:", resolver::RESOLVED,
                     {ResolverService::Endpoint("127.0.0.1", 7861)});
  // One configured registry: its resolution is cached under "registry:", a positive entry.
  ScriptedTargetResolver* resolver = Start({"127.0.0.1:7861"});
  ASSERT_EQ(Texts(ResolveNow(resolver, "registry:").endpoints),
            std::vector<std::string>{"127.0.0.1:7861"});
  ResolveAndWait(resolver, "mrc-1");
  ResolveAndWait(resolver, "gone");
  service_.SetTarget("mrc-1", resolver::RESOLVED, {ResolverService::Endpoint("10.0.0.2", 7002)});
  // "late" was asked for in the batch but the answer leaves it out.
  resolver->target_cache()->Update("late", ResolveTargetResult::RESOLVED,
                                   {ServiceEndpoint("10.0.0.3", 7003)});

  const int64_t now_ms = Clock::Get()->GetSteadyCoarseMillis();
  // The negative pass first: once the positive answer has made "late" a negative entry that
  // nobody looked up, a negative pass would drop it.
  Fire("TargetResolver::RefreshNegativeCache");
  ASSERT_TRUE(service_.WaitForBatchRequests(1, kWait));
  Fire("TargetResolver::RefreshPositiveCache");
  ASSERT_TRUE(service_.WaitForBatchRequests(2, kWait));
  const auto batches = service_.batch_requests();
  EXPECT_EQ(std::vector<std::string>(batches[0].target().begin(), batches[0].target().end()),
            std::vector<std::string>{"gone"});
  EXPECT_EQ(std::set<std::string>(batches[1].target().begin(), batches[1].target().end()),
            (std::set<std::string>{"registry:", "mrc-1", "late"}));
  EXPECT_TRUE(batches[1].resolve_for_client());

  // Each timer re-armed itself for half its TTL, give or take 25 ms.
  const int64_t positive_due =
      TimerEntry("TargetResolver::RefreshPositiveCache").timer->GetNextDueMs() - now_ms;
  const int64_t negative_due =
      TimerEntry("TargetResolver::RefreshNegativeCache").timer->GetNextDueMs() - now_ms;
  EXPECT_GE(positive_due, 10800 * 1000 - 25);
  EXPECT_LE(positive_due, 10800 * 1000 + 25 + 1000);
  EXPECT_GE(negative_due, 10 * 1000 - 25);
  EXPECT_LE(negative_due, 10 * 1000 + 25 + 1000);

  // Shutdown waits for both answers to be absorbed.
  TargetCache* cache = resolver->target_cache();
  Shutdown();
  EXPECT_NE(cache->GetLastPositiveRefreshTime(), TargetCache::kNeverRefreshed);
  EXPECT_NE(cache->GetLastNegativeRefreshTime(), TargetCache::kNeverRefreshed);
  ServiceEndpoints endpoints;
  ResolveTargetResult result;
  ASSERT_TRUE(cache->Lookup("mrc-1", &endpoints, &result));
  EXPECT_EQ(Texts(endpoints), std::vector<std::string>{"10.0.0.2:7002"});
  ASSERT_TRUE(cache->Lookup("late", &endpoints, &result));
  EXPECT_EQ(result, ResolveTargetResult::RESOLVED);
  EXPECT_TRUE(endpoints.empty());
}

TEST_F(StartedTargetResolverTest, UncachedTargetsAreResolvedInOneBatch) {
  service_.SetTarget("near", resolver::RESOLVED, {ResolverService::Endpoint("10.0.2.1", 7001)});
  service_.SetTarget("far", resolver::RESOLVED, {ResolverService::Endpoint("10.0.9.1", 7001)});
  TargetResolver* resolver = Start({"127.0.0.1:1", "127.0.0.1:2"}, {"10.0.2.0/24"});
  const std::vector<std::string> targets = {"far", "none", "direct:10.0.0.1:7001", "near"};
  const std::vector<std::string> ordered = resolver->MaybeReorderTargets(targets);
  EXPECT_EQ(std::set<std::string>(ordered.begin(), ordered.end()),
            std::set<std::string>(targets.begin(), targets.end()));
  ASSERT_EQ(ordered.size(), targets.size());
  EXPECT_EQ(ordered.front(), "near");
  EXPECT_EQ(ordered.back(), "none");
  const auto batches = service_.batch_requests();
  ASSERT_EQ(batches.size(), 1u);
  const auto& batch = batches[0];
  EXPECT_EQ(std::vector<std::string>(batch.target().begin(), batch.target().end()),
            (std::vector<std::string>{"far", "none", "near"}));
  EXPECT_TRUE(service_.requests().empty());

  // Everything held now, or not sent at all: no call.
  resolver->ResolveUncachedTargets({"far", "near", "direct:10.0.0.1:7001", "registry:"});
  resolver->MaybeReorderTargets(targets);
  EXPECT_EQ(service_.batch_requests().size(), 1u);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(StartedTargetResolverTest, ASharedListInPreferenceOrderIsAnsweredWithItself) {
  service_.SetTarget("near", resolver::RESOLVED, {ResolverService::Endpoint("10.0.2.1", 7001)});
  service_.SetTarget("far", resolver::RESOLVED, {ResolverService::Endpoint("10.0.9.1", 7001)});
  TargetResolver* resolver = Start({"127.0.0.1:1", "127.0.0.1:2"}, {"10.0.2.0/24"});
  using Shared = std::shared_ptr<const std::vector<std::string>>;
  const Shared unordered = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"far", "near", "direct:10.0.0.1:7001"});
  const Shared ordered = resolver->MaybeReorderSharedTargets(unordered);
  ASSERT_NE(ordered, unordered);
  EXPECT_EQ(*ordered, (std::vector<std::string>{"near", "far", "direct:10.0.0.1:7001"}));
  EXPECT_EQ(*unordered, (std::vector<std::string>{"far", "near", "direct:10.0.0.1:7001"}));
  // Its order stands: the list itself, from the cache.
  EXPECT_EQ(resolver->MaybeReorderSharedTargets(ordered), ordered);
  const Shared one =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"far"});
  EXPECT_EQ(resolver->MaybeReorderSharedTargets(one), one);
  EXPECT_EQ(service_.batch_requests().size(), 1u);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(StartedTargetResolverTest, AFailingBatchRaisesToTheCallerOfMaybeReorderTargets) {
  TargetResolver* resolver = Start();
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(pbrpc::ERRNO);
  error.set_posix_errno(pbrpc::POSIX_ERROR_EIO);
  error.set_error_message("registry unavailable");
  service_.Reply(standin::ScriptedReply::Error(error));
  EXPECT_THROW(resolver->MaybeReorderTargets({"a", "b"}), PosixErrorException);
  EXPECT_TRUE(resolver->target_cache()->GetEntries().empty());
  // Shutdown (in the fixture) does not wait for the failed call.
}

TEST_F(StartedTargetResolverTest, ShutdownWaitsForAnOutstandingResolution) {
  service_.SetTarget("mrc-1", resolver::RESOLVED, {ResolverService::Endpoint("10.0.0.1", 7001)});
  TargetResolver* resolver = Start();
  service_.HoldNext();
  auto answered = std::make_shared<std::promise<Answer>>();
  resolver->ResolveTarget("mrc-1", [answered](const std::string& target, ResolveTargetResult result,
                                              ServiceEndpoints endpoints) {
    answered->set_value(Answer{1, target, result, std::move(endpoints)});
  });
  ASSERT_TRUE(service_.WaitUntilHolding(kWait));

  bool cached_at_return = false;
  std::thread stopper([&] {
    Shutdown();
    ServiceEndpoints endpoints;
    ResolveTargetResult result;
    cached_at_return = resolver->target_cache()->Lookup("mrc-1", &endpoints, &result);
  });
  service_.Release();
  stopper.join();
  EXPECT_TRUE(cached_at_return);
  auto future = answered->get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(Texts(future.get().endpoints), std::vector<std::string>{"10.0.0.1:7001"});
}

TEST_F(StartedTargetResolverTest, ShutdownWaitsForARunningRefresh) {
  service_.SetTarget("mrc-1", resolver::RESOLVED, {ResolverService::Endpoint("10.0.0.1", 7001)});
  TargetResolver* resolver = Start();
  // Cached without a call, so that the refresh's call is the channel's first: its send
  // resolves "registry-client:" on the timer's thread, where the test holds it.
  resolver->target_cache()->Update("mrc-1", ResolveTargetResult::RESOLVED,
                                   {ServiceEndpoint("10.0.0.1", 7001)});
  registry_->Hold();
  std::thread timer_thread([this] { Fire("TargetResolver::RefreshPositiveCache"); });
  registry_->WaitUntilHolding();

  // Shut down and destroy the resolver while its refresh runs; the refresh must be over
  // before the resolver goes (AddressSanitizer reports any later use).
  std::thread stopper([this] {
    Shutdown();
    resolver_.reset();
  });
  registry_->Release();
  stopper.join();
  timer_thread.join();
  EXPECT_EQ(service_.batch_requests().size(), 1u);
}

}  // namespace registry_target_resolver_test
}  // namespace kelvane::rpc
