// A plain TCP relay on a loopback port that forwards one connection to a target port and
// records the bytes its client sent, to show what travels on the wire. Owned by one test;
// its methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kelvane::testing {

class TcpRelay {
 public:
  // Listens on 127.0.0.1 (a free port); throws std::runtime_error when it cannot.
  explicit TcpRelay(uint16_t target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t port() const { return port_; }
  // True once the client has sent `text` (as raw bytes on the wire); waits up to `timeout`.
  bool WaitForClientBytes(const std::string& text,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string client_bytes() const;

 private:
  void Serve();
  void Pump(int from, int to, bool record);

  const uint16_t target_port_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string client_bytes_;  // guarded by mutex_
  int client_fd_ = -1;        // guarded by mutex_
  int server_fd_ = -1;        // guarded by mutex_
  bool stopping_ = false;     // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace kelvane::testing
