// The plain-HTTP/1.1 front end of a client's status pages: one runner thread "httprunner"
// accepts connections and hands each GET, HEAD or POST request's path to one request
// function, one request after the other, and writes its answer back. Requests whose Host is
// not this server's own name or address answer 421 (a foreign web page reaching the loopback
// through DNS rebinding), other methods 405, heads over 64 KiB 431. Owned by its client object. Start and Stop are
// called by the owner's threads (never by the request function); the getters after Start has
// returned.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace kelvane {

class ThreadPoolExecutor;

// The any-addresses a client compares GetBindAddress with.
extern const char* const kHttpAnyAddressIpv4;  // "0.0.0.0"
extern const char* const kHttpAnyAddressIpv6;  // "::0"
// Where the server listens when no bind address is configured.
extern const char* const kHttpDefaultBindAddress;  // "127.0.0.1"

class HttpServer {
 public:
  // Takes the method ("GET" or "POST"; a HEAD arrives as "GET" and loses the body) and the
  // request path (the target without its query string) and answers the body; it may set the
  // content type and the status (200 when left). An empty body with status 200 answers 404;
  // an exception answers 500.
  using RequestFunction = std::function<std::string(
      const std::string& method, const std::string& path, std::string* content_type,
      int* status)>;

  HttpServer();
  // Stops a listening server and ends the runner thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on `bind_address` (the loopback address when empty; an IPv4 or IPv6 literal)
  // at `port`, or at the first free port of 55000..55099 and then of five random ones when
  // `port` is 0 or below. Returns once the server listens or the search has given up
  // (IsRunning false). Throws KelvaneException when a fixed port is taken ("Port N already
  // in use.", before any thread starts), cannot be bound or listened on (the system error's
  // text), or is above 65535.
  void Start(const std::string& bind_address, int port, const RequestFunction& handler);
  // Closes the listener and every connection and waits until the runner is idle. Does
  // nothing when no server exists; harmless twice. Never call it from the request function.
  void Stop();

  // The port and address of the latest start attempt.
  int GetPort() const { return port_; }
  std::string GetBindAddress() const { return bind_address_; }
  // True once the server has listened; stays true after Stop.
  bool IsRunning() const { return running_.load(); }

 private:
  class Engine;

  // The runner's task: chooses address and port, then serves until Stop.
  void Run(const std::string& bind_address, int port);
  // Binds, listens and serves until Stop; throws the std::system_error of a failed bind
  // or listen (nothing is served then).
  void RunOnPort(const std::string& address, int port);
  // Runner thread: hands the outcome of the start to Start (once).
  void ReportStarted(const std::string& error);
  void DestroyServer();

  Mutex server_mutex_;
  std::unique_ptr<Engine> server_;  // guarded by server_mutex_; set by the runner
  std::unique_ptr<ThreadPoolExecutor> runner_;
  RequestFunction handler_;
  // Raised by Start, lowered by the runner once it listens or has given up.
  ReferenceCount started_;
  // Runner thread until started_ drops, then the starting thread.
  bool start_reported_ = false;
  std::string start_error_;
  std::string bind_address_;
  int port_ = 0;
  std::atomic<bool> running_{false};
};

// True when a TCP connection to 127.0.0.1 at `port` is accepted (within two seconds).
bool IsPortInUse(int port);

}  // namespace kelvane
