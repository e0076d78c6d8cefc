#include "util/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "net/host_name.h"
#include "testing/http_get.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/thread_names.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace kelvane {
namespace http_server_test {

using testing::HttpGet;
using testing::HttpGetResult;

// A TCP socket of the test itself on 127.0.0.1: listening (a real listener that takes a
// port) or merely connected.
class TestSocket {
 public:
  // Listens on `address` at `port` (0: the kernel chooses).
  static TestSocket Listen(const std::string& address, int port) {
    std::optional<TestSocket> socket = TryListen(address, port);
    EXPECT_TRUE(socket.has_value()) << address << ":" << port;
    return socket ? std::move(*socket) : TestSocket();
  }
  // As Listen, but a port that another process holds is no failure of the test.
  static std::optional<TestSocket> TryListen(const std::string& address, int port) {
    TestSocket socket;
    sockaddr_in bound = Address(address, port);
    int on = 1;
    setsockopt(socket.fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(socket.fd_, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 ||
        listen(socket.fd_, 16) != 0) {
      return std::nullopt;
    }
    return socket;
  }
  static TestSocket Connect(int port) {
    TestSocket socket;
    sockaddr_in peer = Address("127.0.0.1", port);
    EXPECT_EQ(connect(socket.fd_, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), 0);
    return socket;
  }

  TestSocket(TestSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TestSocket& operator=(TestSocket&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~TestSocket() {
    if (fd_ >= 0) close(fd_);
  }

  int fd() const { return fd_; }
  int port() const {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  void Send(const std::string& text) {
    EXPECT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }

 private:
  TestSocket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}

  static sockaddr_in Address(const std::string& text, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, text.c_str(), &address.sin_addr);
    return address;
  }

  int fd_;
};

// A port that nothing listened on a moment ago.
int UnusedPort() { return TestSocket::Listen("127.0.0.1", 0).port(); }

// A request function that answers from a table of pages and records the paths it saw.
class Pages {
 public:
  struct Page {
    std::string body;
    std::string content_type;
  };

  void Add(const std::string& path, Page page) {
    MutexLock lock(&mutex_);
    pages_[path] = std::move(page);
  }
  std::vector<std::string> paths() {
    MutexLock lock(&mutex_);
    return paths_;
  }

  HttpServer::RequestFunction Function() {
    return [this](const std::string& method, const std::string& path, std::string* content_type,
                  int*) {
      MutexLock lock(&mutex_);
      paths_.push_back(method == "GET" ? path : method + " " + path);
      if (path == "/throw") throw std::runtime_error("page failed");
      auto it = pages_.find(path);
      if (it == pages_.end()) return std::string();
      *content_type = it->second.content_type;
      return it->second.body;
    };
  }

 private:
  Mutex mutex_;
  std::map<std::string, Page> pages_;  // guarded by mutex_
  std::vector<std::string> paths_;     // guarded by mutex_
};

class HttpServerTest : public ::testing::Test {
 protected:
  HttpServerTest() : saved_level_(Logging::Get()->verbosity()) {
    Logging::Get()->SetLogLevel(kLogInfo);
  }
  ~HttpServerTest() override { Logging::Get()->SetLogLevel(saved_level_); }

  // Starts `server` on a port the kernel handed out, outside the search range 55000-55099
  // that every status server of every test process beside this one searches and fetches
  // from: tests that count the requests their pages saw get none of another process's.
  void StartOnOwnPort(HttpServer* server) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      try {
        server->Start("", UnusedPort(), pages_.Function());
        return;
      } catch (const KelvaneException&) {
        // Another process took the port in between: ask for another one.
      }
    }
    ADD_FAILURE() << "no free port after 20 attempts";
  }

  Pages pages_;

