/*
 * Tests the upload of crash dumps to an S3-style store, from signing and credential parsing up to
 * whole directory scans against a local HTTPS server. The fixture shares one server process among
 * its tests and gives each test its own dump directory, credentials file, recorded timer and fake
 * clock. A typical test writes dumps of a chosen age, calls CheckForMinidumps, and then compares
 * three traces: the files left or renamed, the captured log lines and the server's record of
 * requests. The server's answer is chosen through a mode file, which must be set before the scan.
 * SetUp resets that mode and the record, since both outlive a single test.
 */
#include "util/minidump_upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "testing/log_capture.h"
#include "testing/recording_timer_executor.h"
#include "testing/scoped_child_process.h"
#include "testing/scoped_environment_variable.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_certificate_authority.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "util/break_pad.h"

namespace kelvane {
namespace {

using testing::LogCapture;
using testing::RecordingTimerExecutor;
using testing::RunOrThrow;
using testing::ScopedChildProcess;
using testing::ScopedTempDir;

constexpr char kAccessKeyId[] = "AKIDUPLOADTEST000001";
constexpr char kSecretKey[] = "Zm2vQfIhUiZ1eJK9S6Gfo5Jtf8KbjgM4W2C5KJJq";
constexpr char kBucket[] = "crash-reports";
constexpr char kCheckTimer[] = "BreakPad::MinidumpCheckRunner";
constexpr int64_t kThirtyDays = 2592000;

// Polls `condition` until it holds; false after a minute.
bool WaitUntilUploadTestCondition(const std::function<bool()>& condition) {
  // The deadline uses the standard steady clock, so the fake clock installed by the fixture cannot
  // stall it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  // The record of uploads does not exist until the store writes it, and ClearUploads removes it.
  // Tests that expect no uploads therefore rely on ReadFile giving an empty text for a missing
  // file.
  std::istringstream in(ScopedTempDir::ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The bytes must be read as unsigned: a negative char would give a negative index after the
  // shift. The byte 0xf4 becomes "f4".
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xf];
  }
  return hex;
}

// Returns what the command printed, including its final newline. The exit status is dropped and a
// failed popen gives an empty string, so a broken command shows up as a mismatch in the caller's
// comparison.
std::string ShellOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// The stand-in store of minidump_store.py with a server certificate of its own CA.
class StoreStandIn {
 public:
  StoreStandIn()
      : authority_("minidump store CA"),
        certificate_(authority_.Issue("store", "127.0.0.1", "IP:127.0.0.1")) {
    // The secret goes to the child through a file, and only its path appears among the arguments.
    const std::string secret_file = dir_.WriteFile("secret", kSecretKey);
    process_ = std::make_unique<ScopedChildProcess>(
        std::vector<std::string>{
            "/usr/bin/python3",
            std::string(KELVANE_SOURCE_DIR) + "/cpp/test/util/minidump_store.py", dir_.path(),
            certificate_.cert_path, certificate_.key_path, kAccessKeyId, secret_file, kBucket},
        std::vector<std::string>{});
    // The child announces its port by writing this file, so a non-empty file means that Url() can
    // be built. If that does not happen within the minute, ready_ stays false and SetUp fails each
    // test.
    ready_ = WaitUntilUploadTestCondition(
        [&] { return !ScopedTempDir::ReadFile(dir_.path() + "/port").empty(); });
    if (ready_) port_ = std::stoi(ScopedTempDir::ReadFile(dir_.path() + "/port"));
  }

  bool ready() const { return ready_; }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& ca_file() const { return authority_.cert_path(); }
  void SetMode(const std::string& mode) const {
    dir_.WriteFile("mode", mode);
    // Removing the old marker makes SlowRequestStarted speak only about requests that came after
    // this change of mode.
    std::filesystem::remove(dir_.path() + "/slow-started");
  }
  bool SlowRequestStarted() const { return std::filesystem::exists(dir_.path() + "/slow-started"); }
  // One line per request: "accepted <key> <size> <sha256> <part filename>" or "rejected <why>".
  std::vector<std::string> Uploads() const { return FileLines(dir_.path() + "/uploads"); }
  void ClearUploads() const { std::filesystem::remove(dir_.path() + "/uploads"); }

