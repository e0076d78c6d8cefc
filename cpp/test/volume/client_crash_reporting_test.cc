// A client with a crash handler: what it tells the handler, the dump page it serves over HTTP
// (read with curl) and which client's handler that page writes through, and the cluster's
// upload switch from the registry's answer.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/host_name.h"
#include "registry/DIRREGISTRY.pb.h"
#include "standin/directory_service_registry.h"
#include "testing/http_get.h"
#include "testing/log_capture.h"
#include "testing/scoped_temp_dir.h"
#include "time/clock.h"
#include "util/break_pad.h"
#include "util/logging.h"
#include "volume/client_fixture.h"

namespace kelvane {
namespace client_crash_reporting_test {

constexpr char kNotGenerated[] =
    "<h1>Not generated minidump, you can only use this once every 1m.</h1>";

// The section names of the block after a dump, in file order.
std::vector<std::string> SectionNamesOf(const std::string& bytes) {
  static const std::regex kSectionStart("=============== KELVANE_SECTION: (\\S+) ===============\n");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), kSectionStart);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

class ClientCrashReportingTest : public testing::ClientFixture {
 protected:
  // A dump of a busy process under the sanitizers may take longer than curl's usual limit.
  static testing::HttpGetResult RequestDump(int port) {
    return testing::HttpGet(port, "/client-minidump.dmp", {"--max-time", "300"});
  }

  ClientCrashReportingTest() {
    Logging::Get()->InitializeConsoleIfNeeded(kLogWarning);
    SetLocalHostnameOverride("127.0.0.1");
  }
  ~ClientCrashReportingTest() override { SetLocalHostnameOverride(""); }

  // A client with `crash_handler` whose HTTP status server listens on loopback once started.
  ClientImplementation* MakeServingClient(BreakPad* crash_handler) {
    return MakeClient(
        kServiceTypeClient,
        [](Options* options) {
          options->no_statuspage_server_ = false;
          options->http_bind_address_ = "127.0.0.1";
          options->http_port_ = 0;
          options->no_volume_list_ = true;
        },
        nullptr, crash_handler);
  }

