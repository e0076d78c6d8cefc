/*
 * Checks how an outgoing RPC call becomes bytes and how the checksums of a response are verified.
 * Expected values come from a bitwise CRC-32C, OpenSSL's SipHash and a frame layout spelled out by
 * hand, so a mistake in the library's own routines shows up. A test builds request data through
 * the fixture, sets the target, signs if it needs a signature, and then serialises, because the
 * signature travels inside the serialised header. A frame is a 12-byte marker holding three
 * lengths, then header and message, each behind a six-byte checksum record; payload follows in
 * separate buffers. The response tests cut such a frame into its two areas and damage them.
 */
#include "net/client_request_data.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "net/client_request.h"
#include "net/record_marker.h"
#include "net/rpc_frame.h"
#include "net/scoped_global_buffer_pool.h"
#include "testing/metric_values.h"
#include "time/clock.h"

namespace kelvane::rpc {
namespace client_request_data_test {

// Sixteen bytes, the key size of SipHash; a secret of another length makes signing throw.
const std::string kSecret("0123456789abcdef", 16);

// CRC-32C bit by bit, independent of the library's kernels.
uint32_t ReferenceCrc32c(const std::string& bytes) {
  // CRC-32C starts from all ones and inverts the result at the end, so empty input yields 0.
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    // The subtraction replaces a branch: a low bit of 1 gives the mask 0xFFFFFFFF and applies the
    // reflected polynomial, a low bit of 0 gives 0 and leaves just the shift.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0x82F63B78 & (0 - (crc & 1)));
  }
  return ~crc;
}

// The record is itself a protobuf field, which is why a header parser can read it in place. Its
// tag bytes D5 29 decode as the varint 5333, that is field 666 with wire type 5, a fixed32, so the
// sum follows in little-endian order: 0x11223344 is appended as 44 33 22 11.
std::string ChecksumRecord(uint32_t crc) {
  std::string record = "\xD5\x29";
  for (int i = 0; i < 4; ++i) record += static_cast<char>(crc >> (8 * i));
  return record;
}

// The lengths in the marker are in network byte order, unlike the checksum: 1000 becomes 00 00 03
// E8.
std::string BigEndian(uint32_t value) {
  std::string bytes;
  for (int i = 3; i >= 0; --i) bytes += static_cast<char>(value >> (8 * i));
  return bytes;
}

std::string Bytes(const BufferView& view) {
  return std::string(reinterpret_cast<const char*>(view.data()), view.size());
}

// SipHash-2-4 with an 8-byte output through OpenSSL.
std::string OpenSslSipHash(const std::string& key, const std::string& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EXPECT_NE(mac, nullptr);
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  size_t size = 8;
  // The output size has to be requested, as OpenSSL's SipHash otherwise produces 16 bytes. The
  // parameter keeps a pointer to size, so that variable must live until EVP_MAC_init has read it.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  unsigned char out[8];
  size_t out_length = 0;
  EXPECT_EQ(EVP_MAC_init(context, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                         params),
            1);
  EXPECT_EQ(EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()),
            1);
  EXPECT_EQ(EVP_MAC_final(context, out, &out_length, sizeof(out)), 1);
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
  return std::string(reinterpret_cast<char*>(out), out_length);
}

class ClientRequestDataTest : public ::testing::Test {
 protected:
  ClientRequestDataTest() {
    message_.set_username("a 64-byte message stands in for a request of a service");
    credentials_.set_username("alice");
    credentials_.add_groups("staff");
  }

  // The distinct numbers let a test tell the fields apart: 5/3 and call id 7 show up in ToString,
  // 42 is the request id and 2 the priority. Credentials and message are passed as pointers to
  // fixture members, which outlive any request data local to a test body.
  ClientRequestData MakeData(const std::vector<BufferView>& data = {},
                             bool with_credentials = true) {
    return ClientRequestData(5, 3, 7, 42, with_credentials ? &credentials_ : nullptr, &message_,
                             data, 2, false, 0);
  }

  // The header inside a serialised frame, parsed together with its checksum record.
  pbrpc::RPCHeader FrameHeader(const BufferView& frame) {
    RecordMarker marker;
    marker.Parse(frame.data());
    pbrpc::RPCHeader header;
    // Parsing starts right behind the 12-byte marker. header_len counts the checksum record too,
    // so the record is parsed as part of the header and ends up in crc_iscsi.
    EXPECT_TRUE(header.ParseFromArray(frame.data() + 12, static_cast<int>(marker.header_len())));
    return header;
  }

