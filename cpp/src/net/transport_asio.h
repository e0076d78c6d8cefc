// `rpc::TransportAsioImplementation`: the transport of one RPC connection over a TCP or TLS
// socket channel of the process's `AsioService`: name resolution, connect with a timeout,
// batched gather writes, and a receive path that cuts the stream into frames (FrameReader)
// and hands them to the receive handler. `rpc::TransportDummyImplementation` differs only in
// that its SyncSendRequest sends asynchronously.
//
// Ownership: one owner (a connection handle) holds the transport. Its state lives in an inner
// object that every pending operation shares, so destroying the transport while operations
// are queued is safe: they find it closed. Every socket the transport makes is tagged with the
// generation current when it was made (0 at construction, then the value each AsyncReset
// stores), and every send and receive report carries the generation of the socket it is about,
// so that the owner can ignore reports about a socket it has already replaced.
//
// Threads: every method may be called from any thread. The transport takes one io_context of
// the service (NextIoContext) and keeps all of its work there: its completions run on that
// one I/O thread ("K-asio-N"), so no step of a call hands over to another thread. The frames
// of one socket reach the receive handler in arrival order and one at a time (a read error
// comes after them); in high-throughput mode they are posted behind the next read instead of
// delivered at once. Frames are completed with asynchronous reads; an I/O thread reads
// synchronously only bytes that are already there (plain TCP only). Writes are queued per
// socket and go out one gather write at a time, in call order; a synchronous send on plain
// TCP with no write in progress is written on the caller's thread, with one system call when
// the socket takes the whole batch at once (the rest is queued first). While the frames of
// one read are handed out, the sends their handlers make on the transport's thread wait and
// then leave together in one gather write (plain TCP), reported after those deliveries.
//
// Callbacks run without any lock of the transport held, on these threads:
//  - connect callback: an I/O thread, or the caller's for a transport already closed;
//  - send callback: AsyncSendRequest: an I/O thread (the caller's for a closed transport or
//    one without socket). SyncSendRequest called off the service's I/O threads: the caller's
//    thread, before SyncSendRequest returns (it waits for the write). Called on one of the
//    service's I/O threads it cannot wait for work of that service: when the socket takes the
//    whole batch at once, the callback runs there before SyncSendRequest returns; otherwise it
//    behaves like AsyncSendRequest. Either way exactly one completion per batch;
//  - reset and close callbacks: the caller's thread, before the call returns.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "net/transport_interface.h"

namespace kelvane::rpc {

class AsioService;
class TargetDescriptor;

class TransportAsioImplementation : public TransportInterface {
 public:
  // Makes the first (unconnected) socket channel for the target's address, port and
  // encryption flag. Throws what AsioService::CreateChannel throws.
  TransportAsioImplementation(std::shared_ptr<AsioService> service, const TargetDescriptor& target,
                              int32_t connect_timeout_s);
  // Close, then releases the inner state; completions still queued keep it until they ran.
  ~TransportAsioImplementation() override;
  TransportAsioImplementation(const TransportAsioImplementation&) = delete;
  TransportAsioImplementation& operator=(const TransportAsioImplementation&) = delete;

  // Resolves, then tries each address in turn; arms the connect timer for each attempt.
  void AsyncConnect(ConnectCallback on_connected, AttemptHook on_attempt) override;
  void AsyncSendRequest(std::vector<uint32_t> call_ids,
                        std::vector<std::shared_ptr<ClientRequest>> requests,
                        SendCallback callback) override;
  // See the header comment for the thread of the callback. Requests without buffers, or whose
  // first buffer is shorter than a record marker, are fatal (they are the program's own).
  void SyncSendRequest(std::vector<uint32_t> call_ids,
                       std::vector<std::shared_ptr<ClientRequest>> requests,
                       SendCallback callback) override;
  // Off the I/O threads: writes the twelve zero bytes (behind writes already queued) and
  // returns the write's error text. On an I/O thread it queues them and returns success; a
  // failed write then shows on the receive path. "No socket" without a channel (after close).
  std::expected<void, std::string> SendEmptyRPC() override;
  // Takes effect for the next frame delivered. Safe at any time.
  void SetReceiveHandler(ReceiveHandler handler) override;
  // Replaces the socket (the old one is closed and released later on an I/O thread) and
  // forgets the endpoint. A closed transport stays closed and gets no new socket.
  void AsyncReset(int64_t* new_generation, std::function<void()> callback) override;
  // Closes for good: cancels resolution and the connect timer and closes the socket; then,
  // unless called on one of the service's I/O threads, waits up to 5 s for the operations in
  // progress (deliveries included) without holding any lock. Idempotent.
  void AsyncClose(std::function<void()> callback) override;

  std::string GetName() override;
  // "No endpoint" before the first resolution and after a reset.
  std::expected<std::string, std::string> GetEndpointAddress() override;
  std::expected<uint16_t, std::string> GetEndpointPort() override;
  // The getters below answer for the current channel; "No socket" after close.
  std::expected<std::string, std::string> GetRemoteAddress() override;
  std::expected<uint16_t, std::string> GetRemotePort() override;
  std::expected<std::string, std::string> GetLocalAddress() override;
  std::expected<uint16_t, std::string> GetLocalPort() override;
  std::expected<std::string, std::string> GetSocketDescription() override;
  std::expected<ChannelSecurityInformation, std::string> GetSecurityInfo() override;
  bool IsRdma() override { return false; }

 protected:
  // The send path of both send operations; `sync` as described for SyncSendRequest.
  void SendRequest(std::vector<uint32_t> call_ids,
                   std::vector<std::shared_ptr<ClientRequest>> requests, SendCallback callback,
                   bool sync);

 private:
  class Core;

  std::shared_ptr<Core> core_;
};

class TransportDummyImplementation : public TransportAsioImplementation {
 public:
  using TransportAsioImplementation::TransportAsioImplementation;

  // The asynchronous send: the callback always runs later on an I/O thread.
  void SyncSendRequest(std::vector<uint32_t> call_ids,
                       std::vector<std::shared_ptr<ClientRequest>> requests,
                       SendCallback callback) override;
};

}  // namespace kelvane::rpc
