/*
 * Checks how a client sets itself up, starts and shuts down, using the fixture's local services. A
 * typical test tweaks the options, lets MakeClient construct the client, and then reads metrics,
 * captured log lines, recorded channel targets or private state through the test peer. Flags,
 * features, metrics and the open-file table are shared by the whole process, so tests put back or
 * reset those that would disturb later ones. Behaviour that ends the process or depends on its
 * resource limits is tested by running this same binary again as a child, with an environment
 * variable that enables one test meant for it. The parent then judges the child by its exit
 * status, output or log file.
 */
#include "volume/client_implementation.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/exec_and_get_output.h"
#include "base/feature_flag.h"
#include "base/process_util.h"
#include "net/host_name.h"
#include "rpc/metrics_pusher.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "threads/registered_timer.h"
#include "util/logging.h"
#include "util/open_file_table_status_page.h"
#include "volume/client_fixture.h"
#include "volume/client_settings.h"
#include "volume/prefetch_exclusion_cache.h"
#include "volume/volume_handle.h"

namespace kelvane::testing {
namespace client_implementation_test {

constexpr char kOpenFilesWarning[] = "The limit for number of open files (\"ulimit -n\")";
constexpr char kRaiseFailed[] = "Failed to set limit specified via option limit-nofile=";

// Counts the client's calls into it; the counters outlive the listener.
class CountingListener : public MountEventListener {
 public:
  // Held through a shared pointer by both the test and the listener, so a test can still read
  // `destroyed` after the client has deleted the listener.
  struct Counts {
    int established = 0;
    int shutting_down = 0;
    bool destroyed = false;
  };
  explicit CountingListener(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
  ~CountingListener() override { counts_->destroyed = true; }
  void OnMountEstablished() override { ++counts_->established; }
  void OnShuttingDown() override { ++counts_->shutting_down; }

 private:
  std::shared_ptr<Counts> counts_;
};

using ClientImplementationTest = ClientFixture;

TEST_F(ClientImplementationTest, ServiceTypeChoosesRegistryTargetAndPusher) {
  struct Case {
    int32_t service_type;
    const char* registry_target;
    const char* type_metric;
    bool pushes;
  };
  const Case cases[] = {
      {kServiceTypeClient, "registry-client:", "CLIENT (20)", true},
      {kServiceTypeNfsProxy, "registry-client:", "NFS_PROXY (22)", true},
      {1, "registry:", "METADATA_SERVICE (1)", false},
      {24, "registry:", "S3_PROXY (24)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service_type);
    // Emptied before construction and again before Start, so that each comparison sees only the
    // channels of its own phase. Construction makes two channels to the target of the service
    // type, and Start makes one more for the pusher.
    channel_factory_->ClearCreatedTargets();
    ClientImplementation* client =
        MakeClient(c.service_type, [](Options* o) { o->no_metric_pushes_ = false; });
    EXPECT_EQ(kServiceTypeMetric.Get(), c.type_metric);
    const std::vector<std::string> registry = {c.registry_target};
    EXPECT_EQ(channel_factory_->created_targets(),
              (std::vector<std::vector<std::string>>{registry, registry}));

    channel_factory_->ClearCreatedTargets();
    client->Start();
    // The pusher talks to the client-side registry whatever the service type.
    const std::vector<std::string> pusher = {"registry-client:"};
    EXPECT_EQ(channel_factory_->created_targets(), (std::vector<std::vector<std::string>>{pusher}));
    ClientImplementationTestPeer peer(client);
    // The pusher exists after Start for each service type here. Only its state tells whether it
    // pushes: STARTED for 20 and 22, NOT_STARTED for 1 and 24.
    ASSERT_NE(peer.metric_pusher(), nullptr);
    EXPECT_EQ(peer.metric_pusher()->state(),
              c.pushes ? MetricPusher::State::STARTED : MetricPusher::State::NOT_STARTED);
    client->Shutdown();
  }
}

TEST_F(ClientImplementationTest, NoMetricPushesOptionKeepsPusherIdle) {
  LogCapture log;
  ClientImplementation* client = MakeClient();  // the fixture sets no-metric-pushes
  client->Start();
  EXPECT_EQ(ClientImplementationTestPeer(client).metric_pusher()->state(),
            MetricPusher::State::NOT_STARTED);
  EXPECT_EQ(log.Count("Metric pushes disabled by options"), 1);
}

// The client's start begins the host-metrics updates: the process's command line is there
// without any status-server setup.
TEST_F(ClientImplementationTest, StartBeginsTheSystemMetricsUpdates) {
  ClientImplementation* client = MakeClient();
  client->Start();
  const std::string cmdline = testing::MetricText("/service/cmdline");
  // Relies on the test binary's command line containing "volume_test", so renaming the binary
  // breaks this check.
  EXPECT_NE(cmdline.find("volume_test"), std::string::npos) << cmdline;
  client->Shutdown();
}

TEST_F(ClientImplementationTest, AsUserImpersonatesOnlyValidValuesAsRoot) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* as_user;
    const char* user;  // expected when running as root
    const char* group;
    const char* log_line;  // expected whoever runs
  };
  // The first row is well formed, so its log line depends on whether the test runs as root. The
  // next two have too few or too many parts and are rejected for any user. The empty value means
  // the option is not set, and its null log line skips the count.
  const Case cases[] = {
      {"bob:staff", "bob", "staff",
       root ? "Impersonating user bob, group staff" : "must be started as priviledged user"},
      {"bob", "", "", "Invalid --as-user value, must be username:groupname."},
      {"bob:staff:x", "", "", "Invalid --as-user value, must be username:groupname."},
      {"", "", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.as_user);
    LogCapture log;
    ClientImplementation* client =
        MakeClient(kServiceTypeClient, [&](Options* o) { o->as_user_ = c.as_user; });
    ClientImplementationTestPeer peer(client);
    EXPECT_EQ(peer.impersonated_user(), root ? c.user : "");
    EXPECT_EQ(peer.impersonated_group(), root ? c.group : "");
    if (c.log_line != nullptr) {
      EXPECT_EQ(log.Count(c.log_line), 1);
    }
    // Guards against impersonation being logged for a rejected value: as root only "bob:staff"
    // gives 1, and without root each row gives 0.
    EXPECT_EQ(log.Count("Impersonating user"), root && *c.user != '\0' ? 1 : 0);
  }
}

TEST_F(ClientImplementationTest, AccessContextsNeedRoot) {
  LogCapture log;
  ClientImplementation* client =
      MakeClient(kServiceTypeClient, [](Options* o) { o->enable_access_contexts_ = true; });
  // Both outcomes are checked, but a single run covers only one of them, depending on the
  // effective user.
  const bool root = geteuid() == 0;
  EXPECT_EQ(client->AreAccessContextsEnabled(), root);
  EXPECT_EQ(log.Count(root ? "Enabling access contexts"
                           : "must be started as root to enable access contexts"),
            1);
  EXPECT_FALSE(MakeClient()->AreAccessContextsEnabled());
}

TEST_F(ClientImplementationTest, IgnoreForFilePrefetchBuildsExclusionFromNonEmptyLoweredPieces) {
  EXPECT_EQ(ClientImplementationTestPeer(MakeClient()).prefetch_exclusion(), nullptr);

  // Split at the commas this gives "", "Find", "", "UpdateDB" and "". Only the two names may end
  // up in the exclusion, in lower case. The flag is process-wide and is put back to its default
  // right after the client is built.
  kIgnoreForFilePrefetch.Set(",Find,,UpdateDB,");
  ClientImplementation* client = MakeClient();
  kIgnoreForFilePrefetch.Set(kIgnoreForFilePrefetch.GetDefault());
  PrefetchExclusionCache* exclusion = ClientImplementationTestPeer(client).prefetch_exclusion();
  ASSERT_NE(exclusion, nullptr);
  // Store returns false for an excluded process name. The empty name must still be stored, which
  // shows that the empty pieces of the flag did not become an entry that matches it.
  EXPECT_FALSE(exclusion->Store(1, "find"));
  EXPECT_FALSE(exclusion->Store(2, "updatedb"));
  EXPECT_TRUE(exclusion->Store(3, ""));
  EXPECT_TRUE(exclusion->Store(4, "ls"));
}

TEST_F(ClientImplementationTest, InodeNumbersOfFlatMultiVolumeClientsBeginAtOffsetOne) {
  struct Case {
    const char* volume;
    uint64_t offset;
  };
  // An empty volume name makes a multi-volume client, whose offset is 1; the client for "vol" has
  // offset 0. Neither has multi-volume operations, because hierarchical volumes are not enabled
  // here.
  for (const Case& c : {Case{"", 1}, Case{"vol", 0}}) {
    SCOPED_TRACE(c.volume);
    ClientImplementation* client =
        MakeClient(kServiceTypeClient, [&](Options* o) { o->volume_ = c.volume; });
    EXPECT_EQ(client->GetAddressTranslator().address_offset(), c.offset);
    EXPECT_EQ(client->GetMultiVolumeOperations(), nullptr);
  }
}

TEST_F(ClientImplementationTest, HierarchicalVolumesNumberTheMultiVolumeRootFromOffsetZero) {
  ASSERT_TRUE(SetFeatureByName("hierarchical_volumes"));
  ClientImplementation* client = MakeClient();
  // The feature is global to the process, so it is switched off as soon as the client is built.
  // The checks below therefore show that the client made its choice during construction.
  DisableFeature("hierarchical_volumes");
  EXPECT_EQ(client->GetAddressTranslator().address_offset(), 0u);
  EXPECT_NE(client->GetMultiVolumeOperations(), nullptr);
  // The root's own partition is registered under its name.
  EXPECT_NO_THROW(
      client->GetAddressTranslator().GetGlobalAddressForVolume(kMultiVolumeName, 0, file_id_t(1)));
}

TEST_F(ClientImplementationTest, CloseUnusedTimerOnlyForMultiVolumeWithCloseUnusedVolumes) {
  struct Case {
    const char* volume;
    bool close_unused;
    bool timer;
  };
  const Case cases[] = {{"", true, true}, {"", false, false}, {"vol", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.volume) + (c.close_unused ? " closing" : " keeping"));
    // The flag keeps the case's value through both construction and Start, and is reset only
    // afterwards. Resetting it earlier could let the default decide whether the timer is created.
    kCloseUnusedVolumes.Set(c.close_unused);
    ClientImplementation* client =
        MakeClient(kServiceTypeClient, [&](Options* o) { o->volume_ = c.volume; });
    EXPECT_EQ(client->IsMultiVolume(), *c.volume == '\0');
    client->Start();
    kCloseUnusedVolumes.Set(kCloseUnusedVolumes.GetDefault());
    EXPECT_EQ(ClientImplementationTestPeer(client).close_unused_volumes_timer() != nullptr,
              c.timer);
    client->Shutdown();
  }
}

TEST_F(ClientImplementationTest, ConstructorAndStartSetClientMetrics) {
  ClientImplementation* client = MakeClient(kServiceTypeClient, [](Options* o) {
    // These addresses are there for the registry metric, which joins them with a comma. The
    // channel factory was built with the fixture's own registry address, so the channels it
    // creates still go to the local server.
    o->registry_addresses_ = {"10.0.0.1:32638", "10.0.0.2:32638"};
    o->version_text_ = "test-version 1.2.3";
  });
  EXPECT_EQ(client->GetClientUuid(), "client-uuid-1");
  EXPECT_EQ(kServiceUuidMetric.Get(), "client-uuid-1");
  EXPECT_EQ(kRegistryMetric.Get(), "10.0.0.1:32638,10.0.0.2:32638");
  EXPECT_EQ(kMountPointMetric.Get(), kMountPath);
  EXPECT_EQ(kVersionMetric.Get(), "test-version 1.2.3");
  EXPECT_EQ(kHostnameMetric.Get(), GetLocalHostname());
  EXPECT_EQ(kMountUserMetric.Get(), GetCurrentUserName());
  EXPECT_EQ(kKernelVersionMetric.Get(), GetOsDescription());

  // The metric is global and may hold a value from an earlier client. Zeroing it first means that
  // only a value written by this Start can pass the comparison below.
  kGlobalStartTimeMillisMetric.Set(0);
  const int64_t before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  client->Start();
  // The coarse clock may lag the precise one by a tick.
  EXPECT_GE(kGlobalStartTimeMillisMetric.Get(), before_ms - 1000);
}

constexpr char kUncaughtChildEnv[] = "KELVANE_UNCAUGHT_EXCEPTION_CHILD_LOG";
constexpr char kUncaughtText[] = "thrown-past-every-handler";

// Runs in the child only: logs to the file the environment names, makes a client and lets an
// exception leave a thread of its own.
TEST_F(ClientImplementationTest, UncaughtExceptionChild) {
  const char* log_file = std::getenv(kUncaughtChildEnv);
  if (log_file == nullptr) GTEST_SKIP() << "runs as a child of the uncaught-exception test";
  // Logging has to go to the file before the thread throws, because that file is where the parent
  // looks for the exception text.
  Logging::Get()->Initialize(false, log_file, "", "u", "client");
  MakeClient();
  std::thread thread([] { throw std::runtime_error(kUncaughtText); });
  thread.join();
  // Reached only if the process survives the exception. The parent checks that this text is absent
  // from the output.
  std::cout << "still running\n";
}

// Once a client exists, an exception that leaves any thread ends the process: its text is in
// the log file exactly once, written before the process went.
TEST_F(ClientImplementationTest, AnUncaughtExceptionOnAnyThreadIsLoggedOnceAndEndsTheProcess) {
  // The process id keeps test processes running side by side from sharing a log. A leftover file
  // is removed first, since old text in it would upset the exact count below.
  const std::string path = ::testing::TempDir() + "/uncaught-" + std::to_string(getpid()) + ".log";
  std::filesystem::remove(path);
  // The child is this same executable, limited by the filter to the one test that throws. The
  // variable is set through `env`, so it exists only in the child and the parent's own environment
  // stays unchanged.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const ExecOutput out =
      ExecAndGetOutput({"env", std::string(kUncaughtChildEnv) + "=" + path, self,
                        "--gtest_filter=ClientImplementationTest.UncaughtExceptionChild"},
                       std::chrono::seconds(120));
  // Death by a signal is reported as 128 plus the signal number, which for SIGABRT (6 on Linux)
  // makes 134. An ordinary test failure in the child would give a different status.
  EXPECT_EQ(out.status, 128 + SIGABRT) << out.stdout_text << out.stderr_text;
  EXPECT_EQ(out.stdout_text.find("still running"), std::string::npos);
  EXPECT_NE(out.stderr_text.find("Abnormal Termination"), std::string::npos) << out.stderr_text;
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  const std::string log = text.str();
  size_t count = 0;
  for (size_t at = log.find(kUncaughtText); at != std::string::npos;
       at = log.find(kUncaughtText, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << log;
  EXPECT_NE(log.find(std::string(kUncaughtText) + " (std::runtime_error)"), std::string::npos)
      << log;
  std::filesystem::remove(path);
}

TEST_F(ClientImplementationTest, ClientUuidDerivedFromMountPointWhenNotGiven) {
  // The first two clients share the fixture's mount path and must derive the same UUID, while the
  // third differs only in its mount path and must get another. With the fixture's numbered UUIDs
  // left in place, nothing would be derived.
  ClientImplementation* a = MakeClient(kServiceTypeClient, [](Options* o) { o->uuid_.clear(); });
  ClientImplementation* b = MakeClient(kServiceTypeClient, [](Options* o) { o->uuid_.clear(); });
  ClientImplementation* other = MakeClient(kServiceTypeClient, [](Options* o) {
    o->uuid_.clear();
    o->mount_path_ = "/mnt/elsewhere";
  });
  EXPECT_FALSE(a->GetClientUuid().empty());
  EXPECT_EQ(a->GetClientUuid(), b->GetClientUuid());
  EXPECT_NE(a->GetClientUuid(), other->GetClientUuid());
}

// Whether this process holds a listening TCP socket on `port`. Asking the port over HTTP
// would not do: test processes running beside this one search the same ports, and one of
// them may listen there as soon as ours is gone.
bool ThisProcessListensOn(int port) {
  // Works in two steps: first collect the inode numbers of the sockets this process has open, then
  // look in the kernel's TCP tables for a listening entry with this port and one of those inodes.
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between being listed and being read. The error code makes such an
    // entry drop out of the loop instead of throwing.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[") && target.ends_with("]")) {
      // The link text has 8 characters before the number and one after it. For "socket:[12345]",
      // 14 characters long, this takes 14 - 9 = 5 characters from position 8, giving "12345".
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Columns are separated by blanks, and the two queue sizes are joined by a colon into one
      // word, as are the timer fields. That makes the inode the tenth word. All the words before
      // it must be read to reach it, though only three are used.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
      // The table writes ports in hexadecimal, so a local address ending in ":1F90" is port 8080.
      // The tables also list sockets of other processes, so a matching port alone is not enough
      // and the inode must be one of ours.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && inodes.count(inode) != 0) {
        return true;
      }
    }
  }
  return false;
}