  // As a fixture member the pool exists for the whole test body, and buffers held by a test's
  // locals are released before it is destroyed.
  ScopedGlobalBufferPool pool_;
  pbrpc::UserCredentials message_;
  pbrpc::UserCredentials credentials_;
};

TEST_F(ClientRequestDataTest, SerialisesAByteExactFrameAndSendsThePayloadUncopied) {
  BufferView payload = BufferView::CreateOwned(1000);
  ClientRequestData data = MakeData({payload});
  data.SetRpcTarget("osd-1");
  ASSERT_TRUE(data.SerializeToInternalBuffer());

  // The header object does not hold the checksum even after serialising; the sum exists just in
  // the frame. Otherwise these bytes would contain it and the expected frame would carry it twice.
  const std::string header = data.header()->SerializeAsString();
  const std::string message = message_.SerializeAsString();
  // The first two lengths include the six bytes of each checksum record, so a 50-byte header is
  // announced as 56. The third counts payload that is sent but is not part of this buffer.
  const std::string expected = BigEndian(static_cast<uint32_t>(header.size() + 6)) +
                               BigEndian(static_cast<uint32_t>(message.size() + 6)) +
                               BigEndian(1000) + ChecksumRecord(ReferenceCrc32c(header)) +
                               header + ChecksumRecord(ReferenceCrc32c(message)) + message;
  EXPECT_EQ(Bytes(data.serialized_header()), expected);

  const std::vector<BufferView> buffers = data.GetSendBuffers();
  // Fatal on mismatch, since the following lines index both buffers.
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_EQ(buffers[0].data(), data.serialized_header().data());
  EXPECT_EQ(buffers[1].data(), payload.data());  // the payload itself, not a copy
  EXPECT_EQ(buffers[1].size(), 1000);

  const pbrpc::RPCHeader parsed = FrameHeader(buffers[0]);
  EXPECT_EQ(parsed.crc_iscsi(), ReferenceCrc32c(header));
  EXPECT_EQ(parsed.call_id(), 7u);
  EXPECT_EQ(parsed.request_header().rpc_target(), "osd-1");
  EXPECT_EQ(parsed.request_header().priority(), 2);
  EXPECT_EQ(parsed.request_header().request_id(), 42);
  EXPECT_FALSE(parsed.request_header().has_trace_call());
  EXPECT_EQ(data.ToString(), "5/3 (call_id=7)");

  const ClientRequest request(TargetDescriptor("h", 1, "osd-1", false, false), 7, 2, false,
                              buffers, 1000, nullptr, nullptr);
  // Diagnostics show headers the way every message is shown to people: secrets masked.
  EXPECT_EQ(request.GetRPCHeaderAsString(), MessageToMaskedText(parsed, /*single_line=*/true));
}

TEST_F(ClientRequestDataTest, AFrameWithoutPayloadAnnouncesNoData) {
  ClientRequestData data = MakeData();
  ASSERT_TRUE(data.SerializeToInternalBuffer());
  RecordMarker marker;
  marker.Parse(data.serialized_header().data());
  EXPECT_EQ(marker.data_len(), 0u);
  // Both lengths already include their checksum records, so just the 12 marker bytes are added.
  // Widening the first operand keeps the sum out of 32-bit arithmetic.
  EXPECT_EQ(data.serialized_header().size(),
            12 + int64_t{marker.header_len()} + marker.message_len());
}

