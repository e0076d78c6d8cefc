// Tests of the file at an external location against real peers on loopback: nginx (plain
// HTTP and HTTPS, with `curl -r` as the reference request) for well-behaved answers and a
// small Python server of ours for faulty ones.
#include "file/cloud_file.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "cache/read_result.h"
#include "file/file_io_factory.h"
#include "file/file_options.h"
#include "io/credentials_holder.h"
#include "net/scoped_global_buffer_pool.h"
#include "testing/http_get.h"
#include "testing/log_capture.h"
#include "testing/loopback_socket.h"
#include "testing/scoped_child_process.h"
#include "testing/scoped_option.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_certificate_authority.h"
#include "testing/test_operation_context.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane {
namespace cloud_file_test {

using testing::ScopedChildProcess;
using testing::ScopedOption;
using testing::ScopedTempDir;

// Both the real size of the object named "object" and the size most tests report at open. The
// tests choose their offsets to end below it, so that the end of the file matters only where a
// test is about it.
constexpr int64_t kObjectSize = 1 << 20;
// Part of the signed query and of the bucket URL built below, so a search for it in a log or an
// error text tells whether either URL leaked.
constexpr char kSecret[] = "SIGNATURE-SECRET-4711";
constexpr char kLocationId[] = "loc-1";
constexpr char kGlobalFileId[] = "volume-uuid:42";

// Byte i of every test object.
uint8_t ObjectByte(int64_t i) { return static_cast<uint8_t>((i * 7 + 3) % 251); }

// Since 251 is prime and 7 is no multiple of it, two positions hold the same byte only if they lie
// a multiple of 251 apart. Byte 0 is 3, byte 1 is 10 and byte 36 is 255 % 251 = 4. Data taken from
// a slightly wrong offset therefore never compares equal.
std::string ObjectBytes(int64_t size) {
  std::string bytes(size, '\0');
  for (int64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(ObjectByte(i));
  return bytes;
}

// The listening socket is closed again before the return, so the port is only known to have been
// free a moment ago. Callers either cope with losing it, as Nginx does, or want a port on which
// nobody listens.
uint16_t FreePort() {
  uint16_t port = 0;
  close(testing::ListenOnLoopback(1, port));
  return port;
}

// The condition is checked before the deadline, so it runs at least once. Callers use its side
// effects too: the lambdas passed in leave the log or the reason for stopping in captured
// variables.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool Accepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

// A file that does not exist yet gives an empty list, so callers can poll for it. A last line
// without its newline is returned as it stands.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// nginx serving a directory on a plain-HTTP and an HTTPS port with a certificate for
// 127.0.0.1; its access log holds "<uri> <Range header> <status>" per request.
class Nginx {
 public:
  Nginx() {
    // The certificate, configuration, logs, temporary files and served objects all live in this
    // one directory, which keeps the instance apart from any nginx installed on the machine.
    const std::string& d = dir_.path();
    // The URLs name the server by its address, so the certificate needs that address as a subject
    // alternative name to pass the client's host check. It is self-signed, which lets the HTTPS
    // test use the same file as the CA.
    testing::RunOrThrow("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                        " -addext subjectAltName=IP:127.0.0.1 -keyout " + d + "/key.pem -out " +
                        d + "/cert.pem 2>/dev/null");
    testing::RunOrThrow("mkdir -p " + d + "/www " + d + "/temp");
    // The directory path makes the token differ from that of another instance of this fixture that
    // might be listening on the chosen port.
    const std::string token = "nginx of " + d;
    dir_.WriteFile("www/ready", token);
    // A free port may be taken by another process before nginx binds it; nginx then gives up
    // and another pair of ports is tried. Only nginx itself answers with the token.
    for (int attempt = 0; attempt < 10 && !ready_; ++attempt) {
      http_port_ = FreePort();
      https_port_ = FreePort();
      // A bind error left by the previous attempt would otherwise make this one look failed before
      // nginx has even started.
      std::remove((d + "/error.log").c_str());
      Start();
      bool gave_up = false;
      // The wait ends on either outcome, so its return value says nothing about success; ready_
      // and gave_up do. A lost port thus costs one quick round instead of the full minute.
      WaitUntil([&] {
        gave_up = ScopedTempDir::ReadFile(d + "/error.log").find("could not bind") !=
                  std::string::npos;
        ready_ = !gave_up && testing::HttpGet(http_port_, "/ready").body == token;
        return gave_up || ready_;
      });
      // The process has to go before the next attempt, which rewrites the configuration and
      // replaces process_. After ten failed attempts ready_ stays false and SetUp fails the tests.
      if (!ready_) process_.reset();
    }
  }

 private:
  void Start() {
    const std::string& d = dir_.path();
    // Without daemon and master process, the child started below is the one process that serves,
    // so nothing is left running when it ends. The single worker is also what
    // SettledAccessLogLines relies on for the order of log lines. The log format puts the URI
    // first and without spaces, because the tests split lines at the first space.
    const std::string config =
        "daemon off; master_process off; worker_processes 1;\n"
        "pid " + d + "/nginx.pid; error_log " + d + "/error.log;\n"
        "events { worker_connections 256; }\n"
        "http {\n"
        "  log_format ranges '$request_uri $http_range $status';\n"
        "  access_log " + d + "/access.log ranges;\n"
        "  client_body_temp_path " + d + "/temp/body; proxy_temp_path " + d + "/temp/proxy;\n"
        "  fastcgi_temp_path " + d + "/temp/fcgi; uwsgi_temp_path " + d + "/temp/uwsgi;\n"
        "  scgi_temp_path " + d + "/temp/scgi;\n"
        "  keepalive_requests 1000000;\n"
        "  server {\n"
        "    listen 127.0.0.1:" + std::to_string(http_port_) + ";\n"
        "    listen 127.0.0.1:" + std::to_string(https_port_) + " ssl;\n"
        "    ssl_certificate " + d + "/cert.pem; ssl_certificate_key " + d + "/key.pem;\n"
        "    root " + d + "/www;\n"
        "  }\n"
        "}\n";
    dir_.WriteFile("nginx.conf", config);
    // The error log is given on the command line as well, so that messages from before the
    // configuration is read also land in the file the constructor searches for bind errors.
    process_ = std::make_unique<ScopedChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-e", d + "/error.log", "-c",
                                 d + "/nginx.conf"},
        std::vector<std::string>{});
  }