TEST_F(ClientImplementationTest, StartServesStatusPagesOverHttp) {
  ClientImplementation* client = MakeClient(kServiceTypeClient, [](Options* o) {
    o->no_statuspage_server_ = false;
    o->http_bind_address_ = "127.0.0.1";
  });
  // The port is 0 until Start has brought the server up, so it has to be read after Start.
  EXPECT_EQ(client->GetStatusServerPort(), 0);
  client->Start();
  const int port = client->GetStatusServerPort();
  ASSERT_GT(port, 0);
  // With --fail, curl exits with a nonzero status on an HTTP error as well as on a failed
  // connection, so the status checks below cover both.
  const auto fetch = [port](const std::string& path) {
    return ExecAndGetOutput(
        {"curl", "-sS", "--fail", "http://127.0.0.1:" + std::to_string(port) + path},
        std::chrono::seconds(60));
  };
  const ExecOutput constants = fetch("/constants");
  ASSERT_EQ(constants.status, 0) << constants.stderr_text;
  EXPECT_NE(constants.stdout_text.find("mount_statfs_ttl_s"), std::string::npos);

  // The landing pages: the hidden constants page is listed only on the internal one.
  const ExecOutput landing = fetch("/");
  ASSERT_EQ(landing.status, 0) << landing.stderr_text;
  EXPECT_NE(landing.stdout_text.find(client->GetClientUuid()), std::string::npos);
  EXPECT_EQ(landing.stdout_text.find("href=\"/constants\""), std::string::npos);
  const ExecOutput internal = fetch("/internal");
  ASSERT_EQ(internal.status, 0) << internal.stderr_text;
  EXPECT_NE(internal.stdout_text.find("href=\"/constants\""), std::string::npos);

  EXPECT_TRUE(ThisProcessListensOn(port));
  client->Shutdown();
  // Stopped with the client: this process listens there no more.
  EXPECT_FALSE(ThisProcessListensOn(port));
}

