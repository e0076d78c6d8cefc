// A real TLS peer for tests and benchmarks: `openssl s_server` (or another openssl command)
// started on a free loopback port, with its output collected and its input open for writing.
// The server prints what its client sends and sends what is written to its input. The
// destructor kills and reaps the process. Owned by one test; its methods are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::testing {

class OpenSslServer {
 public:
  // Runs "/usr/bin/openssl s_server -accept 127.0.0.1:0" followed by `arguments` and waits
  // for its "ACCEPT" line; throws std::runtime_error when the server does not come up.
  // `quiet_output` sends the server's output to /dev/null (for benchmarks).
  explicit OpenSslServer(const std::vector<std::string>& arguments, bool quiet_output = false);
  ~OpenSslServer();
  OpenSslServer(const OpenSslServer&) = delete;
  OpenSslServer& operator=(const OpenSslServer&) = delete;

  uint16_t port() const { return port_; }
  // True once `text` has appeared in the output; waits up to `timeout` for it.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string output() const;
  // Writes to the server's input; s_server sends it to the connected client.
  void Send(const std::string& text);

 private:
  void ReadOutput(int fd);
  // Kills and reaps the server and joins the reader; idempotent.
  void Shutdown();

  pid_t pid_ = -1;
  int input_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;  // guarded by mutex_
  bool output_closed_ = false;  // guarded by mutex_
  bool quiet_ = false;  // written before the reader starts
  std::thread reader_;
};

}  // namespace kelvane::testing