 public:
  bool ready() const { return ready_; }
  // The www directory is the configured root and is read per request, so objects can be added
  // while nginx is running.
  void AddObject(const std::string& name, const std::string& content) {
    dir_.WriteFile("www/" + name, content);
  }
  std::string HttpUrl(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + "/" + name;
  }
  std::string HttpsUrl(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + "/" + name;
  }
  std::string cert_path() const { return dir_.path() + "/cert.pem"; }
  // nginx writes a request's line after it has sent the answer, so a reader may have the
  // answer before the line is there.
  std::vector<std::string> AccessLog() const { return Lines(dir_.path() + "/access.log"); }
  // The number of lines once every request answered so far is written: its one worker
  // answers a marker request only after the earlier requests' lines, and the marker's own
  // line counts.
  size_t SettledAccessLogLines() {
    // The growing number makes each marker unique, so a line from an earlier call cannot be taken
    // for the current one.
    const std::string marker = "/object?settled=" + std::to_string(++markers_);
    // HttpUrl adds the slash before the name itself, hence the marker goes in without its first
    // character.
    testing::RunOrThrow("curl -s -o /dev/null '" + HttpUrl(marker.substr(1)) + "'");
    std::vector<std::string> log;
    const bool written = WaitUntil([&] {
      log = AccessLog();
      // The trailing space ends the URI, so settled=1 does not match a line for settled=10.
      return !log.empty() && log.back().starts_with(marker + " ");
    });
    // A missing marker marks the test as failed but does not stop it; the count returned is then
    // that of the last log read.
    EXPECT_TRUE(written) << "nginx did not log " << marker;
    return log.size();
  }

 private:
  // Declared before process_ and so destroyed after it: nginx is gone by the time its directory is
  // removed.
  ScopedTempDir dir_;
  uint16_t http_port_ = 0;
  uint16_t https_port_ = 0;
  std::unique_ptr<ScopedChildProcess> process_;
  bool ready_ = false;
  int markers_ = 0;
};

// The fault server of external_fault_server.py.
class FaultServer {
 public:
  FaultServer() {
    // The directory is the only argument and the only channel back: the script leaves its port and
    // the requests it received there as files.
    process_ = std::make_unique<ScopedChildProcess>(
        std::vector<std::string>{"/usr/bin/python3",
                                 std::string(KELVANE_SOURCE_DIR) +
                                     "/cpp/test/file/external_fault_server.py",
                                 dir_.path()},
        std::vector<std::string>{});
    // The port file doubles as the start signal. If it stays empty for the whole wait, port_
    // remains 0 and SetUp reports the failure instead of the conversion below throwing on empty
    // text.
    ready_ = WaitUntil([&] { return !ScopedTempDir::ReadFile(dir_.path() + "/port").empty(); });
    if (ready_) port_ = std::stoi(ScopedTempDir::ReadFile(dir_.path() + "/port"));
  }