// The open-file table comes with the first client: "/oft" among its pages, the table
// installed and both of its timers scheduled. A second client in the process switches the
// analysis off: its timer is cancelled and gone, and the name resolution keeps running. (The
// "/timer" page lists timers due a minute or more ahead and running ones, so these two show
// there while they run.)
TEST_F(ClientImplementationTest, StartInstallsTheOpenFileTableAndASecondClientStopsItsAnalysis) {
  OpenFileTableStatusPage* table = OpenFileTableStatusPage::GetInstance();
  // Clients of earlier tests in this process may have started it.
  table->ResetForTesting();
  ClientImplementation* first = MakeClient();
  first->Start();
  EXPECT_EQ(OpenFileTableStatusPage::GetInstalled(), table);
  std::string content_type;
  EXPECT_NE(first->GetStatusServer()->HandleRequest("/oft", &content_type).find("Open File Table"),
            std::string::npos);
  // Holding both timers here lets the test ask whether they were cancelled even after the table
  // has dropped its own pointer, as it does for the analysis timer.
  const std::shared_ptr<RegisteredTimer> analysis = table->analyze_timer();
  const std::shared_ptr<RegisteredTimer> names = table->process_names_timer();
  ASSERT_NE(analysis, nullptr);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(analysis->GetName(), "OpenFileTableStatusPage::AnalyzePeriodically");
  EXPECT_EQ(names->GetName(), "OpenFileTableStatusPage::ResolveProcessNames");
  EXPECT_FALSE(analysis->IsCancelled());
  EXPECT_FALSE(names->IsCancelled());

  LogCapture log;
  ClientImplementation* second = MakeClient();
  second->Start();
  EXPECT_EQ(log.Count("Disabling OFT analysis as multiple adapters are used"), 1);
  EXPECT_TRUE(table->IsAnalysisDisabled());
  EXPECT_TRUE(analysis->IsCancelled());
  EXPECT_EQ(table->analyze_timer(), nullptr);
  EXPECT_EQ(table->process_names_timer(), names);
  EXPECT_FALSE(names->IsCancelled());
  second->Shutdown();
  first->Shutdown();
  // The resolution outlives both clients once the analysis is off; later tests of this
  // process start with a table of one client again.
  EXPECT_FALSE(names->IsCancelled());
  table->ResetForTesting();
}

