// `WorkRequestId` packs the address of the object a work completion concerns and a 3-bit type
// into the 64-bit id of a work request, so completions are dispatched without a lookup.
// `AckId` is the 32-bit immediate data of a send: a message ACK id (top bit set) travels with
// a message that has RDMA parts, the same id without the flag acknowledges it. Plain values.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane::rdma {

class SendMessageContext;
class ReceiveMessageContext;
struct ClientReceiveBuffer;

}  // namespace kelvane::rdma

namespace kelvane {
class BufferView;
}

namespace kelvane::rdma {

class WorkRequestId {
 public:
  static constexpr uint64_t TYPE_MASK = 7;
  static constexpr uint64_t kKeepAliveBit = 8;

  enum class Type : uint64_t {
    UNINITIALIZED = 0,
    SEND_MESSAGE_WITHOUT_RDMA = 1,
    SEND_MESSAGE_WITH_RDMA = 2,
    SEND_ACK_OR_KEEPALIVE = 3,
    SERVER_RECEIVE = 4,
    CLIENT_RECEIVE = 5,
    RDMA_DATA_READ = 6,
    RDMA_EXTENDED_PARTS_TABLE_READ = 7,
  };

  WorkRequestId() = default;
  // From the id a work completion returns.
  explicit WorkRequestId(uint64_t value) : value_(value) {}

  // Fatal when the pointer is not 8-byte aligned or the type above 7.
  void Set(const void* pointer, Type type);

  static WorkRequestId ForSendMessage(const SendMessageContext* context, bool has_rdma_parts);
  static WorkRequestId ForServerReceive(const BufferView* view);
  static WorkRequestId ForClientReceive(const ClientReceiveBuffer* buffer);
  static WorkRequestId ForDataRead(const ReceiveMessageContext* context);
  static WorkRequestId ForExtendedPartsTableRead(const ReceiveMessageContext* context);
  // 3 for an acknowledgement, 11 for a keep-alive.
  static WorkRequestId ForAckOrKeepAlive(bool keep_alive);

  uint64_t value() const { return value_; }
  Type GetType() const { return static_cast<Type>(value_ & TYPE_MASK); }
  void* GetPointer() const { return reinterpret_cast<void*>(value_ & ~TYPE_MASK); }
  bool IsKeepAlive() const {
    return GetType() == Type::SEND_ACK_OR_KEEPALIVE && (value_ & kKeepAliveBit) != 0;
  }
  bool operator==(const WorkRequestId& other) const { return value_ == other.value_; }

  // Typed getters; a type mismatch is fatal.
  SendMessageContext* GetSendMessageContext() const;
  ClientReceiveBuffer* GetClientReceiveBuffer() const;
  ReceiveMessageContext* GetReceiveMessageContext() const;
  BufferView* GetServerReceiveBuffer() const;

  static const char* TypeName(Type type);
  // "WorkRequestID(type: Send Ack or Keepalive, pointer: 0)".
  std::string ToString() const;

 private:
  uint64_t value_ = 0;
};

class AckId {
 public:
  static constexpr uint32_t MESSAGE_FLAG = 0x80000000u;

  AckId() = default;
  explicit AckId(uint32_t value) : value_(value) {}

  // id | MESSAGE_FLAG; fatal when `id` already has the flag.
  static AckId CreateForMessage(uint32_t id);
  // The acknowledgement of a message ACK id; fatal when it is none.
  static AckId CreateForAck(AckId message_ack_id);

  // Immediate data travels in network byte order.
  static AckId FromImmediateData(uint32_t big_endian);
  uint32_t ToImmediateData() const;

  uint32_t value() const { return value_; }
  bool IsMessage() const { return (value_ & MESSAGE_FLAG) != 0; }
  bool IsAck() const { return !IsMessage(); }
  uint32_t id() const { return value_ & ~MESSAGE_FLAG; }
  bool operator==(const AckId& other) const { return value_ == other.value_; }

 private:
  uint32_t value_ = 0;
};

}  // namespace kelvane::rdma
