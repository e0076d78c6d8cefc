/*
 * Plays both the sending peer and the RDMA hardware for a ReceiveMessageContext. BuildPacket lays
 * out a packet whose part entries point into local memory, Create checks it, ReadPart copies a
 * part to where an RDMA read would have put it, and RecordReadSuccess or RecordReadFailure reports
 * that read as ended. The last report makes the context deliver to the recording queue pair and
 * acknowledge, or drop the message. Tests release the context from its unique_ptr before the first
 * report and do not touch it after the last.
 */
#include "rdma/receive_message_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "base/exec_and_get_output.h"
#include "net/buffer_pool.h"
#include "net/buffer_view.h"
#include "net/rpc_frame.h"
#include "net/record_marker.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/queue_pair_generation.h"
#include "rdma/send_message_context.h"
#include "testing/log_capture.h"
#include "testing/regex_literal.h"

namespace kelvane::rdma {
namespace {

using ::kelvane::testing::RegexLiteral;

// Takes the queue pair's place as owner of the generation and keeps what it is told. The buffers
// are copied into strings, so the tests can compare them after the context has given up its
// memory.
class RecordingQueuePair : public QueuePairGenerationOwner {
 public:
  uint32_t GetQueuePairNumber() const override { return 9; }
  void OnDrainComplete(QueuePairGeneration*) override { ++drains; }
  void RouteReceivedMessage(int32_t packet_id, BufferView header, BufferView message,
                            BufferView data, int64_t generation_id,
                            int32_t response_number) override {
    routed_packet_id = packet_id;
    // Has three elements after a delivery, even when a piece is empty, so routed.empty() means
    // that nothing was delivered.
    routed = {std::string(header.data(), header.data() + header.size()),
              std::string(message.data(), message.data() + message.size()),
              std::string(data.data(), data.data() + data.size())};
    routed_generation = generation_id;
    routed_response = response_number;
  }
  void SendAck(AckId ack, int64_t) override { acks.push_back(ack.value()); }
  void FailConnection(const std::string& error) override { failures.push_back(error); }