 private:
  const int saved_level_;
};

TEST_F(HttpServerTest, AnswersWithTheBodyLengthAndTypeOfTheRequestFunction) {
  const std::string utf8_body = "Grüße, ∑ of 3 € — ok\n";  // more bytes than characters
  pages_.Add("/html", {utf8_body, "text/html"});
  pages_.Add("/rpc/json", {"{\"a\":1}", "application/json"});
  pages_.Add("/untyped", {"plain", ""});
  HttpServer server;
  StartOnOwnPort(&server);
  ASSERT_TRUE(server.IsRunning());

  struct Case {
    const char* target;
    int status;
    const char* status_line;
    std::string body;
    const char* content_type;  // nullptr: no such header
  } cases[] = {
      {"/html", 200, "HTTP/1.1 200 OK", utf8_body, "text/html"},
      {"/rpc/json?verbose=1&x=%20", 200, "HTTP/1.1 200 OK", "{\"a\":1}", "application/json"},
      // A browser would sniff a body without a type.
      {"/untyped", 200, "HTTP/1.1 200 OK", "plain", "text/plain"},
      {"/missing", 404, "HTTP/1.1 404 Not Found", "Not found\n", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpGetResult result = HttpGet(server.GetPort(), c.target);
    EXPECT_EQ(result.curl_exit_code, 0) << result.curl_error;
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.status_line, c.status_line);
    EXPECT_EQ(result.body, c.body);
    EXPECT_EQ(result.headers["content-length"], std::to_string(c.body.size()));
    if (c.content_type != nullptr) {
      ASSERT_TRUE(result.headers.contains("content-type"));
      EXPECT_EQ(result.headers["content-type"], c.content_type);
    } else {
      EXPECT_FALSE(result.headers.contains("content-type"));
    }
    EXPECT_EQ(result.headers["connection"], "close");
  }
  EXPECT_EQ(pages_.paths(),
            (std::vector<std::string>{"/html", "/rpc/json", "/untyped", "/missing"}));
  server.Stop();
}

TEST_F(HttpServerTest, BrowserEncodingsAndRangesKeepTheBodyIntact) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += std::to_string(i) + ",";
  pages_.Add("/big", {body, "text/html"});
  HttpServer server;
  server.Start("", 0, pages_.Function());

  HttpGetResult encoded = HttpGet(server.GetPort(), "/big",
                                  {"-H", "Accept-Encoding: gzip, deflate, br"});
  EXPECT_EQ(encoded.status, 200);
  EXPECT_FALSE(encoded.headers.contains("content-encoding"));
  EXPECT_EQ(encoded.headers["content-length"], std::to_string(body.size()));
  EXPECT_EQ(encoded.body, body);

  // A page is a small generated document: a range, even past its end, gets all of it.
  for (const char* range : {"2-5", "100000-100010", "-100000", "0-1,99999-"}) {
    SCOPED_TRACE(range);
    HttpGetResult result = HttpGet(server.GetPort(), "/big", {"-r", range});
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, body);
  }
  EXPECT_EQ(HttpGet(server.GetPort(), "/big").body, body);
}

TEST_F(HttpServerTest, ThrowingRequestFunctionAnswers500AndServingGoesOn) {
  pages_.Add("/ok", {"fine", "text/plain"});
  HttpServer server;
  server.Start("", 0, pages_.Function());
  testing::LogCapture log;

  HttpGetResult failed = HttpGet(server.GetPort(), "/throw");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  EXPECT_EQ(failed.body.find("page failed"), std::string::npos);
  for (const auto& [name, value] : failed.headers) {
    EXPECT_EQ(value.find("page failed"), std::string::npos) << name;
  }
  EXPECT_EQ(log.Count("HTTP request for /throw failed: page failed"), 1);

  HttpGetResult next = HttpGet(server.GetPort(), "/ok");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "fine");
}

TEST_F(HttpServerTest, RequestHeadAbove64KiBAnswers431WithoutCallingTheHandler) {
  pages_.Add("/page", {"body", "text/plain"});
  HttpServer server;
  StartOnOwnPort(&server);

  // Headers of 4000 bytes each: 15 of them stay below the limit, 18 exceed it.
  struct Case {
    int header_count;
    bool answered;
  } cases[] = {{15, true}, {18, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header_count);
    std::vector<std::string> arguments;
    for (int i = 0; i < c.header_count; ++i) {
      arguments.push_back("-H");
      arguments.push_back("X-Filler-" + std::to_string(i) + ": " + std::string(4000, 'a'));
    }
    const size_t calls_before = pages_.paths().size();
    HttpGetResult result = HttpGet(server.GetPort(), "/page", arguments);
    if (c.answered) {
      EXPECT_EQ(result.status, 200) << result.curl_error;
      EXPECT_EQ(pages_.paths().size(), calls_before + 1);
    } else {
      EXPECT_EQ(result.status, 431) << result.curl_error;
      EXPECT_EQ(pages_.paths().size(), calls_before);
    }
  }
  EXPECT_EQ(HttpGet(server.GetPort(), "/page").body, "body");
}

