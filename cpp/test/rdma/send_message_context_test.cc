/*
 * Checks how a frame, given as a list of buffer views, becomes one send packet: which bytes are
 * sent directly and which are only described by address, length and key. MakeFrameViews builds
 * frames with a valid marker, the fixture wraps them in a SendMessageContext, and the tests read
 * the packet back through the format readers or, once, through python. The buffers come from a
 * pool registered with the test verbs, which is why the keys are fixed and can be compared. In
 * each layout checked, the direct bytes and the total in the header together make up the whole
 * frame.
 */
#include "rdma/send_message_context.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "base/exec_and_get_output.h"
#include "net/buffer_pool.h"
#include "net/record_marker.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/queue_pair_generation.h"
#include "rdma/verbs_contexts.h"
#include "testing/regex_literal.h"

namespace kelvane::rdma {
namespace {

using ::kelvane::testing::RegexLiteral;

// The keys the test verbs give every region.
constexpr uint32_t kSendTestLocalKey = 789;
// This key belongs in the table entries, which describe memory to the peer; the local key belongs
// in the scatter-gather elements of the sender itself.
constexpr uint32_t kSendTestRemoteKey = 456;

// Views of registered buffers: view 0 of `sizes[0]` bytes starts with the marker and the rest
// of it is the RPC header; the other views are the message.
std::vector<BufferView> MakeFrameViews(const std::vector<int64_t>& sizes) {
  // `sizes` needs a first element of at least 12, because the marker takes 12 bytes of view 0. The
  // payload is left unset, as the tests look only at lengths, addresses and keys.
  BufferPool* pool = ScopedGlobalBufferPool::GetBufferPool();
  std::vector<BufferView> views;
  for (int64_t size : sizes) views.push_back(pool->AllocateView(size));
  const int64_t rest = std::accumulate(sizes.begin() + 1, sizes.end(), int64_t{0});
  // For {100} the marker says 88 bytes of header and 0 of message; for 10000 followed by 20 views
  // of 4096 it says 9988 and 81920.
  rpc::RecordMarker(static_cast<uint32_t>(sizes[0] - 12), static_cast<uint32_t>(rest), 0)
      .Serialize(views[0].data());
  return views;
}

class SendMessageContextTest : public ::testing::Test {
 protected:
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kRegisteredTestVerbs};