TEST_F(ClientImplementationTest, NoStatuspageServerRunsNoHttpServer) {
  LogCapture log;
  ClientImplementation* client = MakeClient();
  client->Start();
  EXPECT_EQ(client->GetStatusServerPort(), 0);
  EXPECT_EQ(log.Count("HTTP Statuspage server disabled"), 1);
  // The pages are still registered for a parent server to show.
  std::string content_type;
  // Calls the handler directly, with no socket involved, so the page can be checked although
  // nothing is listening.
  EXPECT_NE(client->GetStatusServer()
                ->HandleRequest("/constants", &content_type)
                .find("mount_statfs_ttl_s"),
            std::string::npos);
}

TEST_F(ClientImplementationTest, ShutdownRunsOnceStopsVolumesAndReleasesSubscription) {
  auto counts = std::make_shared<CountingListener::Counts>();
  ClientImplementation* client = MakeClient(kServiceTypeClient, {}, new CountingListener(counts));
  client->Start();
  EXPECT_EQ(counts->established, 1);
  EXPECT_EQ(counts->shutting_down, 0);

  ServeVolume("volume-uuid-1");
  // The volume handle is built by hand and placed in the client's table through the peer, which
  // gives Shutdown an open volume to close without going through the client's own way of opening
  // one.
  auto volume = std::make_shared<VolumeHandle>(
      client, client->GetClientUuid(), channel_factory_.get(), "volume-uuid-1", options(),
      "registry-client:", "tenant-1", /*prefetch_exclusion=*/nullptr);
  volume->Start("vol");
  ClientImplementationTestPeer peer(client);
  peer.AddOpenVolume("volume-uuid-1", volume);

  // Capturing begins after start-up, so the counts below cover only messages logged during the
  // shutdown calls.
  LogCapture log;
  client->Shutdown();
  EXPECT_TRUE(client->IsShutdown());
  EXPECT_EQ(counts->shutting_down, 1);
  EXPECT_EQ(log.Count("Shutdown procedure initiated"), 1);
  EXPECT_EQ(log.Count("Closing volume volume-uuid-1"), 1);
  EXPECT_EQ(peer.open_volume_count(), 0u);
  // Only the local pointer is left, which shows that the client let go of the volume and did not
  // merely stop it.
  EXPECT_EQ(volume.use_count(), 1);
  EXPECT_EQ(peer.volume_list_subscription(), nullptr);
  EXPECT_EQ(peer.metric_pusher(), nullptr);

  // A second call must change nothing: the listener is not told again and nothing more is logged.
  // The listener itself is still alive, since it is deleted with the client and not by Shutdown.
  client->Shutdown();
  EXPECT_EQ(counts->shutting_down, 1);
  EXPECT_EQ(log.Count("Shutdown procedure initiated"), 1);
  EXPECT_FALSE(counts->destroyed);
}

