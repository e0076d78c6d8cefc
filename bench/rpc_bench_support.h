// What the RPC benchmark programs share: the stand-in server they talk to, the raw TCP
// baselines (a thread-per-connection server and a blocking ping-pong driver) and the driver
// that keeps calls in flight through any rpc::RpcClient. Each program registers its own
// benchmarks, so that a client and its baselines are measured in the same run.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "latency_counters.h"
#include "net/client_request.h"
#include "net/client_request_data.h"
#include "net/multi_client.h"
#include "net/rpc_client.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "standin/rpc_frames.h"
#include "standin/rpc_server.h"
#include "standin_cpu.h"

namespace kelvane::bench {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kSmallSize = 64;
inline constexpr size_t kLargeSize = 1 << 20;

// The procedures of the benchmark server.
inline constexpr uint32_t kBenchInterface = 77;
inline constexpr uint32_t kEchoProc = 1;      // the request's message and data back
inline constexpr uint32_t kMebibyteProc = 2;  // an empty message and a 1 MiB data part

// The stand-in server of the RPC benchmarks: a 64-byte echo and a 1 MiB data part, without
// recording (only counters) and without keep-alives.
inline std::unique_ptr<standin::RpcServer> MakeBenchServer() {
  standin::RpcServerOptions options;
  options.keep_alive_period = std::chrono::milliseconds(0);
  options.record = false;
  auto server = std::make_unique<standin::RpcServer>(options);
  server->SetHandler(kBenchInterface, kEchoProc, standin::RpcServer::EchoHandler());
  server->SetHandler(kBenchInterface, kMebibyteProc,
                     standin::RpcServer::FixedHandler(standin::ScriptedReply::Answer(
                         "", std::make_shared<const std::string>(kLargeSize, 'r'))));
  return server;
}

inline int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("cannot connect to the loopback port");
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

inline bool WriteAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

inline bool ReadAll(int fd, char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t got = recv(fd, bytes, size, 0);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// The raw server: one thread per connection reads requests of `request_size` bytes and answers
// each with `response_size` bytes in one write.
class RawServer {
 public:
  explicit RawServer(size_t response_size, size_t request_size = kSmallSize)
      : response_(response_size, 'r'), request_size_(request_size) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int peer = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        const int on = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        servers_.emplace_back([this, peer] {
          std::string request(request_size_, '\0');
          while (ReadAll(peer, request.data(), request.size()) &&
                 WriteAll(peer, response_.data(), response_.size())) {
          }
          close(peer);
        });
      }
    });
  }
  ~RawServer() {
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& server : servers_) server.join();
    close(listen_fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  const std::string response_;
  const size_t request_size_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> servers_;  // touched by the acceptor only, then joined
};

// Keeps `in_flight` requests outstanding on one connection: each response read is followed
// by the next request. `request` and `response_size` describe one call. One benchmark
// iteration is one call.
inline void PingPong(benchmark::State& state, int fd, const std::string& request,
                     size_t response_size, int in_flight) {
  std::string response(response_size, '\0');
  // Send times of the calls in flight, a ring indexed by call number.
  std::vector<Clock::time_point> sent_at(static_cast<size_t>(in_flight));
  std::vector<double> round_trips_us;
  round_trips_us.reserve(1 << 20);
  size_t next_sent = 0;
  size_t next_done = 0;
  const auto send_one = [&] {
    sent_at[next_sent % sent_at.size()] = Clock::now();
    next_sent++;
    return WriteAll(fd, request.data(), request.size());
  };
  for (int i = 0; i < in_flight; ++i) {
    if (!send_one()) state.SkipWithError("send failed");
  }
  for (auto _ : state) {
    if (!ReadAll(fd, response.data(), response.size())) {
      state.SkipWithError("receive failed");
      break;
    }
    const Clock::time_point now = Clock::now();
    if (round_trips_us.size() < round_trips_us.capacity()) {
      round_trips_us.push_back(
          std::chrono::duration<double, std::micro>(now - sent_at[next_done % sent_at.size()])
              .count());
    }
    next_done++;
    if (!send_one()) {
      state.SkipWithError("send failed");
      break;
    }
  }
  // Drain the calls still in flight, so the server is idle for the next benchmark.
  for (; next_done < next_sent; ++next_done) ReadAll(fd, response.data(), response.size());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(request.size() + response_size));
  ReportLatency(state, round_trips_us);
}

// The raw baselines: 64-byte ping-pong with `in_flight` calls outstanding, and 1 MiB
// responses to 64-byte requests, one at a time.
inline void RawTcpPingPong(benchmark::State& state, int in_flight) {
  RawServer server(kSmallSize);
  const int fd = ConnectLoopback(server.port());
  PingPong(state, fd, std::string(kSmallSize, 'q'), kSmallSize, in_flight);
  close(fd);
}

