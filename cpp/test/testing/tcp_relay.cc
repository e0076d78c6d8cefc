/*
 * Relays one TCP connection and records what the client sent. The acceptor thread takes a client,
 * connects to the target and pumps one direction itself while a second thread pumps the other.
 * Both descriptors are published under the mutex so that the destructor can shut them down and
 * wake blocked reads before joining.
 */
#include "testing/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "testing/loopback_socket.h"

namespace kelvane::testing {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

TcpRelay::TcpRelay(uint16_t target_port) : target_port_(target_port) {
  listen_fd_ = ListenOnLoopback(1, port_, "relay cannot listen");
  acceptor_ = std::thread([this] { Serve(); });
}

TcpRelay::~TcpRelay() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (client_fd_ >= 0) shutdown(client_fd_, SHUT_RDWR);
    if (server_fd_ >= 0) shutdown(server_fd_, SHUT_RDWR);
  }
  // Wakes a pending accept4. Closing waits until after the join, so the descriptor number cannot
  // be reused while the thread still uses it.
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
}

void TcpRelay::Serve() {
  const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target = Loopback(target_port_);
  if (server < 0 ||
      connect(server, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
    close(client);
    if (server >= 0) close(server);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client_fd_ = client;
    server_fd_ = server;
    // The destructor may have run its shutdowns before these descriptors were published; without
    // this check its join could wait forever.
    if (stopping_) {
      shutdown(client, SHUT_RDWR);
      shutdown(server, SHUT_RDWR);
    }
  }
  std::thread upstream([this, client, server] { Pump(client, server, true); });
  Pump(server, client, false);
  upstream.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared under the lock before closing, so the destructor cannot shut down a reused number.
  client_fd_ = server_fd_ = -1;
  close(client);
  close(server);
}

void TcpRelay::Pump(int from, int to, bool record) {
  char buffer[16384];
  for (;;) {
    const ssize_t count = read(from, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    if (record) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before forwarding, so bytes that have reached the target are already in the
      // record.
      client_bytes_.append(buffer, static_cast<size_t>(count));
      changed_.notify_all();
    }
    ssize_t offset = 0;
    while (offset < count) {
      // send may take only part: of 10 bytes it may accept 4, and the next round sends 6.
      // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
      const ssize_t written = send(to, buffer + offset, static_cast<size_t>(count - offset),
                                   MSG_NOSIGNAL);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        offset = -1;
        break;
      }
      offset += written;
    }
    if (offset < 0) break;
  }
  // The other direction ends too once this one has.
  shutdown(to, SHUT_RDWR);
  shutdown(from, SHUT_RDWR);
}

bool TcpRelay::WaitForClientBytes(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Searches the whole record, so text sent earlier or split across reads is found.
  return changed_.wait_for(lock, timeout,
                           [&] { return client_bytes_.find(text) != std::string::npos; });
}

std::string TcpRelay::client_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_bytes_;
}

}  // namespace kelvane::testing