TEST_F(ClientImplementationTest, ClientDeletesListenerWhenDestroyed) {
  auto counts = std::make_shared<CountingListener::Counts>();
  {
    // Built on the stack instead of through MakeClient, so that the client is destroyed inside the
    // test. The options are declared first and therefore outlive the client, which was given their
    // address.
    Options options;
    options.registry_addresses_ = {registry_address_};
    options.mount_path_ = kMountPath;
    ClientImplementation client(channel_factory_.get(), &options, kServiceTypeClient, nullptr,
                                new CountingListener(counts));
    client.Shutdown();
    EXPECT_FALSE(counts->destroyed);
  }
  EXPECT_TRUE(counts->destroyed);
  // The client was shut down without ever being started, so the listener must not have been told
  // of a mount.
  EXPECT_EQ(counts->established, 0);
}

TEST_F(ClientImplementationTest, NoVolumeListNeverStartsTheSubscription) {
  ClientImplementation* quiet =
      MakeClient(kServiceTypeClient, [](Options* o) { o->no_volume_list_ = true; });
  quiet->Start();
  // The subscription object exists even with the option set, so its presence says nothing about
  // whether it was started. Only the number of stream calls at the registry can tell.
  EXPECT_NE(ClientImplementationTestPeer(quiet).volume_list_subscription(), nullptr);

  // A client that lists volumes opens its stream at Start; by then the quiet one would have.
  MakeClient()->Start();
  ASSERT_TRUE(volume_registry_.WaitForCalls(
      standin::VolumeRegistryService::kStreamVolumeMappingsProcId, 1, std::chrono::seconds(30)));
  EXPECT_EQ(volume_registry_.calls(standin::VolumeRegistryService::kStreamVolumeMappingsProcId),
            1u);
}