 private:
  // Members are destroyed in reverse order, so the server process goes before the directory and
  // the certificate files it works with.
  ScopedTempDir dir_;
  testing::TestCertificateAuthority authority_;
  testing::IssuedCertificate certificate_;
  std::unique_ptr<ScopedChildProcess> process_;
  bool ready_ = false;
  int port_ = 0;
};

class MinidumpUploadTest : public ::testing::Test {
 protected:
  // One server serves the whole suite, so its mode and its record carry over from test to test
  // until SetUp resets them.
  static void SetUpTestSuite() { store_ = new StoreStandIn(); }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(store_->ready());
    store_->SetMode("204");
    store_->ClearUploads();
    now_ = time(nullptr);
    FakeClock::Install();
    // The scan's clock is frozen at now_, the same value WriteDump subtracts ages from. That makes
    // limits exact to the second, however long a test takes.
    FakeClock::SetSeconds(now_);
    credentials_file_ = credentials_dir_.WriteFile(
        "upload.key", std::string(kAccessKeyId) + "\n" + kSecretKey + "\n");
    // Credentials readable by the group or others are refused, so without this mode the upload
    // would be disabled in every test that uses the file.
    chmod(credentials_file_.c_str(), 0600);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  MinidumpUploadSettings Settings() const {
    return {store_->Url(), kBucket, credentials_file_, store_->ca_file()};
  }
  std::unique_ptr<MinidumpUpload> MakeUpload(bool enabled) {
    return MakeUpload(enabled, Settings());
  }
  std::unique_ptr<MinidumpUpload> MakeUpload(bool enabled, MinidumpUploadSettings settings) {
    return std::make_unique<MinidumpUpload>(dumps_.path(), enabled, std::move(settings));
  }
  // A dump `name` last modified `age` seconds before the scan's clock.
  std::string WriteDump(const std::string& name, int64_t age, const std::string& content) {
    const std::string path = dumps_.WriteFile(name, content);
    chmod(path.c_str(), 0600);
    // The time is set last because writing the content would reset it. With -h, touch changes a
    // link itself and not its target.
    RunOrThrow("touch -h -d @" + std::to_string(now_ - age) + " " + path);
    return path;
  }
  bool Exists(const std::string& name) const {
    std::error_code error;
    // The status is taken without following links, so a symbolic link counts as present whatever
    // it points to. The error_code overload keeps a missing file from throwing.
    return std::filesystem::symlink_status(dumps_.path() + "/" + name, error).type() !=
           std::filesystem::file_type::not_found;
  }
  // Builds the line the store records for a good upload, with the key repeated as the file name of
  // the form part. For "kept.dmp" holding "kept" it reads "accepted kept.dmp 4 <digest> kept.dmp".
  // The content is put in single quotes for the shell, so it must not contain one itself.
  std::string Accepted(const std::string& key, const std::string& content) const {
    std::string digest = ShellOutput("printf '%s' '" + content + "' | sha256sum");
    // sha256sum prints the 64 hex digits first and then the name of its input, which is cut off
    // here.
    digest = digest.substr(0, 64);
    return "accepted " + key + " " + std::to_string(content.size()) + " " + digest + " " + key;
  }

