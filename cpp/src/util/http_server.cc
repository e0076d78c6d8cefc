#include "util/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <list>
#include <random>
#include <system_error>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "metrics/string_metric.h"
#include "net/host_name.h"
#include "base/network_address.h"
#include "threads/thread_pool_executor.h"
#include "util/logging.h"

namespace kelvane {

const char* const kHttpAnyAddressIpv4 = "0.0.0.0";
const char* const kHttpAnyAddressIpv6 = "::0";
const char* const kHttpDefaultBindAddress = "127.0.0.1";

namespace {

StringMetric status_url_metric("/client/status_url",
                               "URL on which the client web server is listening");

using Clock = std::chrono::steady_clock;

// A request line and its headers larger than this are refused with 431.
constexpr size_t kMaxRequestHeadBytes = 64 * 1024;
// Time from the accept to the end of the request head: a browser sends its head at once, so
// a peer that trickles it is dropped early.
constexpr auto kRequestTimeout = std::chrono::seconds(2);
// Time to send a response.
constexpr auto kContentTimeout = std::chrono::seconds(300);
// Time to read what the peer still sends after its response, so that closing does not
// reset the connection before the peer has read the response.
constexpr auto kLingerTimeout = std::chrono::seconds(5);
constexpr size_t kMaxLingerBytes = 64 * 1024;
// Open connections at most. When all are taken, a new one closes the oldest connection that
// still reads its head, so that slow heads never keep a normal request out.
constexpr size_t kMaxConnections = 256;
// Pause of the accept loop when the process has no file descriptors left.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

constexpr char kAllowedMethods[] = "GET, HEAD, POST";
constexpr char kHeadTooLargeResponse[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\n"
    "Content-Length: 32\r\nConnection: close\r\n\r\nRequest header fields too large\n";

constexpr int kFirstSearchPort = 55000;
constexpr int kSearchPorts = 100;
constexpr int kRandomPorts = 5;

std::system_error SystemError(int error, const std::string& operation) {
  return std::system_error(error, std::system_category(), operation);
}

// The address literal as a socket address; false for anything else (a host name).
bool ParseAddress(const std::string& address, int port, sockaddr_storage* storage,
                  socklen_t* length) {
  std::memset(storage, 0, sizeof(*storage));
  auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

bool IsLoopbackAddress(const std::string& address) {
  in_addr v4;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool IsAnyAddress(const std::string& address) {
  in_addr v4;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return v4.s_addr == htonl(INADDR_ANY);
  in6_addr v6;
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6);
}

// The host of a Host header value: without the port, the brackets of an IPv6 literal and a
// trailing dot, in lower case.
std::string HostOfHeader(const std::string& value) {
  std::string host = value;
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    host = close == std::string::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (host.find(':') == host.rfind(':')) {
    host = host.substr(0, host.find(':'));
  }
  if (host.ends_with(".")) host.pop_back();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

// The URL a browser on this host (any host, for an any-address) reaches the server at.
std::string StatusUrl(const std::string& address, int port) {
  std::string host;
  if (IsAnyAddress(address)) {
    host = GetLocalHostname();
  }
  if (host.empty()) {
    host = address.find(':') == std::string::npos ? address : "[" + address + "]";
  }
  return "http://" + host + ":" + std::to_string(port) + "/";
}

// The port of an IPv4 or IPv6 socket address; -1 for another family.
int SocketPort(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  }
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return -1;
}

// The library's request parser and response writer, fed from a request head that has
// arrived in full and writing into a string, so that a slow or idle peer never blocks the
// runner.
class RequestProcessor : public httplib::Server {
 public:
  // Answers one request and asks for the connection to be closed afterwards. False when
  // the response could not be written whole (nothing written should then be sent).
  bool Process(httplib::Stream& stream) {
    bool connection_closed = false;
    return process_request(stream, /*close_connection=*/true, connection_closed, nullptr);
  }
};

class BufferedStream : public httplib::Stream {
 public:
  BufferedStream(int fd, const std::string& input, std::string* output)
      : fd_(fd), input_(input), output_(output) {}

  bool is_readable() const override { return position_ < input_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* buffer, size_t size) override {
    size_t count = std::min(size, input_.size() - position_);
    std::memcpy(buffer, input_.data() + position_, count);
    position_ += count;
    return static_cast<ssize_t>(count);
  }
  ssize_t write(const char* buffer, size_t size) override {
    output_->append(buffer, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
      ip = SocketAddressToString(reinterpret_cast<const sockaddr*>(&storage));
      port = SocketPort(storage);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
      ip = SocketAddressToString(reinterpret_cast<const sockaddr*>(&storage));
      port = SocketPort(storage);
    }
  }
  socket_t socket() const override { return fd_; }

 private:
  const int fd_;
  const std::string& input_;
  std::string* const output_;
  size_t position_ = 0;
};

}  // namespace

// The listening socket and its connections, served by one poll loop on the runner thread.
// A connection is answered once its whole request head has arrived; it is closed after its
// response, so idle or parallel connections of a browser never hold up each other.
class HttpServer::Engine {
 public:
  Engine(HttpServer::RequestFunction handler, const std::string& bind_address)
      : handler_(std::move(handler)) {
    const std::string host_name = HostOfHeader(GetLocalHostname());
    own_hosts_ = {"localhost", "127.0.0.1", "::1", host_name,
                  host_name.substr(0, host_name.find('.'))};
    if (!IsAnyAddress(bind_address)) own_hosts_.push_back(HostOfHeader(bind_address));
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw SystemError(errno, "eventfd");
    processor_.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
          if (!IsOwnHost(request)) {
            response.status = 421;
            response.set_content("Misdirected request: unknown host\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
          }
          if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
            response.status = 405;
            response.set_header("Allow", kAllowedMethods);
            response.set_content("Method not allowed\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
          }
          // The answer goes out exactly as the request function wrote it: whole and
          // uncompressed, whatever ranges or encodings the client would accept. The request
          // is the library's own modifiable object, handed over as const.
          auto& modifiable = const_cast<httplib::Request&>(request);
          modifiable.ranges.clear();
          modifiable.headers.erase("Accept-Encoding");
          Answer(request, &response);
          return httplib::Server::HandlerResponse::Handled;
        });
    processor_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
          response.status = 500;
        });
  }