inline void RawTcpMebibyteResponse(benchmark::State& state) {
  RawServer server(kLargeSize);
  const int fd = ConnectLoopback(server.port());
  PingPong(state, fd, std::string(kSmallSize, 'q'), kLargeSize, 1);
  close(fd);
}

// The length of the response frame of `proc` on the benchmark server.
inline size_t ResponseFrameSize(uint32_t call_id, const std::string& message, size_t data_size) {
  return standin::BuildFramePrefix(standin::SuccessHeader(call_id), message, data_size).size() +
         data_size;
}

// A request text whose frame is `size` bytes.
inline std::string TextForFrameSize(size_t size) {
  for (size_t length = 0; length < size; ++length) {
    pbrpc::UserCredentials message;
    message.set_username(std::string(length, 'q'));
    rpc::ClientRequestData data(kBenchInterface, kEchoProc, 1, 1, nullptr, &message, {}, 0,
                                false, 0);
    data.SetRpcTarget("bench");
    data.SerializeToInternalBuffer();
    if (static_cast<size_t>(data.serialized_header().size()) >= size) {
      return std::string(length, 'q');
    }
  }
  return {};
}

// One call's serialised request frame, built once and sent many times: the frame prefix
// (marker, header, message), then `data_parts` payload views of `data_part_size` bytes each.
struct BenchFrame {
  BenchFrame(const rpc::TargetDescriptor& target, uint32_t call_id, uint32_t proc,
             const std::string& text, int data_parts = 0, int64_t data_part_size = 0)
      : payload(static_cast<size_t>(data_parts * data_part_size), 'd') {
    message.set_username(text);
    std::vector<BufferView> parts;
    for (int i = 0; i < data_parts; ++i) {
      parts.push_back(BufferView::ForceWrap(payload.data() + i * data_part_size, data_part_size));
    }
    data = std::make_unique<rpc::ClientRequestData>(kBenchInterface, proc, call_id, call_id,
                                                    nullptr, &message, parts, 0, false, 0);
    data->SetRpcTarget(target.rpc_target());
    data->SerializeToInternalBuffer();
    buffers = data->GetSendBuffers();
    for (const BufferView& view : buffers) size += view.size();
  }

  std::string payload;
  pbrpc::UserCredentials message;
  std::unique_ptr<rpc::ClientRequestData> data;
  std::vector<BufferView> buffers;
  int64_t size = 0;
};

// Calls kept in flight through an RpcClient. Each slot owns one prebuilt request frame with
// its own call id (so the slots spread over the socket clients as the call ids do); a
// completion records the slot's round trip and, while calls remain, sends the slot's next call
// from the completing thread, as an asynchronous caller chains its calls.
class ClientCalls {
 public:
  ClientCalls(rpc::RpcClient* client, const rpc::TargetDescriptor& target, uint32_t proc,
              const std::string& text, int in_flight)
      : client_(client), target_(target) {
    for (int i = 0; i < in_flight; ++i) {
      slots_.push_back(std::make_unique<Slot>(this, static_cast<uint32_t>(i + 1), proc, text));
    }
  }

  // Runs `calls` calls with the slots in flight; false when one failed.
  bool Run(int64_t calls) {
    {
      std::lock_guard lock(mutex_);
      remaining_to_send_ = calls;
      remaining_to_finish_ = calls;
      failed_ = false;
    }
    for (const auto& slot : slots_) {
      if (TakeSendTicket()) slot->Send();
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return remaining_to_finish_ == 0; });
    return !failed_;
  }

  std::vector<double> TakeRoundTrips() {
    std::vector<double> all;
    for (const auto& slot : slots_) {
      all.insert(all.end(), slot->round_trips_us.begin(), slot->round_trips_us.end());
      slot->round_trips_us.clear();
    }
    return all;
  }

  // The bytes of one request frame.
  int64_t request_size() const { return slots_.front()->frame.size; }

  // The first failure's text, for the benchmark's error.
  std::string failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  struct Slot : rpc::ClientRequestCallback {
    Slot(ClientCalls* owner, uint32_t call_id, uint32_t proc, const std::string& text)
        : owner(owner), call_id(call_id), frame(owner->target_, call_id, proc, text) {}

    void Send() {
      sent_at = Clock::now();
      owner->client_->SendRequest(std::make_shared<rpc::ClientRequest>(
          owner->target_, call_id, 0, false, frame.buffers, 60'000, this, nullptr));
    }
    void Finish(BufferView*, BufferView*, BufferView*, bool) override { Done(true, {}); }
    bool HandleInterimResponse(BufferView*, BufferView*, BufferView*, bool) override {
      return true;
    }
    void Fail(const pbrpc::RPCHeader::ErrorResponse& error, bool, bool) override {
      Done(false, error.error_message());
    }

    void Done(bool ok, const std::string& text) {
      if (round_trips_us.size() < (1u << 20)) {
        round_trips_us.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - sent_at).count());
      }
      if (ok && owner->TakeSendTicket()) Send();
      owner->Finished(ok, text);
    }

    ClientCalls* const owner;
    const uint32_t call_id;
    BenchFrame frame;
    Clock::time_point sent_at;
    std::vector<double> round_trips_us;  // one call of this slot at a time
  };

  bool TakeSendTicket() {
    std::lock_guard lock(mutex_);
    if (remaining_to_send_ == 0 || failed_) return false;
    remaining_to_send_--;
    return true;
  }

  void Finished(bool ok, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!ok) {
      if (!failed_) failure_ = text;
      failed_ = true;
      remaining_to_finish_ -= remaining_to_send_;
      remaining_to_send_ = 0;
    }
    if (--remaining_to_finish_ == 0) done_.notify_all();
  }

  rpc::RpcClient* const client_;
  const rpc::TargetDescriptor target_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::mutex mutex_;
  std::condition_variable done_;
  int64_t remaining_to_send_ = 0;    // guarded by mutex_
  int64_t remaining_to_finish_ = 0;  // guarded by mutex_
  bool failed_ = false;              // guarded by mutex_
  std::string failure_;              // guarded by mutex_
};