  static StoreStandIn* store_;
  // Has to stay above default_timer_, which holds a pointer to it and must be destroyed first.
  RecordingTimerExecutor timers_{kCheckTimer, RecordingTimerExecutor::Arming::kNone};
  ScopedDefaultTimer default_timer_{&timers_};
  ScopedTempDir dumps_;
  ScopedTempDir credentials_dir_;
  std::string credentials_file_;
  int64_t now_ = 0;
};

StoreStandIn* MinidumpUploadTest::store_ = nullptr;

TEST(MinidumpUploadSigningTest, SigningKeysMatchPublishedVectors) {
  struct Case {
    const char* secret;
    const char* date;
    const char* region;
    const char* service;
    const char* signing_key;
  } cases[] = {
      {"wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam",
       "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d"},
      {"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "20240101", "eu-central-1", "s3",
       "ae9fa68bca0f561cfd79f56d929ceab309233ad6affde252af4add1d01922569"},
  };
  for (const Case& c : cases) {
    // The derived key is raw binary, 32 bytes of HMAC-SHA256 output, so it is compared as 64 hex
    // digits.
    EXPECT_EQ(Hex(DeriveAws4SigningKey(c.secret, c.date, c.region, c.service)), c.signing_key)
        << c.service;
  }
}

TEST(MinidumpUploadSigningTest, SignatureIsTheHmacOfTheStringWithTheS3SigningKey) {
  const std::string string_to_sign = "eyAiZXhwaXJhdGlvbiI6ICIyMDI0LTAxLTAxVDAwOjE1OjAwLjAwMFoiIH0=";
  const std::string key = Hex(DeriveAws4SigningKey("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                                   "20240101", "eu-central-1", "s3"));
  // OpenSSL computes the same HMAC independently, taking the key in hex because it is binary. awk
  // keeps the last field, as openssl prints a label before the digest. The output ends in a
  // newline, which is why one is added to the computed signature below.
  const std::string expected = ShellOutput(
      "printf '%s' '" + string_to_sign +
      "' | openssl dgst -sha256 -mac HMAC -macopt hexkey:" + key + " | awk '{print $NF}'");
  EXPECT_EQ(ComputeAws4Signature("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "20240101",
                                 "eu-central-1", string_to_sign) +
                "\n",
            expected);
}

TEST(MinidumpUploadSigningTest, PolicyKeepsTheFixedLinesAndExpiresAQuarterHourAfterTheRequest) {
  const std::string credential = "AKID/20240101/eu-central-1/s3/aws4_request";
  // 2024-01-01 23:50:00 UTC: the expiration falls on the next day.
  EXPECT_EQ(BuildMinidumpUploadPolicy("dumps", credential, 1704153000, 100663296),
            "{ \"expiration\": \"2024-01-02T00:05:00.000Z\",\n"
            "  \"conditions\": [\n"
            "    {\"bucket\": \"dumps\"},\n"
            "    [\"starts-with\", \"$key\", \"\"],\n"
            "    {\"acl\": \"bucket-owner-full-control\"},\n"
            "    {\"x-amz-server-side-encryption\": \"AES256\"},\n"
            "    [\"starts-with\", \"$Content-Type\", \"\"],\n"
            "    [\"starts-with\", \"$x-amz-meta-os\", \"\"],\n"
            "    [\"starts-with\", \"$x-amz-meta-version\", \"\"],\n"
            "    [\"starts-with\", \"$x-amz-meta-date\", \"\"],\n"
            "    {\"x-amz-algorithm\": \"AWS4-HMAC-SHA256\"},\n"
            "    {\"x-amz-credential\": \"AKID/20240101/eu-central-1/s3/aws4_request\"},\n"
            "    {\"x-amz-date\": \"20240101T235000Z\"},\n"
            "    [\"content-length-range\", 1, 100663296]\n"
            "]}\n");
  // 96 << 20 is 100663296, the same limit the policy above carries in its content-length-range.
  EXPECT_EQ(MaxMinidumpUploadBytes(), uint64_t{96} << 20);
}

TEST(MinidumpUploadCredentialsTest, FileTextMustHoldExactlyAKeyIdAndASecret) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"AKID1234 abc+/def=\n", true},
      {"  AKID1234\n\tsecret\r\n", true},
      {"AKID1234", false},
      {"AKID1234 secret extra", false},
      {"", false},
      {"AKID-1234 secret", false},
      {"AKID1234 sec\"ret", false},
      {"AKID1234 sec\x01ret", false},
  };
  // Spaces, tabs and line ends all separate the two words, and there must be exactly two. The
  // refused rows show that a dash is not allowed in the key id, nor a quote or a control byte in
  // the secret, while "+", "/" and "=" are.
  for (const Case& c : cases) {
    const std::optional<UploadCredentials> credentials = ParseUploadCredentials(c.text);
    EXPECT_EQ(credentials.has_value(), c.valid) << c.text;
  }
  const std::optional<UploadCredentials> parsed = ParseUploadCredentials(" AKID1234 abc+/def= ");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->access_key_id, "AKID1234");
  EXPECT_EQ(parsed->secret_access_key, "abc+/def=");
  // The secret here is 129 characters long, which is over the accepted length.
  EXPECT_FALSE(ParseUploadCredentials("A " + std::string(129, 's')).has_value());
}