  int drains = 0;
  int32_t routed_packet_id = -1;
  std::vector<std::string> routed;
  int64_t routed_generation = -1;
  int32_t routed_response = 0;
  std::vector<uint32_t> acks;
  std::vector<std::string> failures;
};

// A frame of the sender: marker, header, message and data bytes in local memory, cut into
// parts; the packet's table points at the parts, which the test "reads" with memcpy.
struct SenderSide {
  // The packet's entries hold raw addresses into this string and into table, so both must outlive
  // the reads.
  std::string frame;
  std::vector<std::pair<int64_t, int64_t>> pieces;  // offset, length in `frame`
  std::string table;                                // extended table bytes
  BufferView packet;
};

// The first 12 bytes are the marker, and header, message and data follow without gaps. The filler
// letter depends on the offset in the frame (offset 12 is m, 13 is n), so a piece cut a few bytes
// off does not compare equal.
std::string MakeFrame(uint32_t header_len, uint32_t message_len, uint32_t data_len) {
  std::string frame(12 + header_len + message_len + data_len, '\0');
  rpc::RecordMarker(header_len, message_len, data_len)
      .Serialize(reinterpret_cast<uint8_t*>(frame.data()));
  for (size_t i = 12; i < frame.size(); ++i) frame[i] = static_cast<char>('a' + i % 26);
  return frame;
}

// `direct` bytes of the frame travel in the packet; the rest as parts of `part_lengths`.
SenderSide BuildPacket(std::string frame, int64_t direct, std::vector<int64_t> part_lengths) {
  SenderSide side;
  side.frame = std::move(frame);
  // A packet has room for 638 entries. With more parts, entry 0 describes the table holding the
  // overflow and counts as a part itself, so 639 lengths make 640 parts.
  const bool extended = part_lengths.size() > 638;
  const int32_t parts = static_cast<int32_t>(part_lengths.size()) + (extended ? 1 : 0);
  int64_t offset = direct;
  for (int64_t length : part_lengths) {
    side.pieces.emplace_back(offset, length);
    offset += length;
  }
  // For three parts and 24 direct bytes this is 19 + 3 * 16 + 24 = 91. The extended form has a
  // fixed size and carries no direct bytes.
  const int64_t packet_size =
      extended ? kExtendedTablePacketSize : kMessageFormatSize + parts * kRdmaEntrySize + direct;
  side.packet = BufferView::CreateOwned(packet_size);
  uint8_t* packet = side.packet.data();
  MessageFormat header;
  SetVersion(&header, 1);
  SetFlags(&header, extended ? 1 : 0);
  header.num_rdma_parts = static_cast<uint16_t>(parts);
  header.packet_id = 77;
  header.response_number = 4;
  // Counts frame bytes only; the table's own bytes are not part of the total.
  header.total_rdma_data_size = static_cast<uint64_t>(offset - direct);
  header.WriteTo(packet);
  // Holds the entries from index 638 on: for 640 parts that is two entries, or 32 bytes.
  side.table.assign(extended ? (parts - 638) * 16 : 0, '\0');
  int32_t part = 0;
  if (extended) {
    MessageFormatRdmaEntry{reinterpret_cast<uint64_t>(side.table.data()),
                           static_cast<uint32_t>(side.table.size()), 1}
        .WriteTo(packet + kMessageFormatSize);
    part = 1;
  }
  for (const auto& [piece_offset, length] : side.pieces) {
    const MessageFormatRdmaEntry entry{
        reinterpret_cast<uint64_t>(side.frame.data() + piece_offset),
        static_cast<uint32_t>(length), 1};
    // Indexes below 638 lie in the packet and the rest in the table, counted from its start: part
    // 639 is at table offset 16.
    uint8_t* where = part < 638 ? packet + kMessageFormatSize + part * kRdmaEntrySize
                                : reinterpret_cast<uint8_t*>(side.table.data()) +
                                      (part - 638) * kRdmaEntrySize;
    entry.WriteTo(where);
    ++part;
  }
  // Direct bytes start right behind the last entry, so their position depends on the number of
  // parts.
  if (!extended) {
    std::memcpy(packet + kMessageFormatSize + parts * kRdmaEntrySize, side.frame.data(),
                static_cast<size_t>(direct));
  }
  return side;
}

// Does the work of one RDMA read without reporting it. ConsumeReadTarget is given a length but no
// offset, so parts have to be read in index order to land in their places.
void ReadPart(ReceiveMessageContext* context, int32_t index) {
  const MessageFormatRdmaEntry entry = context->GetPart(index);
  std::memcpy(context->ConsumeReadTarget(entry.length),
              reinterpret_cast<const void*>(entry.address), entry.length);
}

class ReceiveMessageContextTest : public ::testing::Test {
 protected:
  ScopedGlobalBufferPool pool_;
  RecordingQueuePair queue_pair_;
  // Declared after the queue pair it points to, so it is destroyed first.
  QueuePairGeneration generation_{&queue_pair_, false};

