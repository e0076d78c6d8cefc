// A scriptable `rpc::TransportInterface` for tests of its owner (the connection handle). The
// transport itself is a thin shell that the owner owns; everything it is asked to do is
// recorded in a `FakeTransportControl` that the test shares, and the test completes connects,
// sends, resets and closes and injects received frames through it, on its own thread. Every
// completion is called without a lock and without touching the shell, so the owner may
// destroy the transport from inside a callback. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/transport_interface.h"
#include "pbrpc/RPC.pb.h"
#include "threads/mutex.h"

namespace kelvane::testing {

class FakeTransportControl {
 public:
  using TransportError = rpc::TransportInterface::TransportError;

  // One batch handed to the transport.
  struct Batch {
    std::vector<uint32_t> call_ids;
    std::vector<std::shared_ptr<rpc::ClientRequest>> requests;
    bool sync = false;
    std::thread::id thread;  // the thread that handed it over
  };

  // "<host>:<port>" is the transport's name.
  FakeTransportControl(std::string host, uint16_t port);

  // -- What the owner asked for.
  int connect_calls() const;
  int reset_calls() const;
  int close_calls() const;
  int empty_rpc_calls() const;
  // Every batch so far, in order.
  std::vector<Batch> batches() const;
  size_t pending_connects() const;
  size_t pending_sends() const;
  size_t pending_resets() const;
  size_t pending_closes() const;
  // The current generation (0, then one more per reset).
  int64_t generation() const;
  bool transport_destroyed() const;
  // Waits until `count` batches were handed over in all; false after `timeout`.
  bool WaitForBatches(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // -- Completing, oldest first, on the calling thread.
  // Runs the attempt hook of the oldest pending connect (when it has one) without completing it.
  void RunAttemptHook();
  // Completes the oldest pending connect; with TRANSPORT_OK the transport counts as connected
  // (its socket getters answer) until the next reset or close.
  void CompleteConnect(TransportError error = rpc::TransportInterface::TRANSPORT_OK,
                       const std::string& text = "");
  // Reports on the oldest pending connect and leaves it pending, as a transport whose connect
  // timer fires before the attempt ends does.
  void ReportConnect(TransportError error, const std::string& text);
  // Completes the oldest pending batch with the current generation (or `generation`).
  void CompleteSend(TransportError error = rpc::TransportInterface::TRANSPORT_OK,
                    const std::string& text = "", int64_t generation = -1);
  void CompleteReset();
  void CompleteClose();

  // -- Received data, handed to the receive handler on the calling thread. `generation` -1
  // means the current one.
  void ReceiveFrame(const pbrpc::RPCHeader& header, const std::string& message,
                    const std::string& data = "",
                    int32_t response_number = rpc::NO_RESPONSE_NUMBER, int64_t generation = -1);
  // Raw parts: header and message areas with their checksum records.
  void ReceiveParts(const std::string& header_area, const std::string& message_area,
                    const std::string& data, int32_t response_number, int64_t generation);
  void ReceiveKeepAlive();
  void ReceiveError(TransportError error, const std::string& text, int64_t generation = -1);
  bool has_receive_handler() const;

  // -- Behaviour.
  // Sync sends complete with success inside SyncSendRequest (default false: pending).
  void set_complete_sync_sends_inline(bool inline_completion);
  // Resets complete inside AsyncReset, as the socket transport does (default true).
  void set_complete_resets_inline(bool inline_completion);
  // Closes complete inside AsyncClose (default true).
  void set_complete_closes_inline(bool inline_completion);
  void set_empty_rpc_result(std::expected<void, std::string> result);
  // The resolved endpoint (what GetEndpointAddress/Port answer); unset: "No endpoint".
  void set_endpoint(const std::string& address, uint16_t port);
  void clear_endpoint();
  // Whether the socket getters answer (set by a successful connect, cleared by reset/close).
  void set_connected(bool connected);
  void set_rdma(bool rdma);

 private:
  friend class FakeTransport;
  struct Connect {
    rpc::TransportInterface::ConnectCallback on_connected;
    rpc::TransportInterface::AttemptHook on_attempt;
  };
  struct PendingSend {
    std::vector<uint32_t> call_ids;
    rpc::TransportInterface::SendCallback callback;
  };

  // Called by the shell.
  void OnAsyncConnect(rpc::TransportInterface::ConnectCallback on_connected,
                      rpc::TransportInterface::AttemptHook on_attempt);
  void OnSend(std::vector<uint32_t> call_ids,
              std::vector<std::shared_ptr<rpc::ClientRequest>> requests,
              rpc::TransportInterface::SendCallback callback, bool sync);
  std::expected<void, std::string> OnSendEmptyRpc();
  void OnSetReceiveHandler(rpc::TransportInterface::ReceiveHandler handler);
  void OnAsyncReset(int64_t* new_generation, std::function<void()> callback);
  void OnAsyncClose(std::function<void()> callback);
  void OnDestroyed();
  rpc::TransportInterface::ReceiveHandler CopyReceiveHandler() const;

  const std::string host_;
  const uint16_t port_;
  mutable Mutex mutex_;
  ConditionVariable changed_;  // waited on with mutex_ for new batches
  // All guarded by mutex_.
  int connect_calls_ = 0;
  int reset_calls_ = 0;
  int close_calls_ = 0;
  int empty_rpc_calls_ = 0;
  std::vector<Batch> batches_;
  std::deque<Connect> connects_;
  std::deque<PendingSend> sends_;
  std::deque<std::function<void()>> resets_;
  std::deque<std::function<void()>> closes_;
  int64_t generation_ = 0;
  bool destroyed_ = false;
  bool sync_inline_ = false;
  bool reset_inline_ = true;
  bool close_inline_ = true;
  std::expected<void, std::string> empty_rpc_result_;
  std::string endpoint_address_;
  uint16_t endpoint_port_ = 0;
  bool has_endpoint_ = false;
  bool connected_ = false;
  bool rdma_ = false;
  rpc::TransportInterface::ReceiveHandler receive_handler_;
};

// The transport the owner owns; forwards everything to its control.
class FakeTransport : public rpc::TransportInterface {
 public:
  explicit FakeTransport(std::shared_ptr<FakeTransportControl> control);
  ~FakeTransport() override;