TEST(MinidumpUploadCredentialsTest, FileMustBeOursAlone) {
  ScopedTempDir dir;
  const std::string path = dir.WriteFile("key", "AKID1234 secretvalue\n");
  symlink(path.c_str(), (dir.path() + "/link").c_str());
  struct Case {
    std::string path;
    mode_t mode;
    bool loaded;
  } cases[] = {{path, 0600, true},        {path, 0400, true},
               {path, 0640, false},       {path, 0604, false},
               {path, 0620, false},       {dir.path() + "/link", 0600, false},
               {dir.path(), 0700, false}, {dir.path() + "/missing", 0600, false}};
  for (const Case& c : cases) {
    // The mode is set on the real key file in each round, also when the case names another path.
    // The link's target is thus private with 0600, and the refusal comes from the link itself.
    chmod(path.c_str(), c.mode);
    std::string error;
    const std::optional<UploadCredentials> credentials = LoadUploadCredentials(c.path, &error);
    EXPECT_EQ(credentials.has_value(), c.loaded) << c.path << " " << c.mode;
    // Error texts may end up in a log, so they must not quote the file's content.
    EXPECT_EQ(error.find("secretvalue"), std::string::npos) << error;
  }
}

TEST_F(MinidumpUploadTest, StartsItsTimerOnlyWithAnHttpsStoreAndPrivateCredentials) {
  struct Case {
    std::string url;
    mode_t credentials_mode;
    bool timer;
    const char* line;
  } cases[] = {
      {store_->Url(), 0600, true, nullptr},
      {"", 0600, false, "Minidump upload to Kelvane disabled: no upload address is configured"},
      {"http://127.0.0.1:9/", 0600, false,
       "Minidump upload to Kelvane disabled: the upload address is not an https URL"},
      {store_->Url(), 0644, false, "Minidump upload to Kelvane disabled: the credentials file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + std::to_string(c.credentials_mode));
    chmod(credentials_file_.c_str(), c.credentials_mode);
    LogCapture log;
    MinidumpUploadSettings settings = Settings();
    settings.url = c.url;
    const auto upload = MakeUpload(true, settings);
    // A refused configuration still gives a usable object; what is missing is the timer, so no
    // scan would start by itself.
    EXPECT_EQ(upload->check_timer() != nullptr, c.timer);
    if (c.line != nullptr) {
      EXPECT_EQ(log.Count(c.line), 1);
    }
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.find(kSecretKey), std::string::npos) << line;
    }
  }
  // Of the four rows only the first arms a timer. Its first delay is 300000 ms, five minutes,
  // without jitter.
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_.entries()[0].delay_ms, 300000);
  EXPECT_EQ(timers_.entries()[0].jitter_ms, 0);

  testing::ScopedEnvironmentVariable disable("KELVANE_DISABLE_MINIDUMP_UPLOAD", "");
  LogCapture log;
  // The last row left the file at 0644. Without restoring 0600, the missing timer could be due to
  // the credentials and not to the environment variable.
  chmod(credentials_file_.c_str(), 0600);
  EXPECT_EQ(MakeUpload(true)->check_timer(), nullptr);
  EXPECT_EQ(log.Count("Uploading minidumps to Kelvane disabled by environment variable "
                      "KELVANE_DISABLE_MINIDUMP_UPLOAD"),
            1);
}