  // The drain can complete within this call only when no context holds the generation any more, so
  // this also catches a context that a test left unfinished.
  void TearDown() override {
    generation_.StartDrain();
    EXPECT_EQ(queue_pair_.drains, 1);
  }
};

// The frame has 12 + 5 + 7 + 300 = 324 bytes. The first 24, which are marker, header and message,
// travel in the packet, and the data comes as three parts of 100.
TEST_F(ReceiveMessageContextTest, ThreePartsDeliveredInOrderAfterTheThirdReadWithOneAck) {
  const std::string frame = MakeFrame(5, 7, 300);
  SenderSide side = BuildPacket(frame, 24, {100, 100, 100});
  std::string error;
  auto context = ReceiveMessageContext::Create(&generation_, AckId::CreateForMessage(3),
                                               side.packet, &error);
  ASSERT_NE(context, nullptr) << error;
  EXPECT_EQ(context->missing_parts(), 3);
  EXPECT_EQ(generation_.operations_in_progress(
                QueuePairGeneration::kReceiveWithRdmaPartsInProgress), 1);
  // The bytes of all three parts are in place before the first report, so what holds delivery back
  // below is the count of reports alone.
  for (int i = 0; i < 3; ++i) ReadPart(context.get(), i);
  ReceiveMessageContext* raw = context.release();
  raw->RecordReadSuccess(false);
  raw->RecordReadSuccess(false);
  EXPECT_TRUE(queue_pair_.routed.empty());
  raw->RecordReadSuccess(false);
  ASSERT_EQ(queue_pair_.routed.size(), 3u);
  // The marker ends at 12, the header at 17 and the message at 24, where the data begins.
  EXPECT_EQ(queue_pair_.routed[0], frame.substr(12, 5));
  EXPECT_EQ(queue_pair_.routed[1], frame.substr(17, 7));
  EXPECT_EQ(queue_pair_.routed[2], frame.substr(24));
  EXPECT_EQ(queue_pair_.routed_packet_id, 77);
  EXPECT_EQ(queue_pair_.routed_response, 4);
  EXPECT_EQ(queue_pair_.acks, std::vector<uint32_t>{3});
  EXPECT_EQ(generation_.operations_in_progress(
                QueuePairGeneration::kReceiveWithRdmaPartsInProgress), 0);
}

// The 639 lengths are the fewest that need a table, and they add up to 17 + 638 = 655 bytes.
std::vector<int64_t> ExtendedShape() {
  // Part 1 holds marker, header and message; 638 one-byte data parts follow.
  std::vector<int64_t> lengths(639, 1);
  lengths[0] = 12 + 2 + 3;
  return lengths;
}

TEST_F(ReceiveMessageContextTest, SixHundredFortyPartsReadTheTableFirst) {
  const std::string frame = MakeFrame(2, 3, 638);
  SenderSide side = BuildPacket(frame, 0, ExtendedShape());
  std::string error;
  auto context = ReceiveMessageContext::Create(&generation_, AckId::CreateForMessage(16),
                                               side.packet, &error);
  ASSERT_NE(context, nullptr) << error;
  EXPECT_TRUE(context->HasExtendedPartsTable());
  EXPECT_EQ(context->missing_parts(), 640);
  // Entry 0 is the table, so the parts named in the packet itself are 1 to 637.
  for (int i = 1; i < 638; ++i) ReadPart(context.get(), i);
  ReceiveMessageContext* raw = context.release();
  std::memcpy(raw->GetExtendedPartsTable().data(), side.table.data(), side.table.size());
  raw->RecordReadSuccess(true);
  // An empty text means the table is valid. It can be checked only after its bytes have arrived,
  // and entries 638 and 639 can be read only from then on.
  EXPECT_EQ(raw->ValidateExtendedPartsTable(), "");
  ReadPart(raw, 638);
  ReadPart(raw, 639);
  // With the table's report these make 639 of 640, so one is still missing and nothing may be
  // delivered yet.
  for (int i = 0; i < 638; ++i) raw->RecordReadSuccess(false);
  EXPECT_TRUE(queue_pair_.routed.empty());
  raw->RecordReadSuccess(false);
  ASSERT_EQ(queue_pair_.routed.size(), 3u);
  EXPECT_EQ(queue_pair_.routed[2], frame.substr(17));
  EXPECT_EQ(queue_pair_.acks, std::vector<uint32_t>{16});
}

TEST_F(ReceiveMessageContextTest, FailedTableReadDropsTheMessageWithoutAck) {
  SenderSide side = BuildPacket(MakeFrame(2, 3, 638), 0, ExtendedShape());
  std::string error;
  ReceiveMessageContext* raw = ReceiveMessageContext::Create(
      &generation_, AckId::CreateForMessage(2), side.packet, &error).release();
  ASSERT_NE(raw, nullptr) << error;
  raw->RecordReadFailure(true);
  // The failure takes off three of the 640: the table and the two parts that only the table
  // describes, whose reads can no longer be started.
  EXPECT_EQ(raw->missing_parts(), 637);
  // The other reads are under way when the table fails, so the context has to wait for their ends
  // before it lets go of the generation.
  for (int i = 0; i < 637; ++i) raw->RecordReadSuccess(false);
  EXPECT_TRUE(queue_pair_.routed.empty());
  EXPECT_TRUE(queue_pair_.acks.empty());
  EXPECT_EQ(generation_.operations_in_progress(
                QueuePairGeneration::kReceiveWithRdmaPartsInProgress), 0);
}

// Sizes the peer sent are refused before anything is allocated or registered.
TEST_F(ReceiveMessageContextTest, PeerSizesThatDoNotAddUpAreRefused) {
  // Offsets follow the little-endian layout of a 19-byte header and 16-byte entries whose length
  // is at byte 8. The first case raises the second entry from 100 to 200, so the parts sum to 400
  // against a total of 300. The third sets the top byte of the total, and the fourth clears both
  // bytes of the part count.
  const struct {
    const char* name;
    void (*corrupt)(uint8_t* packet);
    const char* reason;
  } kCases[] = {
      {"entries above the total",
       [](uint8_t* p) { p[19 + 16 + 8] = 200; }, "RDMA parts sum to"},
      {"zero length", [](uint8_t* p) { std::memset(p + 19 + 8, 0, 4); }, "has length 0"},
      {"total beyond the frame limit", [](uint8_t* p) { p[18] = 0x7f; },
       "exceeds the frame limit"},
      {"no parts", [](uint8_t* p) { p[1] = 0; p[2] = 0; }, "without RDMA parts"},
      {"bad version", [](uint8_t* p) { p[0] = 0x20; }, "Unknown version 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one corruption does not carry over into the next.
    SenderSide side = BuildPacket(MakeFrame(5, 7, 300), 24, {100, 100, 100});
    c.corrupt(side.packet.data());
    std::string error;
    EXPECT_EQ(ReceiveMessageContext::Create(&generation_, AckId::CreateForMessage(1),
                                            side.packet, &error),
              nullptr);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // Only the fixture's own hold is left: a refused packet must not keep the generation alive.
  EXPECT_EQ(generation_.num_owners(), 1);
}

TEST_F(ReceiveMessageContextTest, ExtendedTableChecksAndThePeerCount639) {
  // The correct length of the table entry is 32, for the two entries that do not fit in the
  // packet; 48 would mean three.
  SenderSide side = BuildPacket(MakeFrame(2, 3, 638), 0, ExtendedShape());
  // Table entry whose length is not that of the remaining entries.
  side.packet.data()[19 + 8] = 48;
  std::string error;
  EXPECT_EQ(ReceiveMessageContext::Create(&generation_, AckId::CreateForMessage(1), side.packet,
                                          &error), nullptr);
  EXPECT_NE(error.find("Extended parts table entry has length 48"), std::string::npos);
  // 639 parts with the flag never reaches the context's fatal assertion.
  side.packet.data()[1] = 0x7f;
  side.packet.data()[2] = 0x02;
  EXPECT_EQ(ReceiveMessageContext::Create(&generation_, AckId::CreateForMessage(1), side.packet,
                                          &error), nullptr);
  EXPECT_EQ(error, "Not enough RDMA parts for message with extended parts table: 639");

  // A table whose entries sum to more than the total is refused before its reads.
  SenderSide good = BuildPacket(MakeFrame(2, 3, 638), 0, ExtendedShape());
  auto context = ReceiveMessageContext::Create(&generation_, AckId::CreateForMessage(1),
                                               good.packet, &error);
  ASSERT_NE(context, nullptr) << error;
  // Raises the length of part 638 from 1 to 9, which lifts the sum from 655 to 663.
  good.table[8] = 9;
  std::memcpy(context->GetExtendedPartsTable().data(), good.table.data(), good.table.size());
  EXPECT_NE(context->ValidateExtendedPartsTable().find("RDMA parts sum to 663 of total 655"),
            std::string::npos);
  ReceiveMessageContext* raw = context.release();
  // Ends the refused message as a failed table read, then reports the 637 remaining reads, without
  // which TearDown's drain would not complete.
  raw->RecordReadFailure(true);
  for (int i = 0; i < 637; ++i) raw->RecordReadSuccess(false);
  EXPECT_TRUE(queue_pair_.acks.empty());
}

TEST_F(ReceiveMessageContextTest, PieceOutsideItsBufferFailsTheConnectionWithoutDelivery) {
  // The marker claims a longer message than the packet's direct data holds.
  std::string frame = MakeFrame(5, 7, 300);
  // The lengths still add up to 312, as before, so only the split is wrong: header and message now
  // end at 12 + 5 + 17 = 34, beyond the 24 bytes in the packet.
  rpc::RecordMarker(5, 17, 290).Serialize(reinterpret_cast<uint8_t*>(frame.data()));
  SenderSide side = BuildPacket(frame, 24, {100, 100, 100});
  std::string error;
  ReceiveMessageContext* raw = ReceiveMessageContext::Create(
      &generation_, AckId::CreateForMessage(5), side.packet, &error).release();
  // Create accepts the packet, because its part sizes are consistent; the marker's split is judged
  // only when the reads have ended.
  ASSERT_NE(raw, nullptr) << error;
  for (int i = 0; i < 3; ++i) ReadPart(raw, i);
  ::kelvane::testing::LogCapture capture;
  for (int i = 0; i < 3; ++i) raw->RecordReadSuccess(false);
  EXPECT_TRUE(queue_pair_.routed.empty());
  EXPECT_TRUE(queue_pair_.acks.empty());
  // One failure for the whole message, and no acknowledgement, so the sender is not told that it
  // arrived.
  ASSERT_EQ(queue_pair_.failures.size(), 1u);
  EXPECT_NE(queue_pair_.failures[0].find("Message buffer not fully contained"),
            std::string::npos);
  EXPECT_EQ(capture.Count("Message buffer not fully contained"), 1);
}

// With no direct bytes the marker itself is the first part, 12 bytes long, and header and message
// share the second, 4 + 6 bytes. The marker must then be looked for among the bytes read.
TEST_F(ReceiveMessageContextTest, AllPartsShapeFindsTheMarkerInTheDataBufferAndEmptyData) {
  const std::string frame = MakeFrame(4, 6, 0);
  SenderSide side = BuildPacket(frame, 0, {12, 10});
  std::string error;
  ReceiveMessageContext* raw = ReceiveMessageContext::Create(
      &generation_, AckId::CreateForMessage(7), side.packet, &error).release();
  ASSERT_NE(raw, nullptr) << error;
  ReadPart(raw, 0);
  ReadPart(raw, 1);
  raw->RecordReadSuccess(false);
  raw->RecordReadSuccess(false);
  ASSERT_EQ(queue_pair_.routed.size(), 3u);
  EXPECT_EQ(queue_pair_.routed[0], frame.substr(12, 4));
  EXPECT_EQ(queue_pair_.routed[1], frame.substr(16, 6));
  EXPECT_EQ(queue_pair_.routed[2], "");
}

// A frame of the library's own writer goes through a send context, the packet travels, and the
// receive context's reads and cut give back the header that protoc decodes.
TEST(ReceiveMessageContextRoundTripTest, LibraryFrameArrivesWhole) {
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kRegisteredTestVerbs);
  BufferPool* buffers = ScopedGlobalBufferPool::GetBufferPool();
  pbrpc::RPCHeader rpc_header;
  rpc_header.set_call_id(0x01020304);
  rpc_header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
  pbrpc::RPCHeader message;
  message.set_call_id(7);
  message.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
  BufferView prefix;
  // 20000 announces the data that follows the prefix, which is the two buffers of 10000 added
  // below.
  ASSERT_TRUE(rpc::SerializeRpcMessageToBuffer(rpc_header, &message, 20000, &prefix));
  std::vector<BufferView> frame = {prefix, buffers->AllocateView(10000),
                                   buffers->AllocateView(10000)};
  std::memset(frame[1].data(), 'x', 10000);
  std::memset(frame[2].data(), 'y', 10000);
  SendMessageContext send(12, 5, 0, -1, nullptr, frame, kMaxSendScatterGatherElements);
  ASSERT_TRUE(send.HasRdmaParts());
  ASSERT_EQ(send.ibv_sge_list_size(), 2);

  // The packet as the receiver gets it: the gathered scatter-gather elements.
  int64_t packet_size = 0;
  for (int i = 0; i < send.ibv_sge_list_size(); ++i) packet_size += send.sge_list()[i].length;
  // Joining the elements in list order gives the bytes the receiver would find in its buffer, so
  // the packet is no longer tied to the sender's element boundaries.
  BufferView packet = BufferView::CreateOwned(packet_size);
  int64_t offset = 0;
  for (int i = 0; i < send.ibv_sge_list_size(); ++i) {
    std::memcpy(packet.data() + offset, reinterpret_cast<const void*>(send.sge_list()[i].addr),
                send.sge_list()[i].length);
    offset += send.sge_list()[i].length;
  }
  RecordingQueuePair queue_pair;
  QueuePairGeneration generation(&queue_pair, false);
  std::string error;
  ReceiveMessageContext* raw = ReceiveMessageContext::Create(
      &generation, AckId::CreateForMessage(4), packet, &error).release();
  ASSERT_NE(raw, nullptr) << error;
  EXPECT_EQ(raw->GetPart(0).rkey, 456u);
  ReadPart(raw, 0);
  ReadPart(raw, 1);
  raw->RecordReadSuccess(false);
  raw->RecordReadSuccess(false);
  ASSERT_EQ(queue_pair.routed.size(), 3u);
  // The two parts come from separate buffers of the sender and must arrive as one continuous
  // piece, in order.
  EXPECT_EQ(queue_pair.routed[2], std::string(10000, 'x') + std::string(10000, 'y'));
  EXPECT_EQ(queue_pair.routed_packet_id, 12);
  EXPECT_EQ(queue_pair.acks, std::vector<uint32_t>{4});

  // The process id keeps test processes running side by side from sharing the file.
  const std::string path = ::testing::TempDir() + "/rdma_header_" + std::to_string(getpid());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before protoc opens it.
  std::ofstream(path, std::ios::binary) << queue_pair.routed[0];
  const ExecOutput decoded = ExecAndGetOutput(
      {"sh", "-c", std::string(KELVANE_PROTOC) + " --decode_raw < " + path},
      std::chrono::seconds(60));
  // Removed before the assertion, which leaves the test when decoding failed.
  std::remove(path.c_str());
  ASSERT_EQ(decoded.status, 0) << decoded.stderr_text;
  // protoc has no schema here and prints a fixed 32-bit field in hexadecimal, so the call id shows
  // with the digits it was set with.
  EXPECT_NE(decoded.stdout_text.find("1: 0x01020304"), std::string::npos) << decoded.stdout_text;
  // There is no fixture in this test, so the drain is started by hand before the generation is
  // destroyed.
  generation.StartDrain();
}

}  // namespace
}  // namespace kelvane::rdma