  ~Engine() {
    for (Connection& connection : connections_) close(connection.fd);
    if (listen_fd_ >= 0) close(listen_fd_);
    close(wake_fd_);
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Opens the socket with address reuse, binds and listens. Throws std::system_error.
  void Listen(const std::string& address, int port) {
    sockaddr_storage storage;
    socklen_t length = 0;
    if (!ParseAddress(address, port, &storage, &length)) {
      throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                              "\"" + address + "\" is not an IPv4 or IPv6 address");
    }
    listen_fd_ = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw SystemError(errno, "socket");
    int on = 1;
    if (setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
      throw SystemError(errno, "setsockopt");
    }
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      throw SystemError(errno, "bind");
    }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof(bound);
    if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
      throw SystemError(errno, "getsockname");
    }
    const int used_port = SocketPort(bound);
    KCHECK(used_port == port);
    if (listen(listen_fd_, SOMAXCONN) != 0) throw SystemError(errno, "listen");
  }

  // Serves until RequestStop. Throws std::system_error when polling fails.
  void Serve() {
    std::vector<pollfd> fds;
    Clock::time_point accept_paused_until{};
    while (true) {
      const Clock::time_point now = Clock::now();
      const bool room = connections_.size() < kMaxConnections ||
                        std::any_of(connections_.begin(), connections_.end(),
                                    [](const Connection& c) { return c.state == State::kReading; });
      const bool accepting = room && now >= accept_paused_until;
      fds.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
      Clock::time_point next_deadline = Clock::time_point::max();
      if (!accepting && room) next_deadline = accept_paused_until;
      for (const Connection& connection : connections_) {
        fds.push_back({connection.fd,
                       static_cast<short>(connection.state == State::kWriting ? POLLOUT : POLLIN),
                       0});
        next_deadline = std::min(next_deadline, connection.deadline);
      }
      int timeout_ms = -1;
      if (next_deadline != Clock::time_point::max()) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - now);
        timeout_ms = static_cast<int>(std::max<int64_t>(0, wait.count()));
      }
      if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
        if (errno == EINTR) continue;
        throw SystemError(errno, "poll");
      }
      if (fds[0].revents != 0) return;

      size_t index = 2;
      for (auto it = connections_.begin(); it != connections_.end(); ++index) {
        bool keep = true;
        if (fds[index].revents != 0) keep = Progress(&*it);
        if (keep && Clock::now() >= it->deadline) keep = false;
        if (keep) {
          ++it;
        } else {
          close(it->fd);
          it = connections_.erase(it);
        }
      }
      if (fds[1].revents != 0 && !Accept()) {
        accept_paused_until = Clock::now() + kAcceptRetryDelay;
      }
    }
  }

  // Any thread: makes Serve return.
  void RequestStop() {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
  }

 private:
  enum class State { kReading, kWriting, kLingering };

  struct Connection {
    int fd;
    State state = State::kReading;
    Clock::time_point deadline;
    std::string data;  // the request head while reading, the response while writing
    size_t done = 0;   // bytes of the response written, or bytes read while lingering
  };

  // Accepts what waits; false when the process is out of descriptors or memory.
  bool Accept() {
    while (connections_.size() < kMaxConnections || CloseOldestReader()) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        KLOG_WARNING << "HTTP server cannot accept a connection: " << ErrnoToString(errno);
        return false;
      }
      connections_.push_back(Connection{fd, State::kReading, Clock::now() + kRequestTimeout, {}, 0});
    }
    return true;
  }

  // Full house: the oldest connection still reading its head goes, so a slow head holds no
  // place against a new request. False when every connection is past its head.
  bool CloseOldestReader() {
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->state != State::kReading) continue;
      close(it->fd);
      connections_.erase(it);
      return true;
    }
    return false;
  }

  // The Host header names this server: localhost, a loopback literal, the host's name, the
  // bind address or the address the peer connected to. A request without Host (HTTP/1.0)
  // passes.
  bool IsOwnHost(const httplib::Request& request) const {
    if (!request.has_header("Host")) return true;
    const std::string host = HostOfHeader(request.get_header_value("Host"));
    if (host.empty()) return false;
    for (const std::string& own : own_hosts_) {
      if (host == own) return true;
    }
    if (IsLoopbackAddress(host)) return true;
    return !request.local_addr.empty() && host == HostOfHeader("[" + request.local_addr + "]");
  }

  // Reads or writes what the socket allows; false when the connection is done.
  bool Progress(Connection* connection) {
    switch (connection->state) {
      case State::kReading:
        return ReadRequest(connection);
      case State::kWriting:
        return WriteResponse(connection);
      case State::kLingering:
        return Linger(connection);
    }
    return false;
  }

  bool ReadRequest(Connection* connection) {
    char buffer[16384];
    while (true) {
      size_t room = kMaxRequestHeadBytes - connection->data.size();
      ssize_t count = recv(connection->fd, buffer, std::min(room + 1, sizeof(buffer)), 0);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (count <= 0) return false;
      size_t search_from = connection->data.size() < 3 ? 0 : connection->data.size() - 3;
      connection->data.append(buffer, static_cast<size_t>(count));
      size_t end = connection->data.find("\r\n\r\n", search_from);
      if (end != std::string::npos && end + 4 <= kMaxRequestHeadBytes) {
        return Respond(connection);
      }
      if (connection->data.size() >= kMaxRequestHeadBytes) return RefuseLargeHead(connection);
    }
  }

  // Answers 431 and closes once the answer is out (what the peer still sends is read away
  // meanwhile, so that the close does not reset the connection under the answer).
  bool RefuseLargeHead(Connection* connection) {
    connection->data = kHeadTooLargeResponse;
    connection->done = 0;
    connection->state = State::kWriting;
    connection->deadline = Clock::now() + kContentTimeout;
    return WriteResponse(connection);
  }

  bool Respond(Connection* connection) {
    std::string response;
    BufferedStream stream(connection->fd, connection->data, &response);
    try {
      if (!processor_.Process(stream)) return false;
    } catch (const std::exception& e) {
      KLOG_WARNING << "HTTP server could not answer a request: " << e.what();
      return false;
    }
    if (response.empty()) return false;
    connection->data = std::move(response);
    connection->done = 0;
    connection->state = State::kWriting;
    connection->deadline = Clock::now() + kContentTimeout;
    return WriteResponse(connection);
  }

  bool WriteResponse(Connection* connection) {
    while (connection->done < connection->data.size()) {
      ssize_t count = send(connection->fd, connection->data.data() + connection->done,
                           connection->data.size() - connection->done, MSG_NOSIGNAL);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (count <= 0) return false;
      connection->done += static_cast<size_t>(count);
    }
    shutdown(connection->fd, SHUT_WR);
    connection->data.clear();
    connection->data.shrink_to_fit();
    connection->done = 0;
    connection->state = State::kLingering;
    connection->deadline = Clock::now() + kLingerTimeout;
    return Linger(connection);
  }

  bool Linger(Connection* connection) {
    char buffer[4096];
    while (true) {
      ssize_t count = recv(connection->fd, buffer, sizeof(buffer), 0);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (count <= 0) return false;
      connection->done += static_cast<size_t>(count);
      if (connection->done > kMaxLingerBytes) return false;
    }
  }

  // The request function's answer: 200 with its body, 404 for an empty body, 500 when it
  // throws. Runs on the runner thread only.
  void Answer(const httplib::Request& request, httplib::Response* response) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    const std::string method = request.method == "POST" ? "POST" : "GET";
    std::string content_type;
    std::string body;
    int status = 200;
    try {
      body = handler_(method, path, &content_type, &status);
    } catch (const std::exception& e) {
      KLOG_WARNING << "HTTP request for " << path << " failed: " << e.what();
      response->status = 500;
      return;
    } catch (...) {
      KLOG_WARNING << "HTTP request for " << path << " failed";
      response->status = 500;
      return;
    }
    if (body.empty() && status == 200) {
      response->status = 404;
      response->set_content("Not found\n", "text/plain");
      return;
    }
    response->status = status;
    if (status == 405) response->set_header("Allow", kAllowedMethods);
    // A browser would sniff a body without a type.
    response->set_content(body, content_type.empty() ? "text/plain" : content_type);
  }

  const HttpServer::RequestFunction handler_;
  std::vector<std::string> own_hosts_;  // the Host values that name this server
  RequestProcessor processor_;
  int wake_fd_ = -1;
  int listen_fd_ = -1;
  std::list<Connection> connections_;  // runner thread only
};

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Start(const std::string& bind_address, int port,
                       const RequestFunction& handler) {
  if (port > 65535) {
    throw KelvaneException("HTTP server start failed on port " + std::to_string(port) +
                           ": not a TCP port");
  }
  if (port > 0 && IsPortInUse(port)) {
    throw KelvaneException("Port " + std::to_string(port) + " already in use.");
  }
  Stop();
  // Every pool registers metrics under its name, and a name taken twice ends the process:
  // the runners of later servers (several client objects) carry a number.
  static std::atomic<int> runners_created{0};
  const int runner_number = runners_created.fetch_add(1);
  runner_ = std::make_unique<ThreadPoolExecutor>(
      runner_number == 0 ? "httprunner" : "httprunner" + std::to_string(runner_number), 1,
      false, nullptr, true);
  handler_ = handler;
  start_reported_ = false;
  start_error_.clear();
  started_.Increase();
  runner_->Add("HttpServer::Run", [this, bind_address, port] {
    try {
      Run(bind_address, port);
    } catch (const std::exception& e) {
      KLOG_ERROR << "HTTP server failed: " << e.what();
      ReportStarted(std::string("HTTP server failed: ") + e.what());
    } catch (...) {
      KLOG_ERROR << "HTTP server failed";
      ReportStarted("HTTP server failed");
    }
  });
  started_.WaitForNoReferences();
  bool listening;
  {
    MutexLock lock(&server_mutex_);
    listening = server_ != nullptr;
  }
  // Without a server the task ends right after its report.
  if (!listening) runner_->WaitForIdle();
  if (!start_error_.empty()) throw KelvaneException(start_error_);
}