TEST_F(MinidumpUploadTest, SendsDumpsAgedFiveMinutesToThirtyDaysAndCountsAll) {
  struct Case {
    const char* name;
    int64_t age;
    bool sent;
  } cases[] = {{"a299.dmp", 299, false},
               {"b300.dmp", 300, true},
               {"c30days.dmp", kThirtyDays, true},
               {"d30days1s.dmp", kThirtyDays + 1, false},
               {"e-future.dmp", -60, false}};
  // Both limits are inclusive: 300 seconds and exactly 2592000 seconds are sent, while 299 and
  // 2592001 are not. A dump dated in the future has a negative age and counts as too young.
  for (const Case& c : cases) WriteDump(c.name, c.age, std::string("dump ") + c.name);
  WriteDump("old.dmp.processed", 400, "sent before");
  WriteDump("upper.DMP", 400, "not a dump");
  WriteDump("partial.dmp.tmp", 400, "not a dump");
  const auto upload = MakeUpload(true);
  LogCapture log;
  upload->CheckForMinidumps();

  // The five files ending in ".dmp" are counted whether or not they are sent. The total adds
  // "old.dmp.processed" and makes six; "upper.DMP" and "partial.dmp.tmp" count in neither.
  EXPECT_EQ(MinidumpsDetectedMetric().Get(), 5);
  EXPECT_EQ(MinidumpsDetectedTotalMetric().Get(), 6);
  std::vector<std::string> expected_uploads;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exists(c.name), !c.sent);
    EXPECT_EQ(Exists(std::string(c.name) + ".processed"), c.sent);
    EXPECT_EQ(log.Count("Uploaded minidump " + dumps_.path() + "/" + c.name + " to Kelvane."),
              c.sent ? 1 : 0);
    EXPECT_EQ(log.Count("Found minidump in \"" + dumps_.path() + "/" + c.name +
                        "\" from former "
                        "crash at "),
              c.sent ? 1 : 0);
  }
  std::vector<std::string> uploads = store_->Uploads();
  // A directory walk has no fixed order, so the uploads are sorted before they are compared.
  std::sort(uploads.begin(), uploads.end());
  EXPECT_EQ(uploads, (std::vector<std::string>{Accepted("b300.dmp", "dump b300.dmp"),
                                               Accepted("c30days.dmp", "dump c30days.dmp")}));
  EXPECT_TRUE(Exists("upper.DMP"));
  EXPECT_TRUE(Exists("partial.dmp.tmp"));

  // The next scan counts the sent ones as processed and no longer logs what it finds.
  WriteDump("f.dmp", 600, "later");
  upload->CheckForMinidumps();
  // Three of the five dumps were left, and f.dmp makes four, although this same scan sends and
  // renames it: the gauge shows what the scan found. The total adds the three processed files,
  // old, b300 and c30days, and gives seven.
  EXPECT_EQ(MinidumpsDetectedMetric().Get(), 4);
  EXPECT_EQ(MinidumpsDetectedTotalMetric().Get(), 7);
  EXPECT_EQ(log.Count("Found minidump in \"" + dumps_.path() + "/f.dmp\""), 0);
  EXPECT_TRUE(Exists("f.dmp.processed"));
}

TEST_F(MinidumpUploadTest, RefusedOrFailedUploadLeavesTheDump) {
  struct Case {
    const char* mode;
    const char* line;
    int64_t failures;
  } cases[] = {{"200", "Minidump upload to Kelvane failed with HTTP code 200", 0},
               {"403", "Minidump upload to Kelvane failed with HTTP code 403", 0}};
  WriteDump("kept.dmp", 400, "kept");
  const auto upload = MakeUpload(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    store_->SetMode(c.mode);
    // The metric lives as long as the process and other tests raise it too, so only the difference
    // is checked.
    const int64_t failures = MinidumpUploadFailedMetric().Get();
    LogCapture log;
    upload->CheckForMinidumps();
    EXPECT_EQ(log.Count(c.line), 1);
    // An answer from the store, even a refusal, does not count as a failed upload; the metric
    // rises for transfers that get no HTTP answer, as the next test shows. A 200 is refused as
    // well, since success here is a 204.
    EXPECT_EQ(MinidumpUploadFailedMetric().Get() - failures, c.failures);
    EXPECT_TRUE(Exists("kept.dmp"));
    EXPECT_FALSE(Exists("kept.dmp.processed"));
  }
  // The store saw and accepted the form each time; only its answer refused it.
  EXPECT_EQ(store_->Uploads(), std::vector<std::string>(2, Accepted("kept.dmp", "kept")));
}

