// The hidden page of the rule-based detector's configuration, served by a client on the
// stand-in cluster and read with curl.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/exec_and_get_output.h"
#include "file/pattern_detector_ng_config.h"
#include "testing/log_capture.h"
#include "testing/scoped_option.h"
#include "testing/scoped_temp_dir.h"
#include "volume/client_fixture.h"
#include "volume/client_implementation.h"

namespace kelvane::testing::pattern_detector_config_page_test {
namespace {

// Starts a client whose status server listens on loopback, saves the detector configuration page
// into a scratch directory and compares it with a default document written by a Python script. The
// same server's internal page must link to the configuration page while its landing page must not.
// After the client has shut down, the saved body goes through the configuration loader by way of
// the path option, so the scratch directory has to outlive both halves of the test.
ExecOutput RunPageTool(const std::vector<std::string>& command) {
  return ExecAndGetOutput(command, std::chrono::seconds(60));
}

using PatternDetectorConfigPageTest = ClientFixture;

TEST_F(PatternDetectorConfigPageTest, ClientServesTheDefaultThatLoadsBack) {
  ScopedTempDir dir;
  ClientImplementation* client = MakeClient(kServiceTypeClient, [](Options* o) {
    o->no_statuspage_server_ = false;
    o->http_bind_address_ = "127.0.0.1";
  });
  client->Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(client->GetStatusServerPort());
  const std::string saved = dir.path() + "/page.json";
  // The body goes to the file, so standard output carries only the content type. With --fail an
  // HTTP error status becomes a non-zero exit.
  const ExecOutput page = RunPageTool({"curl", "-sS", "--fail", "-o", saved, "-w",
                                       "%{content_type}", base + "/pattern_detector_config"});
  ASSERT_EQ(page.status, 0) << page.stderr_text;
  // Sixteen characters are exactly "application/json", so a charset suffix is accepted.
  EXPECT_EQ(page.stdout_text.substr(0, 16), "application/json");

  const std::string documented = dir.path() + "/documented.json";
  ASSERT_EQ(RunPageTool({"python3",
                         KELVANE_SOURCE_DIR "/cpp/test/file/write_default_pattern_detector_config.py",
                         documented})
                .status,
            0);
  // Sorting keys and reprinting both documents leaves only differences in content.
  const ExecOutput shown = RunPageTool({"jq", "-S", ".", saved});
  ASSERT_EQ(shown.status, 0) << shown.stderr_text;
  EXPECT_EQ(shown.stdout_text, RunPageTool({"jq", "-S", ".", documented}).stdout_text);
  // The raw body is checked here because jq has already normalised away indentation and key order.
  EXPECT_NE(ScopedTempDir::ReadFile(saved).find("{\n  \"ignore_artificial_user_id\": false,"),
            std::string::npos);

  const ExecOutput internal = RunPageTool({"curl", "-sS", "--fail", base + "/internal"});
  ASSERT_EQ(internal.status, 0) << internal.stderr_text;
  EXPECT_NE(internal.stdout_text.find("href=\"/pattern_detector_config\""), std::string::npos);
  const ExecOutput landing = RunPageTool({"curl", "-sS", "--fail", base + "/"});
  ASSERT_EQ(landing.status, 0) << landing.stderr_text;
  EXPECT_EQ(landing.stdout_text.find("/pattern_detector_config"), std::string::npos);
  client->Shutdown();

  // The saved body, named by the option, is the configuration a later process loads.
  LogCapture log;
  ScopedOption<std::string> option(&kPatternDetectorNgJsonPath, saved);
  EXPECT_EQ(LoadPatternDetectorNgConfig(), GetPatternDetectorNgConfig());
  // The saved values equal the defaults, so only the log line shows that the file was read.
  EXPECT_EQ(log.Count("Pattern Detector uses custom configuration from json file '" + saved + "'."),
            1);
}

}  // namespace
}  // namespace kelvane::testing::pattern_detector_config_page_test