// ---- Process limits, checked in a child process whose limits prlimit sets ----

constexpr char kChildEnv[] = "KELVANE_CLIENT_LIMITS_CHILD";

// Runs in the child only: constructs a client with the limit-nofile value of the environment
// and prints what it logged and the open-files limit it left.
TEST_F(ClientImplementationTest, LimitsChild) {
  // The variable does two jobs: its presence marks the process as a child, and its value is the
  // limit the client should ask for.
  const char* limit = std::getenv(kChildEnv);
  if (limit == nullptr) GTEST_SKIP() << "runs as a child of the process-limit tests";
  LogCapture log;
  MakeClient(kServiceTypeClient,
             [&](Options* o) { o->limit_nofile_ = std::strtoull(limit, nullptr, 10); });
  // Read after the client is constructed and without starting it, so the value shows what the
  // constructor did to the limit that prlimit had set.
  struct rlimit files {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // RunLimitsChild parses this line. The words RESULT and END set it apart from the test
  // framework's own output, and a renamed key here must be renamed there too.
  std::cout << "RESULT warning=" << log.Count(kOpenFilesWarning)
            << " failed=" << log.Count(kRaiseFailed) << " soft=" << files.rlim_cur << " END\n";
}

// The defaults are values the tests never expect. A field missing from the child's line therefore
// fails its comparison instead of passing as a count of 0.
struct ChildResult {
  int warning = -1;
  int failed = -1;
  uint64_t soft = 0;
};

// `nofile` is the "soft:hard" pair that prlimit applies before it runs the test binary, while
// `limit_nofile` is the value the client's option gets inside the child.
ChildResult RunLimitsChild(const std::string& nofile, uint64_t limit_nofile) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const ExecOutput out = ExecAndGetOutput(
      {"env", std::string(kChildEnv) + "=" + std::to_string(limit_nofile), "prlimit",
       "--nofile=" + nofile, "--", self, "--gtest_filter=ClientImplementationTest.LimitsChild"},
      std::chrono::seconds(120));
  ChildResult result;
  const size_t at = out.stdout_text.find("RESULT ");
  // A fatal assertion can be used only in a function returning void, so this one records failures
  // without stopping and returns the default result when the line is missing.
  EXPECT_EQ(out.status, 0) << out.stdout_text << out.stderr_text;
  if (at == std::string::npos) {
    ADD_FAILURE() << "no result from the child: " << out.stdout_text << out.stderr_text;
    return result;
  }
  std::istringstream line(out.stdout_text.substr(at));
  std::string word;
  // Words without "=" are skipped, RESULT itself among them. From "warning=1" the sign is found at
  // position 7, giving the key "warning" and the value 1.
  while (line >> word && word != "END") {
    const size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = word.substr(0, eq);
    const uint64_t value = std::stoull(word.substr(eq + 1));
    if (key == "warning") result.warning = static_cast<int>(value);
    if (key == "failed") result.failed = static_cast<int>(value);
    if (key == "soft") result.soft = value;
  }
  return result;
}