TEST_F(MinidumpUploadTest, UnreachableOrUnverifiedStoreGetsNothing) {
  // A port that is bound but never listens refuses connections.
  const int closed = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  // The bind left the port at 0, so the kernel picked one, and this call reads it back. The socket
  // stays open until after the loop so that no other process can take the port and answer on it.
  getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string closed_url =
      "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  const testing::TestCertificateAuthority other_authority("another CA");

  struct Case {
    std::string url;
    std::string ca_file;
    const char* line;
  } cases[] = {
      {closed_url, store_->ca_file(),
       "Minidump upload to Kelvane failed: Couldn't connect to server"},
      {store_->Url(), other_authority.cert_path(),
       "Minidump upload to Kelvane failed: SSL peer certificate or SSH remote key was not OK"},
      {"http" + store_->Url().substr(5), store_->ca_file(),
       "Minidump upload to Kelvane failed: Unsupported protocol"},
  };
  const std::string dump = WriteDump("stays.dmp", 400, "stays");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    MinidumpUploadSettings settings = Settings();
    settings.url = c.url;
    settings.ca_file = c.ca_file;
    const auto upload = MakeUpload(true, settings);
    const int64_t failures = MinidumpUploadFailedMetric().Get();
    LogCapture log;
    const int fd = open(dump.c_str(), O_RDONLY);
    // The caller opens the dump and closes it again afterwards. The 5 is the length of the content
    // "stays".
    EXPECT_FALSE(upload->UploadMinidump(dump, "crash time", fd, 5));
    close(fd);
    EXPECT_EQ(log.Count(c.line), 1);
    EXPECT_EQ(log.Count("failed with HTTP code"), 0);
    EXPECT_EQ(MinidumpUploadFailedMetric().Get() - failures, 1);
  }
  close(closed);
  EXPECT_TRUE(store_->Uploads().empty());
  EXPECT_TRUE(Exists("stays.dmp"));
}

