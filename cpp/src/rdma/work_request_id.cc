/*
 * Packs what a completion handler needs into the integers that verbs carries unchanged. A work
 * request id holds a pointer with its type in spare low bits: the For functions build it through
 * Set when posting, and the matching getter checks the type before casting the pointer back. Ack
 * and keep-alive sends have no object behind them and store only flags. AckId does the same for
 * the 32-bit immediate data, telling messages from acks by a flag bit and converting to network
 * byte order at the edge.
 */
#include "rdma/work_request_id.h"

#include <arpa/inet.h>

#include <sstream>

#include "util/logging.h"

namespace kelvane::rdma {

// Type and address share one integer, so the pointer must be aligned enough to leave the mask bits
// zero. With a mask of 7, for instance, 0x1008 would pass and 0x100c would not. The second check
// keeps a type value from spilling into the address.
void WorkRequestId::Set(const void* pointer, Type type) {
  KCHECK_AS((reinterpret_cast<uint64_t>(pointer) & TYPE_MASK) == 0,
            "(reinterpret_cast<uint64_t>(pointer) & TYPE_MASK) == 0");
  KCHECK_AS((static_cast<uint64_t>(type) & ~TYPE_MASK) == 0,
            "(static_cast<uint64_t>(type) & ~TYPE_MASK) == 0");
  value_ = reinterpret_cast<uint64_t>(pointer) | static_cast<uint64_t>(type);
}

// Both variants carry the same kind of pointer and are read back by the same getter; the type
// alone records whether RDMA parts were involved.
WorkRequestId WorkRequestId::ForSendMessage(const SendMessageContext* context,
                                            bool has_rdma_parts) {
  WorkRequestId id;
  id.Set(context, has_rdma_parts ? Type::SEND_MESSAGE_WITH_RDMA : Type::SEND_MESSAGE_WITHOUT_RDMA);
  return id;
}

// The id does not own or extend the life of the object it points to, so the buffer must outlive
// the work request. The same holds for every id built from a pointer.
WorkRequestId WorkRequestId::ForServerReceive(const BufferView* view) {
  WorkRequestId id;
  id.Set(view, Type::SERVER_RECEIVE);
  return id;
}

WorkRequestId WorkRequestId::ForClientReceive(const ClientReceiveBuffer* buffer) {
  WorkRequestId id;
  id.Set(buffer, Type::CLIENT_RECEIVE);
  return id;
}

WorkRequestId WorkRequestId::ForDataRead(const ReceiveMessageContext* context) {
  WorkRequestId id;
  id.Set(context, Type::RDMA_DATA_READ);
  return id;
}

WorkRequestId WorkRequestId::ForExtendedPartsTableRead(const ReceiveMessageContext* context) {
  WorkRequestId id;
  id.Set(context, Type::RDMA_EXTENDED_PARTS_TABLE_READ);
  return id;
}

// Bypasses Set because there is no pointer to store, so the pointer getters refuse such an id by
// its type.
WorkRequestId WorkRequestId::ForAckOrKeepAlive(bool keep_alive) {
  return WorkRequestId(static_cast<uint64_t>(Type::SEND_ACK_OR_KEEPALIVE) |
                       (keep_alive ? kKeepAliveBit : 0));
}

// The cast from an untyped pointer cannot be verified by the compiler; the type check is what
// makes it match the class that was stored. The result is mutable although the id was built from a
// pointer to const.
SendMessageContext* WorkRequestId::GetSendMessageContext() const {
  KCHECK_AS(GetType() == Type::SEND_MESSAGE_WITH_RDMA ||
                GetType() == Type::SEND_MESSAGE_WITHOUT_RDMA,
            "GetType() == Type::SEND_MESSAGE_WITH_RDMA || GetType() == "
            "Type::SEND_MESSAGE_WITHOUT_RDMA");
  return static_cast<SendMessageContext*>(GetPointer());
}

ClientReceiveBuffer* WorkRequestId::GetClientReceiveBuffer() const {
  KCHECK_AS(GetType() == Type::CLIENT_RECEIVE, "GetType() == Type::CLIENT_RECEIVE");
  return static_cast<ClientReceiveBuffer*>(GetPointer());
}

ReceiveMessageContext* WorkRequestId::GetReceiveMessageContext() const {
  KCHECK_AS(GetType() == Type::RDMA_DATA_READ ||
                GetType() == Type::RDMA_EXTENDED_PARTS_TABLE_READ,
            "GetType() == Type::RDMA_DATA_READ || GetType() == "
            "Type::RDMA_EXTENDED_PARTS_TABLE_READ");
  return static_cast<ReceiveMessageContext*>(GetPointer());
}

BufferView* WorkRequestId::GetServerReceiveBuffer() const {
  KCHECK_AS(GetType() == Type::SERVER_RECEIVE, "GetType() == Type::SERVER_RECEIVE");
  return static_cast<BufferView*>(GetPointer());
}

const char* WorkRequestId::TypeName(Type type) {
  switch (type) {
    case Type::UNINITIALIZED: return "Uninitialized";
    case Type::SEND_MESSAGE_WITHOUT_RDMA: return "Send Message without RDMA";
    case Type::SEND_MESSAGE_WITH_RDMA: return "Send Message with RDMA";
    case Type::SEND_ACK_OR_KEEPALIVE: return "Send Ack or Keepalive";
    case Type::SERVER_RECEIVE: return "Server Receive";
    case Type::CLIENT_RECEIVE: return "Client Receive";
    case Type::RDMA_DATA_READ: return "RDMA Data Read";
    case Type::RDMA_EXTENDED_PARTS_TABLE_READ: return "RDMA Extended Parts Table Read";
  }
  // Reached only for a bit pattern that matches no enumerator. Leaving out a default case lets the
  // compiler warn when a new type has no name.
  return "Uninitialized";
}

std::string WorkRequestId::ToString() const {
  std::ostringstream out;
  out << "WorkRequestID(type: " << TypeName(GetType()) << ", pointer: " << GetPointer() << ")";
  return out.str();
}

// The flag bit must be free in the number, otherwise the id could not be recovered from the
// combined value.
AckId AckId::CreateForMessage(uint32_t id) {
  const uint32_t as_uint = id;
  KCHECK((as_uint & MESSAGE_FLAG) == 0);
  return AckId(as_uint | MESSAGE_FLAG);
}

// Accepts only a message's id, so an ack can never be acknowledged in turn.
AckId AckId::CreateForAck(AckId message_ack_id) {
  KCHECK_AS(message_ack_id.IsMessage(), "messageAckID.IsMessage()");
  return AckId(message_ack_id.id());
}

// Immediate data travels in network byte order: on a little-endian host the value 1 is sent as
// 0x01000000 and turned back into 1 here.
AckId AckId::FromImmediateData(uint32_t big_endian) { return AckId(ntohl(big_endian)); }

uint32_t AckId::ToImmediateData() const { return htonl(value_); }

}  // namespace kelvane::rdma