TEST_F(ClientRequestDataTest, ASignedRequestCarriesTheSipHashOfItsHeader) {
  ClientRequestData data = MakeData();
  data.SetRpcTarget("mds");
  // Signing stamps the header with the current time, so the stamp is bracketed by two clock
  // readings. Both bounds are inclusive because all three usually fall in the same second.
  const int64_t before = Clock::Get()->GetRealtimeCoarseSeconds();
  data.SignWithAccessKey("key-1", kSecret);
  const int64_t after = Clock::Get()->GetRealtimeCoarseSeconds();
  ASSERT_TRUE(data.SerializeToInternalBuffer());

  pbrpc::RPCHeader header = FrameHeader(data.serialized_header());
  ASSERT_TRUE(header.has_request_header_signature());
  EXPECT_EQ(header.request_header_signature().signature_type(),
            pbrpc::MessageSignature::SIPHASH_16);
  const std::string signature = header.request_header_signature().signature();
  EXPECT_EQ(header.request_header().delegation_credentials().access_key_id(), "key-1");
  EXPECT_GE(header.request_header().timestamp_s(), before);
  EXPECT_LE(header.request_header().timestamp_s(), after);

  // The signature covers the header without the signature and the checksum.
  header.clear_request_header_signature();
  // Parsing filled this field from the leading checksum record. Left in place, it would be
  // serialised into the MAC input, although the signer worked before any checksum existed.
  header.clear_crc_iscsi();
  EXPECT_EQ(signature, OpenSslSipHash(kSecret, header.SerializeAsString()));

  // Same credentials and target, but no call to SignWithAccessKey: credentials alone do not lead
  // to a signature.
  ClientRequestData unsigned_data = MakeData();
  unsigned_data.SetRpcTarget("mds");
  ASSERT_TRUE(unsigned_data.SerializeToInternalBuffer());
  EXPECT_FALSE(FrameHeader(unsigned_data.serialized_header()).has_request_header_signature());
}

TEST_F(ClientRequestDataTest, TheSignatureChangesWithTheHeaderOnly) {
  ClientRequestData data = MakeData();
  data.SetRpcTarget("mds");
  data.SignWithAccessKey("key-1", kSecret);
  const std::string first = data.header()->request_header_signature().signature();
  // The header already carries the first signature here. An equal result shows that signing leaves
  // the old signature out of its input.
  data.SignWithAccessKey("key-1", kSecret);
  EXPECT_EQ(data.header()->request_header_signature().signature(), first);
  data.SetRpcTarget("mds-2");
  data.SignWithAccessKey("key-1", kSecret);
  EXPECT_NE(data.header()->request_header_signature().signature(), first);
}

TEST_F(ClientRequestDataTest, ASecondAttemptMaySignAfterTheFirstWasSerialised) {
  ClientRequestData data = MakeData();
  data.SetRpcTarget("mds");
  data.SignWithAccessKey("key-1", kSecret);
  ASSERT_TRUE(data.SerializeToInternalBuffer());

  // The next attempt, same call id, for another target: sign, then serialise.
  data.header()->mutable_request_header()->set_rpc_target("mds-2");
  // The target was changed through the mutable header, not through SetRpcTarget. The second frame
  // is right only if this path does not reuse the bytes of the first one.
  data.SignWithAccessKey("key-1", kSecret);
  ASSERT_TRUE(data.SerializeToInternalBuffer());
  pbrpc::RPCHeader header = FrameHeader(data.serialized_header());
  EXPECT_EQ(header.request_header().rpc_target(), "mds-2");
  const std::string signature = header.request_header_signature().signature();
  header.clear_request_header_signature();
  header.clear_crc_iscsi();
  EXPECT_EQ(signature, OpenSslSipHash(kSecret, header.SerializeAsString()));
}

TEST_F(ClientRequestDataTest, ChangingTheTargetOrCallIdDiscardsTheFrame) {
  ClientRequestData data = MakeData();
  data.SetRpcTarget("mds");
  ASSERT_TRUE(data.SerializeToInternalBuffer());
  // Both setters run after a frame has been built; a cached frame would still show "mds" and call
  // id 7.
  data.SetRpcTarget("mds-2");
  data.SetCallId(8);
  ASSERT_TRUE(data.SerializeToInternalBuffer());
  const pbrpc::RPCHeader header = FrameHeader(data.serialized_header());
  EXPECT_EQ(header.request_header().rpc_target(), "mds-2");
  EXPECT_EQ(header.call_id(), 8u);
}

TEST_F(ClientRequestDataTest, ASecretOfAnotherLengthIsRefused) {
  ClientRequestData data = MakeData();
  EXPECT_THROW(data.SignWithAccessKey("key-1", "short"), KelvaneException);
}