// A child may lower its limits but not raise the hard one beyond ours.
uint64_t HardOpenFilesLimit() {
  struct rlimit files {};
  EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  return files.rlim_max;
}

// Gives 0 when the file cannot be read. The caller asserts a value above 0 before using it.
uint64_t ReadNrOpen() {
  std::ifstream in("/proc/sys/fs/nr_open");
  uint64_t value = 0;
  in >> value;
  return value;
}

TEST_F(ClientImplementationTest, OpenFilesWarningBelowRecommendedLimit) {
  // With the variable set this process is itself a child, and skipping keeps it from starting
  // children of its own.
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP();
  ASSERT_GE(HardOpenFilesLimit(), 16384u) << "the children cannot be given the limits under test";
  struct Case {
    const char* nofile;
    int warning;
  };
  // The two rows sit on either side of the threshold: 16383 still warns and 16384 no longer does.
  // Passing 0 as limit_nofile asks for no change, so no failed raise may be logged either.
  for (const Case& c : {Case{"16383:16383", 1}, Case{"16384:16384", 0}}) {
    SCOPED_TRACE(c.nofile);
    const ChildResult result = RunLimitsChild(c.nofile, /*limit_nofile=*/0);
    EXPECT_EQ(result.warning, c.warning);
    EXPECT_EQ(result.failed, 0);
  }
}

