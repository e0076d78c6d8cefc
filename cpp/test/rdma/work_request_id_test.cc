/*
 * Checks how a work request ID packs an aligned pointer and a three-bit type into one integer, and
 * how an ack ID marks messages with its top bit. The tests go from factory to raw value and back,
 * then use death tests to pin the exact conditions that reject bad input. EXPECT_DEATH runs its
 * statement in a child process, so the objects under test stay usable afterwards.
 */
#include "rdma/work_request_id.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "testing/regex_literal.h"

namespace kelvane::rdma {
namespace {

using ::kelvane::testing::RegexLiteral;

TEST(WorkRequestIdTest, AckAndKeepAliveIdsCarryNoPointer) {
  // The type sits in the low three bits, here 3. A keepalive also sets the next bit, so 8 + 3 =
  // 11.
  const WorkRequestId ack = WorkRequestId::ForAckOrKeepAlive(false);
  const WorkRequestId keep_alive = WorkRequestId::ForAckOrKeepAlive(true);
  EXPECT_EQ(ack.value(), 3u);
  EXPECT_EQ(keep_alive.value(), 11u);
  EXPECT_EQ(ack.GetType(), WorkRequestId::Type::SEND_ACK_OR_KEEPALIVE);
  EXPECT_EQ(keep_alive.GetType(), WorkRequestId::Type::SEND_ACK_OR_KEEPALIVE);
  EXPECT_FALSE(ack.IsKeepAlive());
  EXPECT_TRUE(keep_alive.IsKeepAlive());
  EXPECT_EQ(ack.GetPointer(), nullptr);
  EXPECT_NE(ack.ToString().find("WorkRequestID(type: Send Ack or Keepalive, pointer: "),
            std::string::npos);
}

TEST(WorkRequestIdTest, PointerAndTypeRoundTripThroughTheRawValue) {
  // Eight-byte alignment leaves the low three address bits zero for the type. The test uses only
  // the address and never reads through the cast pointers.
  alignas(8) static char object[8];
  const auto* context = reinterpret_cast<const ReceiveMessageContext*>(object);
  const WorkRequestId id(WorkRequestId::ForExtendedPartsTableRead(context).value());
  EXPECT_EQ(id.GetType(), WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ);
  EXPECT_EQ(id.GetReceiveMessageContext(), context);
  EXPECT_EQ(id, WorkRequestId::ForExtendedPartsTableRead(context));
  EXPECT_DEATH(id.GetSendMessageContext(),
               RegexLiteral("GetType() == Type::SEND_MESSAGE_WITH_RDMA"));
  EXPECT_DEATH(id.GetClientReceiveBuffer(), RegexLiteral("GetType() == Type::CLIENT_RECEIVE"));
  EXPECT_DEATH(id.GetServerReceiveBuffer(), RegexLiteral("GetType() == Type::SERVER_RECEIVE"));
  EXPECT_EQ(WorkRequestId::ForSendMessage(
                reinterpret_cast<const SendMessageContext*>(object), true).GetType(),
            WorkRequestId::Type::SEND_MESSAGE_WITH_RDMA);
}

TEST(WorkRequestIdTest, MisalignedPointerAndTypeAboveSevenAreFatal) {
  WorkRequestId id;
  // 0x1004 & 7 is 4, so the pointer would overwrite type bits.
  EXPECT_DEATH(id.Set(reinterpret_cast<void*>(uintptr_t{0x1004}),
                      WorkRequestId::Type::RDMA_DATA_READ),
               RegexLiteral("(reinterpret_cast<uint64_t>(pointer) & TYPE_MASK) == 0"));
  // 8 needs a fourth bit, which would spill into the pointer part.
  EXPECT_DEATH(id.Set(nullptr, static_cast<WorkRequestId::Type>(8)),
               RegexLiteral("(static_cast<uint64_t>(type) & ~TYPE_MASK) == 0"));
}

TEST(AckIdTest, MessageAndAckForms) {
  EXPECT_EQ(AckId::CreateForAck(AckId::CreateForMessage(5)).value(), 5u);
  EXPECT_TRUE(AckId::CreateForMessage(5).IsMessage());
  EXPECT_EQ(AckId::CreateForMessage(5).id(), 5u);
  // Message 1 is 0x80000001 with its flag, and the immediate data holds it in network byte order:
  // 80 00 00 01 in memory on any host.
  const uint32_t immediate = AckId::CreateForMessage(1).ToImmediateData();
  uint8_t bytes[4];
  std::memcpy(bytes, &immediate, 4);
  EXPECT_EQ(bytes[0], 0x80);
  EXPECT_EQ(bytes[1], 0x00);
  EXPECT_EQ(bytes[2], 0x00);
  EXPECT_EQ(bytes[3], 0x01);
  EXPECT_EQ(AckId::FromImmediateData(immediate), AckId::CreateForMessage(1));
  // A plain 5 lacks the top bit, so it is already an ack and cannot be acknowledged.
  EXPECT_DEATH(AckId::CreateForAck(AckId(5)), RegexLiteral("messageAckID.IsMessage()"));
  EXPECT_DEATH(AckId::CreateForMessage(0x80000001u),
               RegexLiteral("(as_uint & MESSAGE_FLAG) == 0"));
}

}  // namespace
}  // namespace kelvane::rdma