  void AsyncConnect(ConnectCallback on_connected, AttemptHook on_attempt) override;
  void AsyncSendRequest(std::vector<uint32_t> call_ids,
                        std::vector<std::shared_ptr<rpc::ClientRequest>> requests,
                        SendCallback callback) override;
  void SyncSendRequest(std::vector<uint32_t> call_ids,
                       std::vector<std::shared_ptr<rpc::ClientRequest>> requests,
                       SendCallback callback) override;
  std::expected<void, std::string> SendEmptyRPC() override;
  void SetReceiveHandler(ReceiveHandler handler) override;
  void AsyncReset(int64_t* new_generation, std::function<void()> callback) override;
  void AsyncClose(std::function<void()> callback) override;
  std::string GetName() override;
  std::expected<std::string, std::string> GetEndpointAddress() override;
  std::expected<uint16_t, std::string> GetEndpointPort() override;
  std::expected<std::string, std::string> GetRemoteAddress() override;
  std::expected<uint16_t, std::string> GetRemotePort() override;
  std::expected<std::string, std::string> GetLocalAddress() override;
  std::expected<uint16_t, std::string> GetLocalPort() override;
  std::expected<std::string, std::string> GetSocketDescription() override;
  std::expected<ChannelSecurityInformation, std::string> GetSecurityInfo() override;
  bool IsRdma() override;

  // What the socket getters answer while connected.
  static constexpr const char* kLocalAddress = "127.0.0.1";
  static constexpr uint16_t kLocalPort = 40000;
  static constexpr const char* kSocketDescription = "fd 7";

 private:
  const std::shared_ptr<FakeTransportControl> control_;
};

}  // namespace kelvane::testing