TEST_F(ClientImplementationTest, LimitNofileRaisesLimitOrWarnsWhenItCannot) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP();
  // Within the hard limit anyone may raise the soft one.
  const uint64_t hard = HardOpenFilesLimit();
  ASSERT_GE(hard, 16384u) << "the children cannot be given the limits under test";
  // The child starts with a soft limit of 1024 and asks for exactly its hard limit. The missing
  // warning shows that the check for a low limit sees the raised value and not the 1024 it began
  // with.
  const ChildResult raised = RunLimitsChild("1024:" + std::to_string(hard), hard);
  EXPECT_EQ(raised.soft, hard);
  EXPECT_EQ(raised.failed, 0);
  EXPECT_EQ(raised.warning, 0);
  // Nothing to raise when the limit is high enough already.
  const std::string at_hard = std::to_string(hard) + ":" + std::to_string(hard);
  // Asks for 16384 while the soft limit is already at least that high. The client must leave it
  // alone, because applying the option literally could lower a higher limit.
  const ChildResult kept = RunLimitsChild(at_hard, 16384);
  EXPECT_EQ(kept.soft, hard);
  EXPECT_EQ(kept.failed, 0);
  EXPECT_EQ(kept.warning, 0);
  // Above the kernel's ceiling nobody may go: the failure and the low limit are both logged.
  const uint64_t nr_open = ReadNrOpen();
  ASSERT_GT(nr_open, 0u);
  // Linux refuses an open-files limit above nr_open even to root, so this request fails whoever
  // runs the test. The soft limit stays at 1024, which is below 16384, and that is why the warning
  // appears along with the failure.
  const ChildResult refused = RunLimitsChild("1024:1024", nr_open + 1);
  EXPECT_EQ(refused.soft, 1024u);
  EXPECT_EQ(refused.failed, 1);
  EXPECT_EQ(refused.warning, 1);
}

}  // namespace client_implementation_test
}  // namespace kelvane::testing
