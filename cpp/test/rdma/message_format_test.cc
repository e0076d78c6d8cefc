/*
 * Checks how the message header and its table of RDMA entries are written, validated and
 * summarized. Packets come from the project's own encoder and, independently, from Python's struct
 * module and a fixed hex string, so an error shared by encoder and decoder would still show. The
 * header takes 19 bytes and each entry 16, and most expected sizes and offsets follow from these
 * two numbers. Refused packets are judged both by the result and by the text they log.
 */
#include "rdma/message_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/exec_and_get_output.h"
#include "testing/log_capture.h"
#include "testing/regex_literal.h"

namespace kelvane::rdma {
namespace {

using ::kelvane::testing::LogCapture;
using ::kelvane::testing::RegexLiteral;

// Builds a packet of exactly the given length whose header may claim something else. The buffer
// starts with at least 19 bytes because WriteTo fills a whole header; cutting it afterwards gives
// the truncated cases, such as 18 or 0 bytes. The high half of first_byte is the version and the
// low half the flags.
std::vector<uint8_t> PacketWith(uint8_t first_byte, uint16_t parts, int64_t length) {
  std::vector<uint8_t> packet(static_cast<size_t>(std::max<int64_t>(length, 19)), 0);
  MessageFormat header;
  header.version_flags = first_byte;
  header.num_rdma_parts = parts;
  header.packet_id = 9;
  header.WriteTo(packet.data());
  packet.resize(static_cast<size_t>(length));
  return packet;
}

TEST(MessageFormatTest, ReceiptCheckGivesTheResultsAndTexts) {
  // Without the extended table a packet needs 19 + 16 * parts bytes: 638 parts take 10227 and 639
  // take 10243. So 639 parts in 10240 bytes are too short, while in 10243 bytes the size passes
  // and the count is refused. With the extended table the size must be exactly 10227 and is
  // checked before the count, which is why five bytes with no parts gives the size message.
  const struct {
    uint8_t first_byte;
    uint16_t parts;
    int64_t length;
    const char* reason;  // empty: valid
  } kCases[] = {
      {0x21, 0, 19, "Unknown version 2"},
      {0x13, 0, 19, "Unknown flags 3"},
      {0x12, 0, 19, "Unknown flags 2"},
      {0x10, 638, 10227, ""},
      {0x10, 639, 10240, "Message without extended parts table too short"},
      {0x10, 639, 10243, "Too many RDMA parts for message without extended parts table: 639"},
      {0x11, 640, 10228, "Incorrect size for message with exteded parts table: 10228"},
      {0x11, 639, 10227, "Not enough RDMA parts for message with extended parts table: 639"},
      {0x11, 640, 10227, ""},
      {0x10, 0, 19, ""},
      {0x10, 0, 18, "Message without extended parts table too short"},
      {0x10, 0, 0, "Message without extended parts table too short"},
      {0x11, 0, 5, "Incorrect size for message with exteded parts table: 5"},
      {0x10, 2, 50, "Message without extended parts table too short"},
  };
  for (const auto& c : kCases) {
    // The byte is promoted to int, so the trace shows it as a decimal number: 0x21 appears as 33.
    SCOPED_TRACE(std::to_string(c.first_byte) + "/" + std::to_string(c.parts) + "/" +
                 std::to_string(c.length));
    const std::vector<uint8_t> packet = PacketWith(c.first_byte, c.parts, c.length);
    LogCapture capture;
    const bool valid = ParseMessageFormat(packet.data(), c.length);
    EXPECT_EQ(valid, std::string(c.reason).empty());
    if (!valid) {
      // The reason must be logged once, not merely be present.
      EXPECT_EQ(capture.Count(c.reason), 1);
    }
  }
}

TEST(MessageFormatTest, HeaderBytesAreLittleEndianAtTheirOffsets) {
  MessageFormat header;
  SetVersion(&header, 1);
  SetFlags(&header, 0);
  EXPECT_EQ(header.version_flags, 0x10);
  // Changing the flags must leave the version in the upper half of the byte alone.
  SetFlags(&header, 1);
  EXPECT_EQ(header.version_flags, 0x11);
  header.num_rdma_parts = 0x0102;
  header.packet_id = 0x03040506;
  header.response_number = -1;
  header.total_rdma_data_size = 0x0708090a0b0c0d0eull;
  uint8_t bytes[19];
  header.WriteTo(bytes);
  const std::vector<uint8_t> expected = {0x11, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03,
                                         0xff, 0xff, 0xff, 0xff, 0x0e, 0x0d, 0x0c,
                                         0x0b, 0x0a, 0x09, 0x08, 0x07};
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 19), expected);
  const MessageFormat back = MessageFormat::ReadFrom(bytes);
  EXPECT_EQ(back.total_rdma_data_size, header.total_rdma_data_size);
  EXPECT_EQ(back.response_number, -1);
  // With the extended table flag the offset is fixed and ignores the part count; 258 parts would
  // otherwise give 19 + 16 * 258 = 4147.
  EXPECT_EQ(GetDirectDataOffset(back), 10227);
  header.version_flags = 0x10;
  header.num_rdma_parts = 2;
  EXPECT_EQ(GetDirectDataOffset(header), 19 + 32);
}