  standin::DirectoryServiceRegistryService directory_{&registry_server_};
  testing::ScopedTempDir first_dumps_;
  testing::ScopedTempDir second_dumps_;
};

TEST_F(ClientCrashReportingTest, DumpPageServesOnceAMinuteThroughTheRunningClient) {
  // The minute is measured on a fake clock an hour past any dump an earlier test made. A
  // small step only: the process's timer wheels walk every jump in steps.
  const int64_t base = Clock::Get()->GetSteadyCoarseSeconds() + 3600;
  FakeClock::Install();
  FakeClock::SetSeconds(base);
  BreakPad* first_handler = MakeCrashHandler(first_dumps_.path());
  ClientImplementation* first = MakeServingClient(first_handler);
  EXPECT_EQ(first_handler->client_uuid(), "client-uuid-1");
  EXPECT_EQ(first_handler->mount_point(), "/mnt/kelvane-test");
  EXPECT_EQ(first_handler->hostname(), "127.0.0.1");
  EXPECT_EQ(first_handler->status_server(), first->GetStatusServer());
  first->Start();
  int port = first->GetStatusServerPort();
  ASSERT_NE(port, 0);

  const std::string first_file = first_dumps_.path() + "/mount.kelvane.client-uuid-1.dmp";
  const testing::HttpGetResult stored = RequestDump(port);
  ASSERT_EQ(stored.status, 200) << stored.curl_error;
  EXPECT_NE(stored.body.find("Stored minidump to " + first_file), std::string::npos)
      << stored.body;
  EXPECT_NE(RequestDump(port).body.find(kNotGenerated),
            std::string::npos);
  // Listed for people, never in the list of pages that dumps collect.
  EXPECT_NE(testing::HttpGet(port, "/").body.find("/client-minidump.dmp"), std::string::npos);
  EXPECT_EQ(testing::HttpGet(port, "//json").body.find("/client-minidump.dmp"), std::string::npos);

  const std::string file_bytes = testing::ScopedTempDir::ReadFile(first_file);
  EXPECT_EQ(file_bytes.compare(0, 4, "MDMP"), 0);
  const size_t block_start = file_bytes.find("\n=============== KELVANE_SPECIFIC_SECTION");
  ASSERT_NE(block_start, std::string::npos);
  const std::string bytes = file_bytes.substr(block_start);
  EXPECT_EQ(SectionNamesOf(bytes),
            (std::vector<std::string>{"basic_information.json", "log.json", "metrics.html",
                                      "metrics.prometheus", "constants.html", "threadpools.html",
                                      "internal_stackdump.txt", "rpc_statuspage.html", "oft.html",
                                      "resolver.html", "timer.html", "connections.html",
                                      "jemalloc.txt", "nfs.html"}));
  EXPECT_NE(bytes.find("\"client-uuid\": \"client-uuid-1\",\"mount-point\": \"/mnt/kelvane-test\""),
            std::string::npos);
  EXPECT_NE(bytes.find("/nfs not found"), std::string::npos);
  EXPECT_EQ(bytes.find("/client-minidump.dmp"), std::string::npos);

  // The first client goes, a second comes: its own handler writes the next dump.
  first->Shutdown();
  BreakPad* second_handler = MakeCrashHandler(second_dumps_.path());
  ClientImplementation* second = MakeServingClient(second_handler);
  second->Start();
  port = second->GetStatusServerPort();
  ASSERT_NE(port, 0);
  FakeClock::SetSeconds(base + 60);
  const testing::HttpGetResult second_answer = RequestDump(port);
  EXPECT_NE(second_answer.body.find("Stored minidump to " + second_dumps_.path() +
                               "/mount.kelvane.client-uuid-2.dmp"),
            std::string::npos)
      << second_answer.body << second_answer.curl_error;
  second->Shutdown();
  FakeClock::Shutdown();
}

TEST_F(ClientCrashReportingTest, RegistryAnswerSetsClusterAndUploadSwitch) {
  struct Case {
    bool upload;
    bool user_disallows;
    const char* line;
    bool enabled;
  } cases[] = {
      {true, false, "Automatic minidump upload enabled by global system configuration", true},
      {false, false, "Automatic minidump upload disabled by global system configuration", false},
      {true, true, "Automatic minidump upload enabled by global system configuration", false},
  };
  const int saved_level = Logging::Get()->verbosity();
  Logging::Get()->SetLogLevel(kLogInfo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    dir::SetupServiceResponse response =
        standin::DirectoryServiceRegistryService::DefaultSetupResponse();
    response.mutable_client_config()->set_upload_minidumps(c.upload);
    directory_.SetSetupResponse(response);
    BreakPad* crash_handler = MakeCrashHandler(first_dumps_.path());
    crash_handler->SetUploadEnabled(!c.enabled);
    ClientImplementation* client = MakeClient(
        kServiceTypeClient,
        [&](Options* options) { options->allow_minidump_upload_ = !c.user_disallows; }, nullptr,
        crash_handler);
    testing::LogCapture log;
    ASSERT_TRUE(client->RegisterAndCheckVersion(nullptr, 0));
    EXPECT_EQ(log.Count(c.line), 1);
    EXPECT_EQ(crash_handler->upload_enabled(), c.enabled);
    EXPECT_EQ(crash_handler->cluster_uuid(), standin::DirectoryServiceRegistryService::kClusterUuid);
  }
  Logging::Get()->SetLogLevel(saved_level);
}

// An exception that escapes a thread of a client's process is reported before the process
// ends through the fatal level.
TEST_F(ClientCrashReportingTest, EscapedExceptionIsReportedBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        MakeClient();
        std::thread([] { throw std::runtime_error("escaped from a client thread"); }).join();
      },
      "Abnormal Termination\nEXCEPTION:\nescaped from a client thread \\(std::runtime_error\\)"
      "\n\nSTACK:");
}

}  // namespace client_crash_reporting_test
}  // namespace kelvane