// One benchmark iteration is a batch of `calls_per_iteration` calls through a started
// `client` to `target`, so that the calls chain on the client's threads without the benchmark
// thread in between; items and bytes count calls. `request_frame_size` 0: an empty request
// message. `after_warm_up` runs once the connections are up, before the measured batches.
template <typename AfterWarmUp>
void ClientPingPong(benchmark::State& state, rpc::RpcClient& client,
                    const rpc::TargetDescriptor& target, uint32_t proc, size_t request_frame_size,
                    int in_flight, int64_t calls_per_iteration, int64_t response_size,
                    AfterWarmUp after_warm_up) {
  const std::string text = request_frame_size > 0 ? TextForFrameSize(request_frame_size) : "";
  ClientCalls calls(&client, target, proc, text, in_flight);
  // Connect first.
  if (!calls.Run(4 * in_flight)) {
    state.SkipWithError(("warm-up call failed: " + calls.failure()).c_str());
    return;
  }
  calls.TakeRoundTrips();
  after_warm_up();
  const int64_t standin_before = StandinCpuNanos();
  for (auto _ : state) {
    if (!calls.Run(calls_per_iteration)) {
      state.SkipWithError(("call failed: " + calls.failure()).c_str());
      break;
    }
  }
  ReportStandinCpu(state, standin_before, state.iterations() * calls_per_iteration);
  std::vector<double> round_trips = calls.TakeRoundTrips();
  state.SetItemsProcessed(state.iterations() * calls_per_iteration);
  state.SetBytesProcessed(state.iterations() * calls_per_iteration *
                          (calls.request_size() + response_size));
  ReportLatency(state, round_trips);
}

inline void ClientPingPong(benchmark::State& state, rpc::RpcClient& client,
                           const rpc::TargetDescriptor& target, uint32_t proc,
                           size_t request_frame_size, int in_flight, int64_t calls_per_iteration,
                           int64_t response_size) {
  ClientPingPong(state, client, target, proc, request_frame_size, in_flight, calls_per_iteration,
                 response_size, [] {});
}

// Calls through a started `Client` (made from `args`) to a fresh stand-in server, as
// ClientPingPong measures them; the client is stopped afterwards.
template <typename Client, typename... Args>
void ClientAgainstBenchServer(benchmark::State& state, uint32_t proc, size_t request_frame_size,
                              int in_flight, int64_t calls_per_iteration, int64_t response_size,
                              Args&&... args) {
  ScopedGlobalBufferPool pool;
  const auto server = MakeBenchServer();
  const rpc::TargetDescriptor target("127.0.0.1", server->port(), "bench", false, false);
  Client client(std::forward<Args>(args)...);
  client.Start();
  ClientPingPong(state, client, target, proc, request_frame_size, in_flight, calls_per_iteration,
                 response_size);
  client.Stop();
}

// The same through the socket client.
inline void MultiClientPingPong(benchmark::State& state, uint32_t proc, size_t request_frame_size,
                                int in_flight, int64_t calls_per_iteration,
                                int64_t response_size) {
  ClientAgainstBenchServer<rpc::MultiClient>(state, proc, request_frame_size, in_flight,
                                             calls_per_iteration, response_size, nullptr, nullptr,
                                             nullptr, 10, 10, 600,
                                             std::make_shared<rpc::SSLOptions>());
}

}  // namespace kelvane::bench