TEST_F(HttpServerTest, IdleAndPartialConnectionsDoNotHoldUpOtherRequests) {
  pages_.Add("/page", {"body", "text/plain"});
  HttpServer server;
  server.Start("", 0, pages_.Function());
  // A browser's spare connection that never sends, and one that stops in mid-request: a
  // server that read them one after the other would keep the request below waiting for
  // the 5-second request timeout of each, beyond curl's limit.
  TestSocket idle = TestSocket::Connect(server.GetPort());
  TestSocket partial = TestSocket::Connect(server.GetPort());
  partial.Send("GET /page HTTP/1.1\r\nHost: localhost\r\n");
  HttpGetResult result = HttpGet(server.GetPort(), "/page", {"--max-time", "4"});
  EXPECT_EQ(result.status, 200) << result.curl_error;
  EXPECT_EQ(result.body, "body");
  // The partial request is answered once complete.
  partial.Send("\r\n");
  char buffer[16] = {};
  ASSERT_GT(recv(partial.fd(), buffer, sizeof(buffer) - 1, MSG_WAITALL), 0);
  EXPECT_EQ(std::string(buffer).rfind("HTTP/1.1 200 OK", 0), 0u) << buffer;
}

// Methods and Host values: the server's own names pass, a foreign Host (a web page reaching
// the loopback through DNS rebinding) gets 421 before the request function runs.
TEST_F(HttpServerTest, MethodsAndHostsGetTheirStatus) {
  pages_.Add("/page", {"body", "text/html"});
  HttpServer server;
  StartOnOwnPort(&server);
  const std::string port = std::to_string(server.GetPort());
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* body;
    const char* seen;  // what the request function saw; nullptr: not called
  } cases[] = {
      {{"-H", "Host: localhost:" + port}, 200, "body", "/page"},
      {{"-H", "Host: 127.0.0.1:" + port}, 200, "body", "/page"},
      {{"-H", "Host: [::1]:" + port}, 200, "body", "/page"},
      {{"-H", "Host: " + GetLocalHostname() + ":" + port}, 200, "body", "/page"},
      {{"-H", "Host: " + GetLocalHostname().substr(0, GetLocalHostname().find('.'))}, 200,
       "body", "/page"},
      {{"-H", "Host: LOCALHOST."}, 200, "body", "/page"},
      {{"-H", "Host: attacker.example:" + port}, 421, "Misdirected request: unknown host\n",
       nullptr},
      {{"-H", "Host: localhost.attacker.example"}, 421, "Misdirected request: unknown host\n",
       nullptr},
      {{"-X", "POST"}, 200, "body", "POST /page"},
      {{"-X", "DELETE"}, 405, "Method not allowed\n", nullptr},
      {{"-X", "OPTIONS"}, 405, "Method not allowed\n", nullptr},
      // The head of a GET, without its body.
      {{"-I"}, 200, "", "/page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(JoinStrings(c.arguments, " "));
    const size_t calls_before = pages_.paths().size();
    HttpGetResult result = HttpGet(server.GetPort(), "/page", c.arguments);
    EXPECT_EQ(result.status, c.status) << result.curl_error;
    EXPECT_EQ(result.body, c.body);
    if (c.seen != nullptr) {
      ASSERT_EQ(pages_.paths().size(), calls_before + 1);
      EXPECT_EQ(pages_.paths().back(), c.seen);
    } else {
      EXPECT_EQ(pages_.paths().size(), calls_before);
    }
    if (c.status == 405) {
      EXPECT_EQ(result.headers["allow"], "GET, HEAD, POST");
    }
    if (c.arguments[0] == "-I") {
      EXPECT_EQ(result.headers["content-length"], "4");
    }
  }
}