TEST_F(ClientRequestDataTest, DataOfFourGibibytesIsRefusedNotTruncated) {
  // Two halves of 2^31 bytes add up to 2^32, one more than the 32-bit data length can hold;
  // truncated, it would announce 0 bytes.
  constexpr int64_t kHalf = int64_t{1} << 31;
  // Reserves address space without access rights, so no memory is committed and a read of the
  // payload would crash the test.
  void* reserved = mmap(nullptr, kHalf, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  {
    // Never read: only the sizes matter.
    const BufferView half = BufferView::ForceWrap(reserved, kHalf);
    // MakeData merely constructs the object, so the size is rejected in the constructor, before
    // any serialising. The same mapping serves as both halves.
    EXPECT_THROW(MakeData({half, half}), PosixErrorException);
    // One byte less is the largest size that fits: 2^31 + (2^31 - 1) = 0xFFFFFFFF.
    ClientRequestData largest = MakeData({half, half.CreateView(Range(0, kHalf - 1))});
    ASSERT_TRUE(largest.SerializeToInternalBuffer());
    RecordMarker marker;
    marker.Parse(largest.serialized_header().data());
    EXPECT_EQ(marker.data_len(), 0xFFFFFFFFu);
  }
  // The inner block has ended, so no view of the mapping remains when it is removed.
  munmap(reserved, kHalf);

  BufferView out;
  // The free function reports the same limit by returning false instead of throwing, and leaves
  // the output without a buffer.
  EXPECT_FALSE(SerializeRpcMessageToBuffer(pbrpc::RPCHeader(), &message_, int64_t{1} << 32, &out));
  EXPECT_FALSE(out.HasBuffer());
}

// A response frame's header and message areas, and whatever a case did to them.
struct ResponseAreas {
  std::string header;
  std::string message;
};

ResponseAreas GoodResponse(const pbrpc::UserCredentials& message) {
  pbrpc::RPCHeader header;
  header.set_call_id(0x01010101);
  header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
  BufferView frame;
  EXPECT_TRUE(SerializeRpcMessageToBuffer(header, &message, 0, &frame));
  RecordMarker marker;
  marker.Parse(frame.data());
  const std::string bytes = Bytes(frame);
  // Both areas keep their checksum record at the front, because the marker lengths include it.
  // Callers skip it with substr(6) to reach the protobuf bytes.
  return {bytes.substr(12, marker.header_len()),
          bytes.substr(12 + marker.header_len(), marker.message_len())};
}

TEST_F(ClientRequestDataTest, CheckResponseChecksumsTellsWhichPartIsCorrupt) {
  const ResponseAreas good = GoodResponse(message_);
  const uint32_t header_crc = ReferenceCrc32c(good.header.substr(6));
  const uint32_t message_crc = ReferenceCrc32c(good.message.substr(6));
  // Flips the lowest bit of one byte, which leaves the length unchanged.
  const auto flip = [](std::string* bytes, size_t offset) { (*bytes)[offset] ^= 0x01; };
  // The call id's first byte sits right after its tag, behind the checksum record.
  ResponseAreas header_flipped = good;
  // Offsets 0 to 5 are the record and 6 is the tag. Changing a value byte keeps the header
  // parsable, so the checksum has to catch it, not the parser.
  flip(&header_flipped.header, 7);
  ResponseAreas message_flipped = good;
  // Offset 20 lies behind the six-byte record, so the stored sum stays intact and the message no
  // longer matches it.
  flip(&message_flipped.message, 20);
  // Code 0 goes with an empty error, and counted is the expected step of the checksum error
  // metric. An unparsable header is a network error and is not counted. An empty message needs no
  // record, while a five-byte one is too short to hold it. In a mismatch text, "expected" is the
  // sum stored in the record and "got" the one computed over the received bytes.
  const struct {
    const char* name;
    ResponseAreas areas;
    int32_t code;
    std::string error;
    int counted;
  } cases[] = {
      {"good", good, 0, "", 0},
      {"no message", {good.header, ""}, 0, "", 0},
      {"flipped header bit", header_flipped, pbrpc::RPC_CHECKSUM_ERROR,
       "received garbage response header (crc mismatch, expected " + std::to_string(header_crc) +
           ", got " + std::to_string(ReferenceCrc32c(header_flipped.header.substr(6))) +
           ") from 'osd:1', closing connection",
       1},
      {"flipped message bit", message_flipped, pbrpc::RPC_CHECKSUM_ERROR,
       "received garbage response (crc mismatch, expected " + std::to_string(message_crc) +
           ", got " + std::to_string(ReferenceCrc32c(message_flipped.message.substr(6))) +
           ") from 'osd:1', closing connection",
       1},
      {"garbage header", {"HTTP/1.1 200 OK", ""}, pbrpc::NETWORK_ERROR,
       "received garbage header from 'osd:1', closing connection", 0},
      {"header without checksum", {good.header.substr(6), ""}, pbrpc::RPC_CHECKSUM_ERROR,
       "RPC response header has no checksum, from 'osd:1', closing connection", 1},
      {"message too short", {good.header, good.message.substr(0, 5)}, pbrpc::RPC_CHECKSUM_ERROR,
       "RPC response message is too short or unparsable (no checksum), from 'osd:1', closing "
       "connection",
       1},
      {"message without checksum", {good.header, std::string("\x0a\x01x\x0a\x01y", 6)},
       pbrpc::RPC_CHECKSUM_ERROR,
       "RPC response message has no checksum, from 'osd:1', closing connection", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Local copies provide writable memory that stays alive as long as the views wrapping it.
    std::string header_bytes = c.areas.header;
    std::string message_bytes = c.areas.message;
    const BufferView header = BufferView::ForceWrap(header_bytes.data(), header_bytes.size());
    const BufferView message =
        message_bytes.empty() ? BufferView()
                              : BufferView::ForceWrap(message_bytes.data(), message_bytes.size());
    // The counter keeps growing from case to case, so each pass compares against a fresh reading.
    const int64_t errors = ::kelvane::testing::MetricValue("/rpc_client/rpc_checksum_error");
    pbrpc::RPCHeader parsed;
    std::string error;
    EXPECT_EQ(CheckResponseChecksums(header, message, "osd:1", &parsed, &error), c.code);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(::kelvane::testing::MetricValue("/rpc_client/rpc_checksum_error") - errors,
              c.counted);
    if (c.code == 0) {
      EXPECT_EQ(parsed.call_id(), 0x01010101u);
    }
    // With the name made on demand: the same outcome, and a good response never asks for it.
    int named = 0;
    pbrpc::RPCHeader parsed_again;
    std::string error_again;
    EXPECT_EQ(CheckResponseChecksums(header, message,
                                     [&named] {
                                       named++;
                                       return std::string("osd:1");
                                     },
                                     &parsed_again, &error_again),
              c.code);
    EXPECT_EQ(error_again, c.error);
    EXPECT_EQ(named, c.code == 0 ? 0 : 1);
  }
}

// The function recognises the shape of a record and does not verify the sum: the bare record is
// found although the message it was computed over is absent. Anything incomplete or starting with
// another field gives 0, so a caller can use the result directly as the number of bytes to skip.
TEST_F(ClientRequestDataTest, LeadingChecksumRecordSizeFindsOnlyAWholeRecord) {
  const ResponseAreas good = GoodResponse(message_);
  const struct {
    const char* name;
    std::string bytes;
    size_t expected;
  } cases[] = {
      {"message area of a frame", good.message, kChecksumRecordSize},
      {"bare record", good.message.substr(0, 6), kChecksumRecordSize},
      {"record cut short", good.message.substr(0, 5), 0},
      {"message without record", good.message.substr(6), 0},
      {"other field first", std::string("\x0a\x01x\x0a\x01y", 6), 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        LeadingChecksumRecordSize(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
        c.expected);
  }
}

using ClientRequestDataDeathTest = ClientRequestDataTest;

// Null credentials leave the header without delegation credentials, which signing requires.
// EXPECT_DEATH runs the block in a child process and matches the text of the failed check as a
// regular expression, hence the escaped parentheses; rewording that check breaks the test.
// GoogleTest runs suites whose names end in DeathTest first.
TEST_F(ClientRequestDataDeathTest, SigningACallWithoutCredentialsIsFatal) {
  EXPECT_DEATH(
      {
        ClientRequestData data = MakeData({}, /*with_credentials=*/false);
        data.SignWithAccessKey("key-1", kSecret);
      },
      "send_header_.request_header\\(\\).has_delegation_credentials\\(\\)");
}

}  // namespace client_request_data_test
}  // namespace kelvane::rpc
