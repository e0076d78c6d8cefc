// `rpc::TransportInterface`: the byte transport of one RPC connection as its owner (one
// `rpc::ConnectionHandle`) sees it: connect to one service address, write batches of
// serialised requests, hand every received frame (or the error that ended reading) to the
// receive handler, reset to a fresh socket, close for good. Each reset starts a new
// generation; every send and receive report carries the generation it belongs to, so that the
// owner can drop reports about an older socket. Implementations say on which threads their
// callbacks run; every method may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/channel_security_information.h"
#include "threads/request_trace.h"

namespace kelvane {
class BufferView;
}  // namespace kelvane

namespace kelvane::rpc {

class ClientRequest;

// The response number of a transport that does not number the responses of a call.
inline constexpr int32_t NO_RESPONSE_NUMBER = -1;

class TransportInterface {
 public:
  enum TransportError : int32_t {
    TRANSPORT_OK = 0,
    CONNECTION_CLOSED = 1,
    CONNECTION_FAILED = 2,
    // Not produced by the socket transport; kept so that the values match the wire of
    // other transports.
    TRANSPORT_ERROR_UNUSED = 3,
    CONNECT_TIMEOUT = 4,
    TLS_ERROR = 5,
  };

  // Called once per connection attempt, plus once more with CONNECT_TIMEOUT when the connect
  // timer expires first.
  using ConnectCallback = std::function<void(TransportError error, const std::string& text)>;
  // Called just before each connection attempt (after name resolution).
  using AttemptHook = std::function<void()>;
  // Called exactly once per batch, with all of its call ids.
  using SendCallback = std::function<void(const std::vector<uint32_t>& call_ids,
                                          TransportError error, const std::string& text,
                                          int64_t generation)>;
  // One received frame (header, message and data views; an empty header is a keep-alive
  // frame), or an error with three empty views and no trace. The views keep the frame's memory
  // alive as long as they are held. `trace` belongs to the transport and is valid during the
  // call only (may be null).
  using ReceiveHandler = std::function<void(
      TransportError error, const std::string& text, const BufferView& header,
      const BufferView& message, const BufferView& data, int64_t generation,
      int32_t response_number, TraceEventList* trace)>;

  virtual ~TransportInterface() = default;

  virtual void AsyncConnect(ConnectCallback on_connected, AttemptHook on_attempt) = 0;
  virtual void AsyncSendRequest(std::vector<uint32_t> call_ids,
                                std::vector<std::shared_ptr<ClientRequest>> requests,
                                SendCallback callback) = 0;
  virtual void SyncSendRequest(std::vector<uint32_t> call_ids,
                               std::vector<std::shared_ptr<ClientRequest>> requests,
                               SendCallback callback) = 0;
  // Writes a bare 12-byte record marker of zeros: the request for keep-alive frames.
  virtual std::expected<void, std::string> SendEmptyRPC() = 0;
  virtual void SetReceiveHandler(ReceiveHandler handler) = 0;
  // Stores the new generation in `*new_generation` before anything else, replaces the socket
  // and then calls `callback` once.
  virtual void AsyncReset(int64_t* new_generation, std::function<void()> callback) = 0;
  // Closes for good; `callback` runs once afterwards.
  virtual void AsyncClose(std::function<void()> callback) = 0;

  // "host:port" of the address the transport was made for.
  virtual std::string GetName() = 0;
  virtual std::expected<std::string, std::string> GetEndpointAddress() = 0;
  virtual std::expected<uint16_t, std::string> GetEndpointPort() = 0;
  virtual std::expected<std::string, std::string> GetRemoteAddress() = 0;
  virtual std::expected<uint16_t, std::string> GetRemotePort() = 0;
  virtual std::expected<std::string, std::string> GetLocalAddress() = 0;
  virtual std::expected<uint16_t, std::string> GetLocalPort() = 0;
  virtual std::expected<std::string, std::string> GetSocketDescription() = 0;
  virtual std::expected<ChannelSecurityInformation, std::string> GetSecurityInfo() = 0;
  virtual bool IsRdma() = 0;
};

}  // namespace kelvane::rpc