// Connections that trickle their head hold no place against a normal request: it is answered
// while they are still open (a full house closes the oldest of them instead), and a head
// that does not arrive whole in time is closed.
TEST_F(HttpServerTest, SlowHeadsDoNotKeepANormalRequestOut) {
  pages_.Add("/page", {"body", "text/plain"});
  HttpServer server;
  server.Start("", 0, pages_.Function());
  for (const int slow_count : {200, 300}) {
    SCOPED_TRACE(slow_count);
    std::vector<TestSocket> slow;
    for (int i = 0; i < slow_count; ++i) {
      slow.push_back(TestSocket::Connect(server.GetPort()));
      slow.back().Send("G");
    }
    HttpGetResult result = HttpGet(server.GetPort(), "/page");
    EXPECT_EQ(result.status, 200) << result.curl_error;
    // A server that served the slow ones first would have closed most of them by now.
    int closed = 0;
    for (const TestSocket& socket : slow) {
      char byte;
      if (recv(socket.fd(), &byte, 1, MSG_DONTWAIT) == 0) ++closed;
    }
    EXPECT_LT(closed, slow_count / 2);
    // The head deadline ends every one of them, without an answer.
    for (const TestSocket& socket : slow) {
      char byte;
      EXPECT_EQ(recv(socket.fd(), &byte, 1, 0), 0);
    }
  }
}