  bool ready() const { return ready_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The requests for `path` (with any query) so far, each "<path> <Range header>".
  std::vector<std::string> Requests(const std::string& path) const {
    std::vector<std::string> matching;
    for (const std::string& line : Lines(dir_.path() + "/requests")) {
      // Requiring a space or a question mark after the path keeps "/always/403/a" from also
      // counting requests for a longer path with the same beginning. Reads through OpenedFile
      // match the second form, because a query is added to their URL.
      if (line.starts_with(path + " ") || line.starts_with(path + "?")) matching.push_back(line);
    }
    return matching;
  }

 private:
  ScopedTempDir dir_;
  std::unique_ptr<ScopedChildProcess> process_;
  bool ready_ = false;
  int port_ = 0;
};

// A negative size leaves the stat out of the response altogether, which is different from
// reporting a size of 0. The other fields are always set, so a test can remove one and be sure
// that it alone is missing.
pbrpc::openResponse MakeOpenResponse(const std::string& url, int64_t size) {
  pbrpc::openResponse response;
  pbrpc::FileAccessCapability* capability =
      response.mutable_file_storage_descriptor()->mutable_access_capability();
  capability->set_global_file_id(kGlobalFileId);
  capability->set_access_mode(pbrpc::FileAccessCapability::READ_ONLY);
  pbrpc::openResponse::ExternalLocation* location = response.mutable_external_location();
  location->set_object_url(url);
  location->set_location_type(pbrpc::openResponse::ExternalLocation::S3);
  location->set_location_id(kLocationId);
  // User information and a query are included on purpose: the metric qualifier checked in the
  // first test must contain neither.
  location->set_bucket_url("https://user:pw@bucket.example/b?token=" + std::string(kSecret));
  // A time long past. The reads on this response are still expected to succeed.
  location->set_expiration_timestamp_ms(1);
  if (size >= 0) response.mutable_stat()->mutable_posix_attrs()->set_size(size);
  return response;
}

// A CloudFile opened for `url` (a signed-URL query is added) with its own credentials holder.
struct OpenedFile {
  // The context is gone when the constructor ends, whereas the holder it points to is a member.
  // The holder is declared before the file, so it also outlives the file on destruction.
  OpenedFile(const std::string& url, int64_t size) : holder(nullptr) {
    FileIOCreationContext context;
    context.credentials_holder = &holder;
    const pbrpc::openResponse response =
        MakeOpenResponse(url + "?X-Signature=" + std::string(kSecret), size);
    file = CreateCloudFile(context, response);
    file->OpenWithPrefetch(0, response, false, nullptr, false, {});
  }

  CredentialsHolder holder;
  std::unique_ptr<FileIO> file;
};

// After a successful read, bytes holds the count and posix_errno is 0. After a
// PosixErrorException, bytes is still -1 and the error fields are set. The data is kept in both
// cases, so that a test can check what a failed read did to the buffer.
struct ReadResult {
  int32_t bytes = -1;
  int32_t posix_errno = 0;
  std::string error;
  std::string data;
};

// Not zero, so an untouched buffer can be told from a zero-filled one. The value is 238, which
// object bytes also take once in 251 positions, so only a run of it proves that nothing was
// written.
constexpr uint8_t kUntouched = 0xEE;

// Reads `size` bytes at `offset` into a buffer prefilled with kUntouched.
ReadResult ReadAt(FileIO* file, int64_t offset, int64_t size) {
  // The collector writes straight into result.data, which must not be resized until the read is
  // over. Only PosixErrorException is turned into a result; any other exception leaves the
  // function and fails the test.
  ReadResult result;
  result.data.assign(size, static_cast<char>(kUntouched));
  ReadResultCollector collector(size, reinterpret_cast<uint8_t*>(result.data.data()));
  try {
    result.bytes = file->Read(collector.GetView(), Range(offset, size), false, {}, 0, nullptr);
  } catch (const PosixErrorException& e) {
    result.posix_errno = e.posix_errno();
    result.error = e.what();
  }
  return result;
}

// Checks the half-open range from `from` up to but not including `to`, which must not exceed the
// size of the data. An empty range counts as true.
bool AllBytesAre(const std::string& data, size_t from, size_t to, uint8_t byte) {
  for (size_t i = from; i < to; ++i) {
    if (static_cast<uint8_t>(data[i]) != byte) return false;
  }
  return true;
}

// An operation context that counts as interrupted once `check` says so.
class InterruptWhen {
 public:
  // The check is evaluated while a read is running, so it can watch a metric or the server's
  // request list and end a retry loop that would otherwise go on. It is installed before the
  // context becomes current, so no read sees the context without it.
  explicit InterruptWhen(std::function<bool()> check) {
    context_.SetInterruptCheck(std::move(check));
    SetCurrentOperationContext(&context_);
  }
  // The destructor body runs before context_ is destroyed, so the current context never points to
  // a dead object.
  ~InterruptWhen() { ClearCurrentOperationContext(); }