TEST_F(MinidumpUploadTest, LockedLinkedAndOversizedDumpsAreSkipped) {
  const std::string locked = WriteDump("locked.dmp", 400, "locked");
  ScopedTempDir outside;
  const std::string target = outside.WriteFile("private", "not for the store");
  const std::string link = dumps_.path() + "/x.dmp";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // The link itself gets an age of 400 seconds. With a fresh time it would be passed over as too
  // young, and the check for a regular file would not be reached.
  RunOrThrow("touch -h -d @" + std::to_string(now_ - 400) + " " + link);
  const std::string large = WriteDump("large.dmp", 400, "");
  // Extends the file to one byte over the limit, 100663297, without writing that much data.
  // Changing the size also updates the modification time, so the age has to be set again.
  ASSERT_EQ(truncate(large.c_str(), static_cast<off_t>(MaxMinidumpUploadBytes() + 1)), 0);
  RunOrThrow("touch -d @" + std::to_string(now_ - 400) + " " + large);
  // Another process holds the dump's lock while the scan runs.
  const std::string ready = outside.path() + "/locked";
  // The lock belongs to descriptor 9, which sleep inherits through exec, so it is held until the
  // child ends. The marker file is created after flock has succeeded, and the test waits for it,
  // because a scan started earlier could still get the lock.
  ScopedChildProcess holder(
      {"/bin/sh", "-c",
       "exec 9<>" + locked + " && flock -x 9 && touch " + ready + " && exec sleep 600"},
      {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(WaitUntilUploadTestCondition([&] { return std::filesystem::exists(ready); }));

  const auto upload = MakeUpload(true);
  LogCapture log;
  upload->CheckForMinidumps();
  EXPECT_EQ(log.Count("Could not lock minidump " + locked), 1);
  EXPECT_EQ(log.Count("Skipping minidump " + link + ": not a regular file owned by this user"), 1);
  EXPECT_EQ(log.Count("Skipping minidump " + large + ": larger than"), 1);
  EXPECT_TRUE(store_->Uploads().empty());
  EXPECT_TRUE(Exists("locked.dmp"));
  EXPECT_TRUE(Exists("x.dmp"));
  // Skipped dumps are still counted as detected.
  EXPECT_EQ(MinidumpsDetectedMetric().Get(), 3);
}

TEST_F(MinidumpUploadTest, SwitchedOffScanCountsAndLogsOnceThenSendsWhenSwitchedOn) {
  WriteDump("waiting.dmp", 400, "waiting");
  const auto upload = MakeUpload(false);
  LogCapture log;
  upload->CheckForMinidumps();
  upload->CheckForMinidumps();
  EXPECT_EQ(MinidumpsDetectedMetric().Get(), 1);
  // Two scans give one line: a dump once reported is not announced again by the same object, even
  // though it is still waiting.
  EXPECT_EQ(log.Count("Found minidump in \"" + dumps_.path() + "/waiting.dmp\""), 1);
  EXPECT_EQ(log.Count("Could not"), 0);
  EXPECT_TRUE(store_->Uploads().empty());
  EXPECT_TRUE(Exists("waiting.dmp"));

  // The switch works on the existing object, and the next scan sends the dump that was held back.
  upload->SetUploadEnabled(true);
  upload->CheckForMinidumps();
  EXPECT_EQ(store_->Uploads(), std::vector<std::string>{Accepted("waiting.dmp", "waiting")});
  EXPECT_TRUE(Exists("waiting.dmp.processed"));
}

TEST_F(MinidumpUploadTest, DumpWhoseRenameFailedIsNotSentAgainByThisProcess) {
  const std::string dump = WriteDump("stuck.dmp", 400, "stuck");
  // A non-empty directory under the new name makes the rename fail.
  std::filesystem::create_directories(dump + ".processed/inside");
  const auto upload = MakeUpload(true);
  LogCapture log;
  upload->CheckForMinidumps();
  upload->CheckForMinidumps();
  EXPECT_EQ(log.Count("Failed to rename minidump " + dump + "to " + dump + ".processed: "), 1);
  // The dump keeps its old name, so the second scan meets it again. One recorded upload shows that
  // the object remembers what it has sent.
  EXPECT_EQ(store_->Uploads(), std::vector<std::string>{Accepted("stuck.dmp", "stuck")});
  // A new process sends it again.
  const auto restarted = MakeUpload(true);
  restarted->CheckForMinidumps();
  EXPECT_EQ(store_->Uploads().size(), 2u);
}

TEST_F(MinidumpUploadTest, MissingDirectoryIsReportedAtEveryScanAndKeepsTheGauges) {
  // At ten seconds the dump is too young to be sent, so it stays in place and the gauge has a
  // value of 1 to keep.
  WriteDump("one.dmp", 10, "young");
  const auto upload = MakeUpload(true);
  upload->CheckForMinidumps();
  EXPECT_EQ(MinidumpsDetectedMetric().Get(), 1);
  std::filesystem::remove_all(dumps_.path());
  LogCapture log;
  upload->CheckForMinidumps();
  upload->CheckForMinidumps();
  EXPECT_EQ(log.Count("Cannot check for minidumps: "), 2);
  EXPECT_EQ(MinidumpsDetectedMetric().Get(), 1);
  // The directory belongs to dumps_, which is destroyed after the test body, so it is put back.
  std::filesystem::create_directory(dumps_.path());
}

TEST_F(MinidumpUploadTest, DirectoryOthersMayWriteIsNotWalked) {
  WriteDump("planted.dmp", 400, "planted");
  // Mode 0773 lets the group and others create files here, so a dump found inside need not come
  // from this user. The whole scan is refused, not just the one file.
  chmod(dumps_.path().c_str(), 0773);
  const auto upload = MakeUpload(true);
  LogCapture log;
  upload->CheckForMinidumps();
  chmod(dumps_.path().c_str(), 0700);
  EXPECT_EQ(log.Count("Cannot check for minidumps: " + dumps_.path() +
                      ": it must belong to this user and be writable by nobody else"),
            1);
  EXPECT_TRUE(store_->Uploads().empty());
  EXPECT_TRUE(Exists("planted.dmp"));
}

TEST_F(MinidumpUploadTest, TimerStartsAScanAndDestructionInterruptsASlowTransfer) {
  WriteDump("slow.dmp", 400, "slow");
  store_->SetMode("slow");
  auto upload = MakeUpload(true);
  // This shared pointer keeps the timer alive beyond the upload object, so that its cancellation
  // can be checked at the end.
  const std::shared_ptr<RegisteredTimer> timer = upload->check_timer();
  ASSERT_NE(timer, nullptr);
  LogCapture log;
  // The firing returns while the slow transfer is still under way, so the scan runs apart from the
  // thread that fires the timer.
  timers_.FireNext();
  const int64_t now_ms = Clock::Get()->GetSteadyCoarseMillis();
  // After the first delay of five minutes the timer repeats at 1800000 ms, half an hour, checked
  // here to within 25 ms.
  EXPECT_GE(timer->GetNextDueMs(), now_ms + 1800000 - 25);
  EXPECT_LE(timer->GetNextDueMs(), now_ms + 1800000 + 25);
  // The request must have reached the store before the object is destroyed, or there would be no
  // transfer to interrupt.
  ASSERT_TRUE(WaitUntilUploadTestCondition([&] { return store_->SlowRequestStarted(); }));
  // A firing while the scan runs starts no second one.
  const TimerSchedule schedule = timer->ScheduleLocked(0);
  timer->Fire(Clock::Get()->SteadyNow(), schedule.generation);

  // The log is read straight after this, so the destructor has to stop the transfer and wait for
  // the scan to finish. The single "Found minidump in" line below also shows that the second
  // firing started no scan.
  upload.reset();
  EXPECT_EQ(log.Count("Interrupting Minidump upload through client shutdown."), 1);
  EXPECT_EQ(log.Count("Minidump upload to Kelvane was interrupted."), 1);
  EXPECT_EQ(log.Count("Found minidump in"), 1);
  EXPECT_TRUE(Exists("slow.dmp"));
  EXPECT_TRUE(timer->IsCancelled());
}

TEST_F(MinidumpUploadTest, CurlFormOfTheSameFieldsIsCheckedByTheStandIn) {
  const std::string dump = WriteDump("curl.dmp", 400, "by curl");
  const std::string amz_date = "20240101T000000Z";
  const std::string credential =
      std::string(kAccessKeyId) + "/20240101/eu-central-1/s3/aws4_request";
  // 1704067200 is 2024-01-01 00:00:00 UTC, the same moment as amz_date and the date inside the
  // credential.
  const std::string policy = BuildMinidumpUploadPolicy(kBucket, credential, 1704067200, 1000);
  // Single quotes keep the shell from expanding "$key" and the other names in the policy. The
  // encoding must be one line, because it becomes a single form field and is also the exact text
  // that gets signed.
  const std::string encoded = ShellOutput("printf '%s' '" + policy + "' | base64 -w0");
  const std::string signature =
      ComputeAws4Signature(kSecretKey, "20240101", "eu-central-1", encoded);
  // Sends the form with curl, so the store's checks are tested without the uploader's own request
  // code. The file comes last because S3 ignores form fields that follow it.
  const auto send = [&](const std::string& signature_value) {
    return ShellOutput(
        "curl -s -o /dev/null -w '%{http_code}' --cacert " + store_->ca_file() +
        " -F key=curl.dmp -F acl=bucket-owner-full-control -F Content-Type=application/octet-stream"
        " -F X-Amz-server-side-encryption=AES256 -F X-Amz-Credential=" +
        credential + " -F X-Amz-Algorithm=AWS4-HMAC-SHA256 -F X-Amz-Date=" + amz_date +
        " -F Policy=" + encoded + " -F X-Amz-Signature=" + signature_value +
        " -F X-Amz-meta-version=1 -F X-Amz-meta-date=now -F X-Amz-meta-os=linux -F file=@" + dump +
        " " + store_->Url());
  };
  EXPECT_EQ(send(signature), "204");
  std::string wrong = signature;
  // Changes one hex digit to a different one, whatever it was, so the signature keeps its form and
  // length and fails on its value alone.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_EQ(send(wrong), "403");
  EXPECT_EQ(store_->Uploads(),
            (std::vector<std::string>{Accepted("curl.dmp", "by curl"), "rejected signature"}));
}

TEST_F(MinidumpUploadTest, CrashHandlerEmbedsTheUploadOnlyWithSettings) {
  BreakPad with_upload(dumps_.path(), false, false, nullptr, Settings());
  ASSERT_NE(with_upload.minidump_upload(), nullptr);
  EXPECT_EQ(with_upload.minidump_upload()->directory(), dumps_.path());
  // The timer exists although uploading is not switched on until further down; the switch decides
  // about sending, not about scanning.
  EXPECT_NE(with_upload.minidump_upload()->check_timer(), nullptr);
  BreakPad without(dumps_.path(), false, false, nullptr);
  EXPECT_EQ(without.minidump_upload(), nullptr);

  WriteDump("via-crash-handler.dmp", 400, "forwarded");
  // The crash handler must pass the switch on to the upload object it holds, and the renamed dump
  // proves that it did.
  with_upload.SetUploadEnabled(true);
  with_upload.minidump_upload()->CheckForMinidumps();
  EXPECT_TRUE(Exists("via-crash-handler.dmp.processed"));
}

}  // namespace
}  // namespace kelvane