TEST_F(HttpServerTest, PortZeroSearchesFrom55000AndAdvertisesTheUrl) {
  testing::LogCapture log;
  HttpServer server;
  server.Start("", 0, pages_.Function());
  ASSERT_TRUE(server.IsRunning());
  const int port = server.GetPort();
  EXPECT_GE(port, 55000);
  EXPECT_LE(port, 55099);
  EXPECT_EQ(server.GetBindAddress(), "127.0.0.1");
  EXPECT_EQ(testing::MetricText("/client/status_url"),
            "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(log.Count("HTTP server started on port " + std::to_string(port)), 1);
  EXPECT_EQ(HttpGet(port, "/nothing").status, 404);
}

TEST_F(HttpServerTest, PortSearchSkipsAPortThatAListenerHolds) {
  // The first port the search would take now, then held by a listener of the test. Test
  // processes running beside this one search the same range, so one of them may take the
  // port between the probe and the listener: then probe again.
  int first_free = 0;
  std::optional<TestSocket> holder;
  for (int attempt = 0; attempt < 50 && !holder; ++attempt) {
    {
      HttpServer probe;
      probe.Start("", 0, pages_.Function());
      first_free = probe.GetPort();
    }
    holder = TestSocket::TryListen("127.0.0.1", first_free);
  }
  ASSERT_TRUE(holder.has_value());
  testing::LogCapture log;
  HttpServer server;
  // Bound elsewhere than the listener, so only the loopback check can see the port taken.
  server.Start("127.0.0.2", 0, pages_.Function());
  ASSERT_TRUE(server.IsRunning());
  EXPECT_NE(server.GetPort(), first_free);
  EXPECT_GE(server.GetPort(), 55000);
  EXPECT_LE(server.GetPort(), 55099);
  EXPECT_EQ(log.Count("HTTP server start failed on port " + std::to_string(first_free)), 0);
}

TEST_F(HttpServerTest, PortSearchGivesUpAfterEveryAttemptFailed) {
  testing::LogCapture log;
  HttpServer server;
  // A host name is no address literal: every free port of the search fails to bind.
  server.Start("localhost", 0, pages_.Function());
  EXPECT_FALSE(server.IsRunning());
  EXPECT_EQ(log.Count("Could not start HTTP server."), 1);
  const int failures = log.Count(". Trying a different port");
  EXPECT_GE(failures, 1);
  EXPECT_LE(failures, 105);
  EXPECT_EQ(log.Count("HTTP server started"), 0);
  // The last attempt is a random port, named by the metric.
  EXPECT_EQ(testing::MetricText("/client/status_url"),
            "http://localhost:" + std::to_string(server.GetPort()) + "/");
  EXPECT_GE(server.GetPort(), 1024);
  EXPECT_LE(server.GetPort(), 65535);
  server.Stop();
}

TEST_F(HttpServerTest, FixedPortHeldByAListenerThrowsBeforeAnyThreadStarts) {
  TestSocket holder = TestSocket::Listen("127.0.0.1", 0);
  const int port = holder.port();
  HttpServer server;
  try {
    server.Start("", port, pages_.Function());
    FAIL() << "Start did not throw";
  } catch (const KelvaneException& e) {
    EXPECT_EQ(std::string(e.what()), "Port " + std::to_string(port) + " already in use.");
  }
  EXPECT_FALSE(server.IsRunning());
  for (const std::string& name : testing::ThreadNames()) {
    EXPECT_EQ(name.find("httprunner"), std::string::npos) << name;
  }
}

TEST_F(HttpServerTest, FixedPortThatCannotBeBoundThrowsTheSystemError) {
  struct Case {
    const char* address;
    const char* error;
  } cases[] = {
      {"192.0.2.1", "Cannot assign requested address"},  // no interface holds it
      {"localhost", "is not an IPv4 or IPv6 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const int port = UnusedPort();
    testing::LogCapture log;
    HttpServer server;
    try {
      server.Start(c.address, port, pages_.Function());
      FAIL() << "Start did not throw";
    } catch (const KelvaneException& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("HTTP server start failed on port " + std::to_string(port), 0),
                0u)
          << message;
      EXPECT_NE(message.find(c.error), std::string::npos) << message;
    }
    EXPECT_FALSE(server.IsRunning());
    EXPECT_EQ(log.Count("HTTP server start failed on port " + std::to_string(port)), 1);
    server.Stop();
  }
  EXPECT_THROW(HttpServer().Start("", 65536, pages_.Function()), KelvaneException);
}

TEST_F(HttpServerTest, FixedPortServesAndNamesTheBindAddress) {
  struct Case {
    const char* address;
    int notices;  // the warning that other hosts can reach the pages
  } cases[] = {{"", 0}, {"127.0.0.1", 0}, {"::1", 0}, {"0.0.0.0", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    pages_.Add("/", {"root", "text/html"});
    // The log of the start that got its port.
    std::optional<testing::LogCapture> log;
    HttpServer server;
    int port = 0;
    for (int attempt = 0; attempt < 20 && !server.IsRunning(); ++attempt) {
      port = UnusedPort();
      log.reset();
      log.emplace();
      try {
        server.Start(c.address, port, pages_.Function());
      } catch (const KelvaneException&) {
        // Another process took the port in between: ask for another one.
      }
    }
    ASSERT_TRUE(server.IsRunning());
    EXPECT_EQ(server.GetPort(), port);
    EXPECT_EQ(server.GetBindAddress(), *c.address == '\0' ? "127.0.0.1" : c.address);
    EXPECT_EQ(log->Count("not to a loopback address"), c.notices);
    if (std::string(c.address) == "::1") {
      EXPECT_EQ(testing::MetricText("/client/status_url"),
                "http://[::1]:" + std::to_string(port) + "/");
    } else {
      EXPECT_EQ(HttpGet(port, "/").body, "root");
    }
    if (std::string(c.address) == "0.0.0.0") {
      EXPECT_EQ(testing::MetricText("/client/status_url"),
                "http://" + GetLocalHostname() + ":" + std::to_string(port) + "/");
    }
  }
}

TEST_F(HttpServerTest, ServersOfTwoClientsRunSideBySide) {
  Pages other_pages;
  pages_.Add("/", {"first", "text/html"});
  other_pages.Add("/", {"second", "text/html"});
  HttpServer first;
  HttpServer second;
  first.Start("", 0, pages_.Function());
  second.Start("", 0, other_pages.Function());
  ASSERT_TRUE(first.IsRunning());
  ASSERT_TRUE(second.IsRunning());
  EXPECT_NE(first.GetPort(), second.GetPort());
  EXPECT_EQ(HttpGet(first.GetPort(), "/").body, "first");
  EXPECT_EQ(HttpGet(second.GetPort(), "/").body, "second");
}

TEST_F(HttpServerTest, StopBeforeStartAndTwiceIsHarmless) {
  HttpServer never_started;
  never_started.Stop();
  never_started.Stop();
  EXPECT_FALSE(never_started.IsRunning());

  const std::string body = "served by the stopped server " + std::to_string(getpid());
  pages_.Add("/", {body, "text/html"});
  HttpServer server;
  server.Start("", 0, pages_.Function());
  const int port = server.GetPort();
  ASSERT_EQ(HttpGet(port, "/").body, body);
  server.Stop();
  server.Stop();
  EXPECT_TRUE(server.IsRunning());
  // Test programs running beside this one may take the freed port at once, so the check is
  // that this server answers no more, not that the port is closed.
  HttpGetResult result = HttpGet(port, "/");
  EXPECT_NE(result.body, body);
}

}  // namespace http_server_test
}  // namespace kelvane