 private:
  testing::TestOperationContext context_;
};

class CloudFileTest : public ::testing::Test {
 protected:
  // Both servers serve the whole suite, since starting them is slow. Their logs and the
  // process-wide metrics therefore carry over from test to test, which is why tests that count
  // requests use paths of their own and some tests take a metric's value beforehand.
  static void SetUpTestSuite() {
    CloudFile::SetCaFileForTesting("");
    nginx_ = new Nginx();
    fault_ = new FaultServer();
    nginx_->AddObject("object", ObjectBytes(kObjectSize));
    nginx_->AddObject("big", ObjectBytes(9 << 20));
    // Ends 100 bytes after 8,192 while the metadata service reports a larger file.
    nginx_->AddObject("short", ObjectBytes(8192 + 100));
  }
  static void TearDownTestSuite() {
    delete fault_;
    delete nginx_;
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so a server that did not start shows
    // up as that and not as a series of read errors.
    ASSERT_TRUE(nginx_->ready()) << "nginx did not start";
    ASSERT_TRUE(fault_->ready()) << "the fault server did not start";
  }

  static Nginx* nginx_;
  static FaultServer* fault_;
  // The servers are mostly addressed over plain HTTP, which CloudFile refuses while this option is
  // off. The test of refused URLs overrides it for one of its cases.
  ScopedOption<bool> allow_http_{&kExternalLocationAllowHttp, true};
};

Nginx* CloudFileTest::nginx_ = nullptr;
FaultServer* CloudFileTest::fault_ = nullptr;

// ---- Requests and data (nginx) ----

TEST_F(CloudFileTest, RangeRequestEqualsCurlsAndReturnsTheObjectBytes) {
  // Both ends of an HTTP range are inclusive, so 4096 bytes from 8192 end at 8192 + 4096 - 1 =
  // 12287. The query only marks curl's line in the log.
  testing::RunOrThrow("curl -s -o /dev/null -r 8192-12287 '" + nginx_->HttpUrl("object") +
                      "?from=curl'");
  OpenedFile opened(nginx_->HttpUrl("object"), kObjectSize);
  const ReadResult result = ReadAt(opened.file.get(), 8192, 4096);

  ASSERT_EQ(result.bytes, 4096) << result.error;
  EXPECT_EQ(result.data, ObjectBytes(8192 + 4096).substr(8192));
  // Curl's line is written before curl has its answer; ours follows it.
  std::vector<std::string> log;
  // Waiting for curl's line to be the last but one, and not just for two lines, makes sure that
  // the line after it is the one for our read.
  ASSERT_TRUE(WaitUntil([&] {
    log = nginx_->AccessLog();
    return log.size() >= 2 && log[log.size() - 2].starts_with("/object?from=curl ");
  })) << (log.empty() ? "" : log.back());
  const std::string curl_line = log[log.size() - 2];
  const std::string our_line = log.back();
  ASSERT_TRUE(curl_line.starts_with("/object?from=curl ")) << curl_line;
  // The comparison starts at the first space, which leaves out the URIs with their different
  // queries and keeps the range header and the status.
  EXPECT_EQ(curl_line.substr(curl_line.find(' ')), our_line.substr(our_line.find(' ')));
  EXPECT_EQ(our_line.substr(our_line.find(' ')), " bytes=8192-12287 206");
  // The bucket URL qualifies the metrics without its user information and query.
  EXPECT_GE(GetExternalLocationMetrics().bytes_read.Get("url=https://bucket.example/b"), 4096);
}

TEST_F(CloudFileTest, ShortRangeAnswerIsZeroFilled) {
  // The object has 8292 bytes but is opened as 1 MiB long. The range 8192 to 12287 is thus valid
  // by the metadata, while the server has only 100 bytes of it.
  OpenedFile opened(nginx_->HttpUrl("short"), kObjectSize);
  const ReadResult result = ReadAt(opened.file.get(), 8192, 4096);

  ASSERT_EQ(result.bytes, 100) << result.error;
  EXPECT_EQ(result.data.substr(0, 100), ObjectBytes(8292).substr(8192));
  // The count covers the bytes received and not the filling. The other 3996 bytes must have been
  // overwritten with zeros, or the prefilled value would still be there.
  EXPECT_TRUE(AllBytesAre(result.data, 100, 4096, 0));
}

TEST_F(CloudFileTest, ReadsWithoutRequestWhenNothingLiesInTheFile) {
  OpenedFile opened(fault_->Url("/ok/empty-reads"), 10000);
  // An empty range, one starting exactly at the end of the 10000 bytes and one beyond it.
  for (const Range& range : {Range(0, 0), Range(10000, 4096), Range(20000, 1)}) {
    const ReadResult result = ReadAt(opened.file.get(), range.Begin(), range.size());
    EXPECT_EQ(result.bytes, 0) << range << " " << result.error;
  }
  EXPECT_TRUE(fault_->Requests("/ok/empty-reads").empty());
}

TEST_F(CloudFileTest, LargeRangeLandsInOrderInAListModeResult) {
  OpenedFile opened(nginx_->HttpUrl("big"), 9 << 20);
  // The read ends at 4096 + 8 MiB, still inside the 9 MiB object, so a full count is expected.
  constexpr int64_t kSize = 8 << 20;
  ScopedGlobalBufferPool buffer_pool;
  // Without a target buffer the collector gathers a list of buffers, for which the global pool
  // must exist. The pool is declared first so that it outlives the collector.
  ReadResultCollector collector(kSize, nullptr);
  ASSERT_EQ(opened.file->Read(collector.GetView(), Range(4096, kSize), false, {}, 0, nullptr),
            kSize);
  std::string joined;
  // The pieces are joined in the order in which they are handed over, so a piece out of place
  // shows up as wrong content.
  for (const auto& [data, length] : collector.ConvertAlreadySortedList(-1)) {
    joined.append(reinterpret_cast<const char*>(data), length);
  }
  EXPECT_EQ(joined, ObjectBytes(4096 + kSize).substr(4096));
}

TEST_F(CloudFileTest, ConcurrentReadsOfOneFileGetTheirOwnRanges) {
  OpenedFile opened(nginx_->HttpUrl("object"), kObjectSize);
  const std::string object = ObjectBytes(kObjectSize);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // The 80 ranges do not overlap, and the last ends at 79 * 9001 + 5000 = 716079, inside the
        // object. As 9001 is no multiple of 251, they all start at a different point of the byte
        // pattern, so an answer delivered to the wrong thread is noticed.
        const int64_t offset = (t * 20 + i) * 9001;
        const ReadResult result = ReadAt(opened.file.get(), offset, 5000);
        if (result.bytes != 5000 || result.data != object.substr(offset, 5000)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CloudFileTest, CallbackGetsTheResult) {
  OpenedFile opened(nginx_->HttpUrl("object"), kObjectSize);
  std::string buffer(100, '\0');
  ReadResultCollector collector(100, reinterpret_cast<uint8_t*>(buffer.data()));
  // No read can report this value, so it would reveal a callback that had not run by the time Read
  // returned.
  int reported = -7;
  EXPECT_EQ(opened.file->Read(collector.GetView(), Range(0, 100), false,
                              [&](int result) { reported = result; }, 0, nullptr),
            100);
  EXPECT_EQ(reported, 100);
}

// ---- Transport security ----

TEST_F(CloudFileTest, HttpsReadVerifiesTheServer) {
  // The file is opened before the CA file is set, so the test also requires that the setting is
  // applied at the read and not at the open.
  OpenedFile opened(nginx_->HttpsUrl("object"), kObjectSize);
  CloudFile::SetCaFileForTesting(nginx_->cert_path());
  const ReadResult trusted = ReadAt(opened.file.get(), 0, 1000);
  // The CA file is a static setting shared by the suite. It is put back before the assertion
  // below, which could otherwise leave the test with the setting still in place.
  CloudFile::SetCaFileForTesting("");
  ASSERT_EQ(trusted.bytes, 1000) << trusted.error;
  EXPECT_EQ(trusted.data, ObjectBytes(1000));

  // Against the system's CAs the self-signed server is refused and never read.
  const std::string qualifier =
      "code=" + std::to_string(CURLE_PEER_FAILED_VERIFICATION) + ",external-location-id=loc-1";
  const int64_t before = GetExternalLocationMetrics().curl_error_codes.Get(qualifier);
  // A failed verification is retried like other connection trouble, so the read would not end by
  // itself. The first newly counted failure interrupts it, and EINTR is the expected result.
  InterruptWhen interrupted(
      [&] { return GetExternalLocationMetrics().curl_error_codes.Get(qualifier) > before; });
  const ReadResult untrusted = ReadAt(opened.file.get(), 0, 1000);
  EXPECT_EQ(untrusted.posix_errno, EINTR) << untrusted.error;
  EXPECT_TRUE(AllBytesAre(untrusted.data, 0, 1000, kUntouched));
}

TEST_F(CloudFileTest, UnreachableServerIsCountedAndRetriedUntilInterrupted) {
  OpenedFile opened("http://127.0.0.1:" + std::to_string(FreePort()) + "/object", kObjectSize);
  const std::string qualifier = "external-location-id=loc-1";
  const int64_t before = GetExternalLocationMetrics().connect_errors.Get(qualifier);
  // Two more errors than before mean that at least one retry took place. The starting value
  // matters because the location id is the same for all files opened here.
  InterruptWhen interrupted(
      [&] { return GetExternalLocationMetrics().connect_errors.Get(qualifier) >= before + 2; });
  const ReadResult result = ReadAt(opened.file.get(), 0, 100);
  EXPECT_EQ(result.posix_errno, EINTR) << result.error;
  EXPECT_GE(GetExternalLocationMetrics().curl_error_codes.Get(
                "code=" + std::to_string(CURLE_COULDNT_CONNECT) + "," + qualifier),
            2);
}

TEST_F(CloudFileTest, RefusedUrlsFailAtOnceWithoutARequest) {
  // The count includes this call's own marker line. The second call at the end adds exactly one
  // more, so any larger difference would be a request from one of the refused reads.
  const size_t log_lines = nginx_->SettledAccessLogLines();
  struct Case {
    std::string url;
    bool allow_http;
  };
  const Case cases[] = {
      {nginx_->HttpUrl("object"), false},
      {"file:///etc/passwd", true},
      {"ftp://127.0.0.1/object", true},
  };
  // The HTTP URL is refused only because the option is off for it; the other two schemes must be
  // refused even with the option on. No interruption is installed, so the reads have to end by
  // themselves.
  for (const Case& c : cases) {
    ScopedOption<bool> allow(&kExternalLocationAllowHttp, c.allow_http);
    OpenedFile opened(c.url, kObjectSize);
    const ReadResult result = ReadAt(opened.file.get(), 0, 64);
    EXPECT_EQ(result.posix_errno, EIO) << c.url << ": " << result.error;
    EXPECT_TRUE(AllBytesAre(result.data, 0, 64, kUntouched)) << c.url;
  }
  // Only the marker's line is new.
  EXPECT_EQ(nginx_->SettledAccessLogLines(), log_lines + 1);
}

// ---- Faulty answers (fault server) ----

TEST_F(CloudFileTest, FinalAnswersEndTheReadOnTheFirstAttempt) {
  struct Case {
    std::string path;
    // The range cases read from 8192 because an answer with the whole object is acceptable for a
    // read from 0, as the next test shows.
    int64_t offset;
    int32_t posix_errno;
    std::string text;
  };
  const Case cases[] = {
      {"/always/404/a", 0, ENOENT,
       "External object no longer exists on remote location for the file volume-uuid:42"},
      {"/always/400/a", 0, EIO, "error code: Code400 message: Refused with 400"},
      {"/always/416/a", 0, EIO, "http status code: 416"},
      {"/redirect/a", 0, EIO, "redirects are not followed"},
      {"/ignore-range/a", 8192, EIO, "another range than Range{8192,4096}"},
      {"/wrong-range/a", 8192, EIO, "another range than Range{8192,4096}"},
      {"/no-length/a", 8192, EIO, "Response headers should contain content-length header"},
  };
  for (const Case& c : cases) {
    OpenedFile opened(fault_->Url(c.path), kObjectSize);
    const ReadResult result = ReadAt(opened.file.get(), c.offset, 4096);
    EXPECT_EQ(result.posix_errno, c.posix_errno) << c.path << ": " << result.error;
    EXPECT_NE(result.error.find(c.text), std::string::npos) << c.path << ": " << result.error;
    // The body of an error answer, or of an answer for the wrong range, must not reach the
    // caller's buffer.
    EXPECT_TRUE(AllBytesAre(result.data, 0, 4096, kUntouched)) << c.path;
    // Exactly one request proves that there was no retry. The count spans the life of the server,
    // so these paths must not be used by another test.
    EXPECT_EQ(fault_->Requests(c.path).size(), 1u) << c.path;
  }
}

TEST_F(CloudFileTest, WholeObjectAnswerServesAReadFromZeroAndDropsTheRest) {
  // The answer starts at byte 0 as the read does, so its beginning is usable. The buffer holds
  // just 4096 bytes, and whatever follows must be discarded without being written.
  OpenedFile opened(fault_->Url("/ignore-range/from-zero"), kObjectSize);
  const ReadResult result = ReadAt(opened.file.get(), 0, 4096);
  ASSERT_EQ(result.bytes, 4096) << result.error;
  EXPECT_EQ(result.data, ObjectBytes(4096));
}

TEST_F(CloudFileTest, PassingFaultsAreRetriedUntilTheReadSucceeds) {
  const char* const paths[] = {"/once/500/a", "/once/429/a", "/once/403/a", "/short-once/a"};
  for (const char* path : paths) {
    OpenedFile opened(fault_->Url(path), kObjectSize);
    const ReadResult result = ReadAt(opened.file.get(), 8192, 4096);
    ASSERT_EQ(result.bytes, 4096) << path << ": " << result.error;
    EXPECT_EQ(result.data, ObjectBytes(8192 + 4096).substr(8192)) << path;
    // One faulty answer and one good one. A 403 is among the faults that get a second attempt,
    // while the next test shows that a repeated 403 does not get a third.
    EXPECT_EQ(fault_->Requests(path).size(), 2u) << path;
  }
}

TEST_F(CloudFileTest, SecondForbiddenAnswerIsFinalAndTheSignedUrlIsNeverShown) {
  // Capturing starts before the open, so that messages logged while opening are searched for the
  // signed URL as well.
  testing::LogCapture log;
  OpenedFile opened(fault_->Url("/always/403/a"), kObjectSize);
  const ReadResult result = ReadAt(opened.file.get(), 0, 4096);

  EXPECT_EQ(result.posix_errno, EIO) << result.error;
  EXPECT_NE(result.error.find("error code: Code403"), std::string::npos) << result.error;
  EXPECT_EQ(fault_->Requests("/always/403/a").size(), 2u);
  // Only the first refusal is logged as a retry, with the number 0; the second one reaches the
  // caller as the exception.
  EXPECT_EQ(log.Count("Cannot read (retry: 0) external file range Range{0,4096} with the http "
                      "status code: 403 error code: Code403 message: Refused with 403"),
            1);
  EXPECT_EQ(log.Count(kSecret), 0);
  EXPECT_EQ(result.error.find(kSecret), std::string::npos);
}

TEST_F(CloudFileTest, InteractiveCallerGetsEioAfterItsRetries) {
  // With this mode the read gives up on its own after a fixed number of retries. That is why this
  // test needs no interruption although the server never stops answering 500.
  ScopedRpcRetryMode interactive(kRetryInteractive, /*force=*/true);
  OpenedFile opened(fault_->Url("/always/500/a"), kObjectSize);
  const ReadResult result = ReadAt(opened.file.get(), 0, 4096);
  EXPECT_EQ(result.posix_errno, EIO) << result.error;
  // The first attempt is not a retry, hence the one added to the limit.
  EXPECT_EQ(fault_->Requests("/always/500/a").size(), 1u + CloudFile::kInteractiveRetries);
}

TEST_F(CloudFileTest, StalledBodyTimesOutAndInterruptionEndsTheRetries) {
  // curl gives up a transfer that stays too slow for this many seconds and reports it as a
  // timeout; one second keeps the test short.
  ScopedOption<long> low_speed(&kExternalLocationLowSpeedTimeS, 1);
  OpenedFile opened(fault_->Url("/stall/a"), kObjectSize);
  // The second request shows that the stalled one was given up and retried.
  InterruptWhen interrupted([&] { return fault_->Requests("/stall/a").size() >= 2; });
  const ReadResult result = ReadAt(opened.file.get(), 0, 4096);
  EXPECT_EQ(result.posix_errno, EINTR) << result.error;
  EXPECT_GE(GetExternalLocationMetrics().curl_error_codes.Get(
                "code=" + std::to_string(CURLE_OPERATION_TIMEDOUT) +
                ",external-location-id=loc-1"),
            1);
}

// ---- The object, its open and its refusals ----

TEST_F(CloudFileTest, OpenTakesTheSizeAndUrlAndRenewalsReplaceTheUrl) {
  // Names under .invalid never resolve, so the open and the getters have to work without reaching
  // the object's server.
  OpenedFile with_size("https://example.invalid/o", 12345);
  EXPECT_EQ(with_size.file->GetFileSizeRecord().logical_size_in_bytes(), 12345);
  EXPECT_EQ(with_size.file->GetGlobalFileId(), kGlobalFileId);
  EXPECT_TRUE(with_size.file->IsExternalFile());
  EXPECT_TRUE(with_size.file->SizeRepairedOnOpen());
  EXPECT_EQ(with_size.file->GetLockingOsdClient(), nullptr);
  EXPECT_EQ(with_size.file->GetExternalUrl(),
            "https://example.invalid/o?X-Signature=" + std::string(kSecret));
  // The new URL replaces the old one as a whole; the query of the first URL is not carried over.
  with_size.file->SetExternalLocationDetails("https://example.invalid/renewed", 99);
  EXPECT_EQ(with_size.file->GetExternalUrl(), "https://example.invalid/renewed");

  // With -1 the response has no stat, and the size is then taken as 0 and not treated as an error.
  OpenedFile without_stat("https://example.invalid/o", -1);
  EXPECT_EQ(without_stat.file->GetFileSizeRecord().logical_size_in_bytes(), 0);
}

TEST_F(CloudFileTest, OpenResponseWithoutARequiredPartIsEio) {
  const std::vector<std::function<void(pbrpc::openResponse*)>> removals = {
      [](pbrpc::openResponse* r) { r->clear_external_location(); },
      [](pbrpc::openResponse* r) { r->mutable_external_location()->clear_object_url(); },
      [](pbrpc::openResponse* r) { r->mutable_external_location()->clear_location_type(); },
      [](pbrpc::openResponse* r) { r->mutable_external_location()->clear_location_id(); },
      [](pbrpc::openResponse* r) { r->clear_file_storage_descriptor(); },
      [](pbrpc::openResponse* r) {
        r->mutable_file_storage_descriptor()->clear_access_capability();
      },
  };
  CredentialsHolder holder(nullptr);
  FileIOCreationContext context;
  context.credentials_holder = &holder;
  for (size_t i = 0; i < removals.size(); ++i) {
    // Each removal starts from a fresh, complete response, so the error can only come from the one
    // part taken out.
    pbrpc::openResponse response = MakeOpenResponse("https://example.invalid/o", 1);
    removals[i](&response);
    try {
      CreateCloudFile(context, response);
      // A non-fatal failure, so the remaining removals are still tried and the index tells which
      // one was accepted.
      ADD_FAILURE() << "removal " << i << " accepted";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EIO) << i;
    }
  }
}

TEST_F(CloudFileTest, ModifyingAndStorageOperationsAreNotAvailable) {
  OpenedFile opened("https://example.invalid/o", 100);
  FileIO* const f = opened.file.get();
  // Wrapped as callables so that one loop can check them all. A failure names the position in this
  // list, counted from 0.
  const std::vector<std::function<void()>> operations = {
      [&] { f->Write("x", Range(0, 1), false, false, {}, false, false, std::nullopt, 0); },
      [&] { f->Merge(Range(0, 1), 0); },
      [&] { f->Truncate(int64_t{0}, false); },
      [&] { f->Truncate(int64_t{0}, int64_t{1}); },
      [&] { f->Sync(false); },
      [&] { f->Flush(true); },
      [&] { f->DeleteData(); },
      [&] { f->Reconfigure(pbrpc::openResponse()); },
      [&] { f->MaybeReconfigure(pbrpc::FileLayout()); },
      [&] { f->CatchUpAll(); },
      [&] { f->RebuildStripes(0, 1); },
      [&] { f->SetModificationTime(1); },
      [&] { f->GetObjectSize(); },
      [&] { f->GetNumberOfStripes(); },
      [&] { f->ResetDeferredWriteback(); },
      [&] { f->ValidateFileSize(); },
      [&] { f->Freeze(); },
  };
  for (size_t i = 0; i < operations.size(); ++i) {
    try {
      operations[i]();
      ADD_FAILURE() << "operation " << i << " did not throw";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), ENXIO) << i;
      // The text is compared as a whole, so rewording the message in the implementation means
      // changing it here too.
      EXPECT_STREQ(e.what(), "Operation is not available for file stub") << i;
    }
  }
}

}  // namespace cloud_file_test
}  // namespace kelvane