void HttpServer::Stop() {
  {
    MutexLock lock(&server_mutex_);
    if (server_ == nullptr) return;
    server_->RequestStop();
  }
  runner_->WaitForIdle();
  DestroyServer();
}

void HttpServer::ReportStarted(const std::string& error) {
  if (start_reported_) return;
  start_reported_ = true;
  start_error_ = error;
  started_.Decrease();
}

void HttpServer::DestroyServer() {
  std::unique_ptr<Engine> server;
  MutexLock lock(&server_mutex_);
  server = std::move(server_);
}

void HttpServer::Run(const std::string& bind_address, int port) {
  const std::string address = bind_address.empty() ? kHttpDefaultBindAddress : bind_address;
  sockaddr_storage parsed;
  socklen_t parsed_length;
  if (ParseAddress(address, 0, &parsed, &parsed_length) && !IsLoopbackAddress(address)) {
    KLOG_NOTICE << "HTTP server binds to " << address
                << ", not to a loopback address: other hosts can reach its status pages";
  }
  if (port > 0) {
    try {
      RunOnPort(address, port);
    } catch (const std::system_error& e) {
      const std::string message =
          "HTTP server start failed on port " + std::to_string(port) + ": " + e.what();
      KLOG_ERROR << message;
      DestroyServer();
      ReportStarted(message);
    }
    return;
  }
  // Our own generator: the process-wide one belongs to the application.
  std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<int> random_port(1024, 65535);
  for (int attempt = 1; attempt <= kSearchPorts + kRandomPorts; ++attempt) {
    const int candidate = attempt <= kSearchPorts ? kFirstSearchPort + attempt - 1
                                                  : random_port(random);
    if (IsPortInUse(candidate)) continue;
    try {
      RunOnPort(address, candidate);
      return;
    } catch (const std::system_error& e) {
      KLOG_INFO << "HTTP server start failed on port " << candidate << ": " << e.what()
                << ". Trying a different port";
      DestroyServer();
    }
  }
  KLOG_ERROR << "Could not start HTTP server.";
  ReportStarted("");
}

void HttpServer::RunOnPort(const std::string& address, int port) {
  Engine* engine;
  {
    MutexLock lock(&server_mutex_);
    KCHECK(server_ == nullptr);
    status_url_metric.Set(StatusUrl(address, port));
    bind_address_ = address;
    port_ = port;
    server_ = std::make_unique<Engine>(handler_, address);
    engine = server_.get();
  }
  engine->Listen(address, port);
  KLOG_INFO << "HTTP server started on port " << port;
  running_ = true;
  ReportStarted("");
  // The engine lives until Stop has seen this task end.
  try {
    engine->Serve();
  } catch (const std::exception& e) {
    KLOG_ERROR << "HTTP server on port " << port << " stopped serving: " << e.what();
  }
}

bool IsPortInUse(int port) {
  if (port <= 0 || port > 65535) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool in_use = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    in_use = true;
  } else if (errno == EINPROGRESS) {
    // A listener whose queue is full drops the handshake: it is there all the same.
    pollfd pfd{fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&pfd, 1, 2000);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof(error);
    if (ready == 0) {
      in_use = true;
    } else if (ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0) {
      in_use = error == 0;
    }
  }
  close(fd);
  return in_use;
}

}  // namespace kelvane