TEST(MessageFormatTest, SummaryListsTheEntriesThatWereReceived) {
  std::vector<uint8_t> packet = PacketWith(0x10, 2, 19 + 32);
  // Byte 3 is the lowest byte of the packet id, after one byte of version and flags and two of
  // part count, so the id changes from 9 to 7.
  packet[3] = 7;
  MessageFormatRdmaEntry entry{0x1000, 4096, 5};
  entry.WriteTo(packet.data() + 19);
  entry.length = 100;
  entry.WriteTo(packet.data() + 35);
  EXPECT_EQ(MessageFormatSummary(packet.data(), 51), "id=7,data,rdma=2x(+4096,+100,)");
  // One byte short of the second entry, which ends at 51. Only whole entries are listed, though
  // the count still shows what the header claims.
  EXPECT_EQ(MessageFormatSummary(packet.data(), 50), "id=7,data,rdma=2x(+4096,)");
  // Flag 1 makes the summary say ack instead of data.
  packet[0] = 0x11;
  EXPECT_EQ(MessageFormatSummary(packet.data(), 19), "id=7,ack,rdma=2x()");
}

// Reads two digits at a time and ignores an odd character at the end. That drops the newline
// python prints: 114 digits and a newline give 57 bytes.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Packets laid out by python's struct module, independently of our encoder.
TEST(MessageFormatTest, PacketsBuiltByPythonStructParse) {
  // The '<' in the formats means little-endian without padding, which is what makes the header 19
  // bytes and each entry 16.
  const ExecOutput output = ExecAndGetOutput(
      {"python3", "-c",
       "import struct\n"
       "h = struct.pack('<BHIiQ', 0x10, 2, 7, -1, 4196)\n"
       "e = struct.pack('<QII', 0x1000, 4096, 5) + struct.pack('<QII', 0x2000, 100, 6)\n"
       "print((h + e + b'direct').hex())\n"},
      std::chrono::seconds(60));
  ASSERT_EQ(output.status, 0) << output.stderr_text;
  const std::vector<uint8_t> packet = FromHex(output.stdout_text);
  ASSERT_EQ(packet.size(), 19u + 32u + 6u);
  const int64_t length = static_cast<int64_t>(packet.size());
  EXPECT_TRUE(ParseMessageFormat(packet.data(), length));
  EXPECT_EQ(MessageFormatSummary(packet.data(), length), "id=7,data,rdma=2x(+4096,+100,)");
  const MessageFormat header = MessageFormat::ReadFrom(packet.data());
  EXPECT_EQ(header.response_number, -1);
  EXPECT_EQ(header.total_rdma_data_size, 4196u);
  EXPECT_EQ(GetDirectDataOffset(header), 51);
  // The second entry starts at 19 + 16 = 35.
  const MessageFormatRdmaEntry second = MessageFormatRdmaEntry::ReadFrom(packet.data() + 35);
  EXPECT_EQ(second.address, 0x2000u);
  EXPECT_EQ(second.rkey, 6u);

  // The header the test bridge sends: packet id 12345, no parts, no response number.
  const std::vector<uint8_t> bridge = FromHex("10000039300000ffffffff0000000000000000");
  ASSERT_EQ(bridge.size(), 19u);
  EXPECT_TRUE(ParseMessageFormat(bridge.data(), 19));
  EXPECT_EQ(MessageFormatSummary(bridge.data(), 19), "id=12345,data,rdma=0x()");
  EXPECT_EQ(MessageFormat::ReadFrom(bridge.data()).response_number, -1);
}

TEST(MessageFormatTest, NibblesAboveFifteenAreFatal) {
  MessageFormat header;
  // Each half of the byte holds four bits, so 15 is the largest value. The expected text is the
  // failed condition itself, so rewording the check breaks this test.
  EXPECT_DEATH(SetVersion(&header, 16), RegexLiteral("version <= 0xf"));
  EXPECT_DEATH(SetFlags(&header, 16), RegexLiteral("flags <= 0xf"));
}

}  // namespace
}  // namespace kelvane::rdma