  SendMessageContext Make(const std::vector<int64_t>& sizes,
                          SendMessageContext::Callback callback = nullptr) {
    // 41 returns as the packet id and -1 as the response number in the header, while 3 is the id
    // handed to the callback.
    return SendMessageContext(41, 3, 0, -1, std::move(callback), MakeFrameViews(sizes),
                              kMaxSendScatterGatherElements);
  }
};

TEST_F(SendMessageContextTest, ShapesOfThePacket) {
  // The fixed header is 19 bytes and each table entry 16, and the packet header itself is
  // scatter-gather element 0. Thirty views of 20 bytes thus give 19 + 29 * 16 = 483 header bytes
  // and one direct view, 503 in total. With 638 views and none direct, it is 19 + 638 * 16 =
  // 10227.
  const struct {
    const char* name;
    std::vector<int64_t> sizes;
    int sge;
    int parts;
    int64_t header_size;
    int64_t total_size;
  } kCases[] = {
      {"one small view direct", {100}, 2, 0, 19, 119},
      {"thirty views: first direct", std::vector<int64_t>(30, 20), 2, 29, 19 + 29 * 16,
       19 + 29 * 16 + 20},
      {"large first view: all parts", [] {
         std::vector<int64_t> s(21, 4096);
         s[0] = 10000;
         return s;
       }(),
       1, 21, 19 + 21 * 16, 19 + 21 * 16},
      {"638 views: all parts, no table", [] {
         std::vector<int64_t> s(638, 100);
         s[0] = 20000;
         return s;
       }(),
       1, 638, 10227, 10227},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SendMessageContext context = Make(c.sizes);
    EXPECT_EQ(context.ibv_sge_list_size(), c.sge);
    const MessageFormat header =
        MessageFormat::ReadFrom(context.packet_header_buffer().data());
    EXPECT_EQ(header.version_flags, 0x10);
    EXPECT_EQ(header.num_rdma_parts, c.parts);
    EXPECT_EQ(header.packet_id, 41u);
    EXPECT_EQ(header.response_number, -1);
    EXPECT_EQ(context.packet_header_buffer().size(), c.header_size);
    EXPECT_EQ(context.total_size(), c.total_size);
    EXPECT_EQ(context.HasRdmaParts(), c.parts > 0);
    EXPECT_EQ(context.sge_list()[0].length, static_cast<uint32_t>(c.header_size));
    EXPECT_EQ(context.sge_list()[0].lkey, kSendTestLocalKey);
    const int64_t all = std::accumulate(c.sizes.begin(), c.sizes.end(), int64_t{0});
    int64_t direct = 0;
    // Starts at 1 to leave out the packet header. In the case of thirty views, 20 direct bytes and
    // 580 described ones add up to the 600 of the frame.
    for (int i = 1; i < c.sge; ++i) direct += context.sge_list()[i].length;
    EXPECT_EQ(direct + static_cast<int64_t>(header.total_rdma_data_size), all);
    if (c.parts > 0) {
      // Entries follow the order of the views, so the last entry must have the length of the last
      // view.
      const MessageFormatRdmaEntry last = MessageFormatRdmaEntry::ReadFrom(
          context.packet_header_buffer().data() + 19 + (c.parts - 1) * 16);
      EXPECT_EQ(last.length, static_cast<uint32_t>(c.sizes.back()));
      EXPECT_EQ(last.rkey, kSendTestRemoteKey);
    }
  }
}

TEST_F(SendMessageContextTest, OneHundredBytesAreInlineOnlyWithTheOption) {
  SendMessageContext context = Make({100});
  EXPECT_EQ(context.sge_list()[0].length, 19u);
  EXPECT_EQ(context.sge_list()[1].length, 100u);
  EXPECT_TRUE(context.IsInline());
  // The option is read on every call, so the same context changes its answer. The packet has 19 +
  // 100 = 119 bytes: a limit of 118 is one short. The option outlives this test, so the last line
  // sets a limit that fits again.
  RdmaMaxInlineData().Set(0);
  EXPECT_FALSE(context.IsInline());
  RdmaMaxInlineData().Set(118);
  EXPECT_FALSE(context.IsInline());
  RdmaMaxInlineData().Set(128);
}

TEST_F(SendMessageContextTest, MoreThan638ViewsUseAnExtendedTable) {
  // One view more than the packet has entries for. Entry 0 now describes the extended table,
  // entries 1 to 637 the first 637 views, and the two views left over fill the 32 bytes of the
  // extended table. That makes 640 entries for 639 views, while the packet stays at 10227 bytes.
  std::vector<int64_t> sizes(639, 100);
  sizes[0] = 20000;
  SendMessageContext context = Make(sizes);
  const uint8_t* packet = context.packet_header_buffer().data();
  EXPECT_EQ(packet[0], 0x11);
  const MessageFormat header = MessageFormat::ReadFrom(packet);
  EXPECT_EQ(header.num_rdma_parts, 640);
  EXPECT_EQ(context.total_size(), 10227);
  // The sum is 83800, the bytes of the frame alone; the 32 bytes of the extended table are not
  // included.
  EXPECT_EQ(header.total_rdma_data_size, uint64_t{20000 + 638 * 100});
  ASSERT_EQ(context.extended_rdma_parts_table_buffer().size(), 32);
  const MessageFormatRdmaEntry table = MessageFormatRdmaEntry::ReadFrom(packet + 19);
  EXPECT_EQ(table.address,
            reinterpret_cast<uint64_t>(context.extended_rdma_parts_table_buffer().data()));
  EXPECT_EQ(table.length, 32u);
  EXPECT_EQ(MessageFormatRdmaEntry::ReadFrom(packet + 19 + 16).length, 20000u);
  EXPECT_EQ(MessageFormatRdmaEntry::ReadFrom(context.extended_rdma_parts_table_buffer().data() + 16)
                .length,
            100u);
}

TEST_F(SendMessageContextTest, EmptyViewsOfTheFrameAreDropped) {
  // A frame with an empty message and no data: marker plus header, then two empty pieces.
  std::vector<BufferView> views = MakeFrameViews({40});
  views.push_back(ScopedGlobalBufferPool::GetBufferPool()->AllocateView(0));
  views.push_back(BufferView());
  SendMessageContext context(1, 1, 0, -1, nullptr, std::move(views),
                             kMaxSendScatterGatherElements);
  // Only the packet header and the 40-byte view remain, 19 + 40 = 59 bytes. Both an allocated view
  // of size 0 and a default-constructed one are dropped.
  EXPECT_EQ(context.ibv_sge_list_size(), 2);
  EXPECT_EQ(context.total_size(), 59);
}

TEST_F(SendMessageContextTest, CallbackAndGeneration) {
  std::vector<std::string> calls;
  SendMessageContext context =
      Make({100}, [&](const std::vector<uint32_t>& ids, rpc::TransportInterface::TransportError error,
                      const std::string& text, int64_t generation) {
        // Joins id, error, text and generation with slashes, so success reads "3/0//4" with an
        // empty text between two slashes.
        calls.push_back(std::to_string(ids.at(0)) + "/" + std::to_string(error) + "/" + text +
                        "/" + std::to_string(generation));
      });
  context.Complete(4);
  context.Fail("gone", 5);
  EXPECT_EQ(calls, (std::vector<std::string>{"3/0//4", "3/2/gone/5"}));
  // The generations passed to Complete and Fail go to the callback only; the context's own
  // generation is still unset, and asking for it ends the process.
  EXPECT_DEATH(context.GetQueuePairGeneration(),
               RegexLiteral("QueuePairGeneration of SendMessageContext not set"));
}

// The header and table of [10000, 20 x 4096] as python's struct module reads them.
TEST_F(SendMessageContextTest, PythonStructReadsTheHeaderAndTable) {
  std::vector<int64_t> sizes(21, 4096);
  sizes[0] = 10000;
  SendMessageContext context = Make(sizes);
  // Sent as hex because the packet contains zero bytes, which a command-line argument cannot
  // carry.
  std::string hex;
  const BufferView& header = context.packet_header_buffer();
  for (int64_t i = 0; i < header.size(); ++i) {
    static const char kDigits[] = "0123456789abcdef";
    hex += kDigits[header.data()[i] >> 4];
    hex += kDigits[header.data()[i] & 0xf];
  }
  // Reading the bytes with another implementation catches an error that writer and reader might
  // share. The "<" formats mean little-endian without padding, so the fields take 1 + 2 + 4 + 4 +
  // 8 = 19 bytes. Expected are 19 + 21 * 16 = 355 packet bytes and 10000 + 20 * 4096 = 91920 data
  // bytes.
  const ExecOutput output = ExecAndGetOutput(
      {"python3", "-c",
       "import struct, sys\n"
       "b = bytes.fromhex(sys.argv[1])\n"
       "vf, n, pid, resp, total = struct.unpack_from('<BHIiQ', b, 0)\n"
       "lengths = [struct.unpack_from('<QII', b, 19 + 16 * i)[1] for i in range(n)]\n"
       "keys = {struct.unpack_from('<QII', b, 19 + 16 * i)[2] for i in range(n)}\n"
       "print(hex(vf), n, pid, resp, total, len(b), lengths[0], sum(lengths), sorted(keys))\n",
       hex},
      std::chrono::seconds(60));
  ASSERT_EQ(output.status, 0) << output.stderr_text;
  EXPECT_EQ(output.stdout_text, "0x10 21 41 -1 91920 355 10000 91920 [456]\n");
}

TEST_F(SendMessageContextTest, FrameWithoutLegacyMarkerIsFatal) {
  std::vector<BufferView> views = MakeFrameViews({100});
  // Overwrites the first byte of the marker, so the frame no longer carries the legacy version
  // that the constructor insists on.
  views[0].data()[0] = 1;
  EXPECT_DEATH(SendMessageContext(1, 1, 0, -1, nullptr, std::move(views),
                                  kMaxSendScatterGatherElements),
               RegexLiteral("marker.version() == rpc::RecordMarker::kRpcVersionLegacy"));
}

}  // namespace
}  // namespace kelvane::rdma
