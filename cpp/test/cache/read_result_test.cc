/*
 * Exercises the collector that gathers the pieces of one read, whatever order producers deliver
 * them in. Given caller memory, it copies each piece to its place unless the bytes already lie
 * there; given none, it keeps references to the delivered buffers and settles order and overlap
 * when the result is converted. Producers reach it through views, which are windows, plain or
 * strided, onto a part of its range. Tests add pieces, call ConvertAlreadySortedList and compare
 * bytes, pointers and the bandwidth monitor's count, which reveals copies. In list mode the whole
 * range must be covered before conversion, or the process dies.
 */
#include "cache/read_result.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/memory_bandwidth_monitor.h"
#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "testing/regex_literal.h"

namespace kelvane {
namespace read_result_test {

using testing::RegexLiteral;

// The stored bytes are the data xor-ed with a key, as an encrypting strategy keeps them: not
// plain, so readers must copy them out.
class XorBufferOperations : public BufferOperations {
 public:
  // Any key other than zero changes each byte, so stored bytes never equal the data and a reader
  // that skips CopyOut is noticed. Applying the key twice restores the byte, which is why CopyIn
  // and CopyOut use the same operation.
  static constexpr uint8_t kKey = 0x5a;

  // One memset is enough because the key is the same at each position: a run of equal data bytes
  // is also a run of equal stored bytes.
  void FillRange(uint8_t* memory, int64_t offset, int64_t length, uint8_t byte) override {
    std::memset(memory + offset, byte ^ kKey, static_cast<size_t>(length));
  }
  // The offset applies to the stored memory only; the source is read from its own start. CopyOut
  // mirrors this with the destination.
  void CopyIn(uint8_t* memory, const uint8_t* source, int64_t offset, int64_t length) override {
    for (int64_t i = 0; i < length; ++i) memory[offset + i] = source[i] ^ kKey;
  }
  void CopyRpcIn(uint8_t* memory, const uint8_t* source, int64_t offset,
                 int64_t length) override {
    CopyIn(memory, source, offset, length);
  }
  void CopyOut(uint8_t* destination, const uint8_t* memory, int64_t offset,
               int64_t length) override {
    for (int64_t i = 0; i < length; ++i) destination[i] = memory[offset + i] ^ kKey;
  }
  // The answer that makes the collector go through CopyOut and not hand out a pointer into the
  // stored bytes.
  bool IsPlainMemory() override { return false; }
};


// A plain buffer of `size` bytes of `byte`, of its own (not the collector's).
BufferView Filled(int64_t size, char byte) {
  BufferView view = BufferView::CreateOwned(size);
  std::memset(view.data(), byte, static_cast<size_t>(size));
  return view;
}

// Appends the pieces in list order, so it shows the result as a caller sees it; zero-length pieces
// add nothing.
std::string Join(const std::vector<ReadResultCollector::Piece>& pieces) {
  std::string text;
  for (const auto& [data, length] : pieces) {
    text.append(reinterpret_cast<const char*>(data), length);
  }
  return text;
}

// A running total, so tests take it before and after a call and compare the difference: 0 means no
// bytes were copied or filled.
int64_t WrittenBytes() { return MemoryBandwidthMonitor::Get()->written_bytes(); }

class ReadResultTest : public ::testing::Test {
 protected:
  // As a fixture member it is built before each test body and destroyed after it, so buffers
  // allocated inside a test are released while the pool still exists.
  ScopedGlobalBufferPool pool_;
};

// Offsets count from the start of the collector. Within a case each byte value belongs to a
// distinct delivery, since the test finds the source buffer of a piece by its byte.
struct Delivery {
  int64_t offset;
  int64_t size;
  char byte;  // names the delivery, and fills it
};

// Consecutive bytes of one delivery: {its byte, the count}.
using Runs = std::vector<std::pair<char, uint64_t>>;

// List mode: whatever the order of the deliveries, the result covers the collector in order,
// each byte from the last delivery covering it, and every piece points into the delivered
// buffer itself.
TEST_F(ReadResultTest, ListModeResolvesOrderAndOverlapWithoutCopying) {
  struct Case {
    const char* name;
    int64_t size;
    std::vector<Delivery> deliveries;
    Runs runs;
  };
  // In "three overlapping", A covers 0-5, B 4-9 and C 2-4. C came last and keeps its 3 bytes, A is
  // left with 0-1 and B with 5-9, giving runs of 2, 3 and 5. In the last case 'e' covers 3-8 and
  // hides 'b' entirely, so 'b' is missing from the result.
  const std::vector<Case> cases = {
      {"in order", 8, {{0, 4, 'a'}, {4, 4, 'b'}}, {{'a', 4}, {'b', 4}}},
      {"reversed", 8, {{4, 4, 'b'}, {0, 4, 'a'}}, {{'a', 4}, {'b', 4}}},
      {"newer inside older", 8, {{0, 8, 'A'}, {2, 2, 'B'}}, {{'A', 2}, {'B', 2}, {'A', 4}}},
      {"older inside newer", 8, {{2, 2, 'B'}, {0, 8, 'A'}}, {{'A', 8}}},
      {"same range twice", 8, {{0, 8, 'x'}, {0, 8, 'y'}}, {{'y', 8}}},
      {"newer at the end", 8, {{0, 8, 'x'}, {6, 2, 'y'}}, {{'x', 6}, {'y', 2}}},
      {"three overlapping",
       10,
       {{0, 6, 'A'}, {4, 6, 'B'}, {2, 3, 'C'}},
       {{'A', 2}, {'C', 3}, {'B', 5}}},
      {"shuffled and partly rewritten",
       12,
       {{8, 4, 'd'}, {0, 4, 'a'}, {4, 4, 'b'}, {3, 6, 'e'}},
       {{'a', 3}, {'e', 6}, {'d', 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResultCollector collector(c.size, nullptr);
    std::vector<BufferView> delivered;
    // Holds on to the delivered views, so that the pointers of the resulting pieces can be
    // compared with the buffers they came from.
    for (const Delivery& d : c.deliveries) {
      delivered.push_back(Filled(d.size, d.byte));
      collector.GetView()->Add(d.offset, delivered.back());
    }
    const std::vector<ReadResultCollector::Piece> pieces = collector.ConvertAlreadySortedList(-1);
    Runs runs;
    int64_t position = 0;
    for (const auto& [data, length] : pieces) {
      // A piece of length 0 has no byte to look at, so it is passed over before *data is read.
      if (length == 0) continue;
      const char byte = static_cast<char>(*data);
      runs.emplace_back(byte, length);
      for (size_t i = 0; i < c.deliveries.size(); ++i) {
        if (c.deliveries[i].byte != byte) continue;
        // A piece that lost its front to a newer delivery must point further into its buffer. In
        // the last case 'd' was delivered at 8 but its run starts at 9, so the pointer is expected
        // 1 byte past the buffer's start.
        EXPECT_EQ(data, delivered[i].data() + (position - c.deliveries[i].offset))
            << "piece at " << position << " is not the delivered buffer";
      }
      position += static_cast<int64_t>(length);
    }
    EXPECT_EQ(position, c.size);
    EXPECT_EQ(runs, c.runs);
  }
}

TEST_F(ReadResultTest, LimitCutsThePieceCrossingItAndEmptiesTheRest) {
  struct Case {
    int32_t limit;
    std::vector<uint64_t> lengths;
  };
  // With limit 6 the first piece stays whole, the second is cut to 2 and the third to 0; the
  // number of pieces remains 3. A limit on a border, such as 4, cuts nothing in two, and a
  // negative limit means none.
  const Case cases[] = {
      {100, {4, 4, 4}}, {12, {4, 4, 4}}, {6, {4, 2, 0}}, {4, {4, 0, 0}},
      {3, {3, 0, 0}},   {0, {0, 0, 0}},  {-1, {4, 4, 4}}, {-12, {4, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    for (bool in_order : {true, false}) {
      ReadResultCollector collector(12, nullptr);
      for (int64_t i = 0; i < 3; ++i) {
        // The second pass delivers offsets 8, 4 and 0. The expected lengths are the same for both
        // passes, because the limit counts from the start of the collector and not from the first
        // arrival.
        const int64_t offset = in_order ? 4 * i : 8 - 4 * i;
        collector.Add(offset, Filled(4, static_cast<char>('a' + offset / 4)));
      }
      std::vector<uint64_t> lengths;
      for (const auto& piece : collector.ConvertAlreadySortedList(c.limit)) {
        lengths.push_back(piece.second);
      }
      EXPECT_EQ(lengths, c.lengths);
    }
  }

  // With caller memory the limit has no effect: the result is one piece over all 12 bytes although
  // 3 were asked for, so a caller has to apply the limit itself.
  uint8_t memory[12] = {};
  ReadResultCollector backed(12, memory);
  const auto pieces = backed.ConvertAlreadySortedList(3);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].first, memory);
  EXPECT_EQ(pieces[0].second, 12u);
}

TEST_F(ReadResultTest, EmptyCollectorConvertsToNothing) {
  uint8_t memory[1] = {};
  // The cast gives both list elements the type uint8_t*, without which the loop's element type
  // couldn't be deduced. Size 0 is the one size for which list mode accepts having no items.
  for (uint8_t* buffer : {static_cast<uint8_t*>(nullptr), memory}) {
    ReadResultCollector collector(0, buffer);
    EXPECT_TRUE(collector.ConvertAlreadySortedList(-1).empty());
  }
}

TEST_F(ReadResultTest, BufferBackedAddCopiesOnlyWhatIsNotInPlace) {
  std::vector<uint8_t> memory(16, '.');
  ReadResultCollector collector(16, memory.data());
  ReadResultView* view = collector.GetView();

  // For caller memory the range is the destination itself, so a producer can fill it directly; Add
  // then finds source and destination identical and has nothing to write.
  BufferView in_place = view->AllocateOrGetRange(4, 4);
  ASSERT_EQ(in_place.data(), memory.data() + 4);
  std::memset(in_place.data(), 'p', 4);
  const int64_t before_in_place = WrittenBytes();
  view->Add(4, in_place);
  EXPECT_EQ(WrittenBytes(), before_in_place) << "the bytes in place were copied";

  const int64_t before_copy = WrittenBytes();
  // This buffer lies elsewhere, so exactly its 4 bytes are copied and counted.
  view->Add(8, Filled(4, 'c'));
  EXPECT_EQ(WrittenBytes() - before_copy, 4);

  view->Add(12, BufferView());  // empty: ignored
  EXPECT_EQ(std::string(memory.begin(), memory.end()), "....ppppcccc....");
}

TEST_F(ReadResultTest, NonPlainBuffersAreCopiedOutInBothModes) {
  BufferView encrypted = pool_.GetBufferPool()->AllocateViewWithOperations(
      6, std::make_unique<XorBufferOperations>());
  // CopyIn passes through the xor operations, so the memory holds changed bytes. The check after
  // it makes sure of that, as the rest would prove nothing with plain bytes.
  encrypted.CopyIn(Range(0, 6), "secret");
  ASSERT_NE(std::memcmp(encrypted.data(), "secret", 6), 0);

  ReadResultCollector list(6, nullptr);
  list.GetView()->Add(0, encrypted);
  const auto pieces = list.ConvertAlreadySortedList(-1);
  ASSERT_EQ(pieces.size(), 1u);
  // The usual promise of list mode, a pointer into the delivered buffer, doesn't hold here: the
  // piece points to a decoded copy.
  EXPECT_NE(pieces[0].first, encrypted.data());
  EXPECT_EQ(Join(pieces), "secret");

  char memory[6] = {};
  ReadResultCollector backed(6, reinterpret_cast<uint8_t*>(memory));
  backed.GetView()->Add(0, encrypted);
  EXPECT_EQ(std::string(memory, 6), "secret");
}

TEST_F(ReadResultTest, ListModeKeepsAReferenceUntilClearedOrDestroyed) {
  BufferView source = Filled(8, 's');
  Buffer* buffer = source.buffer();
  // The starting point for the counts below: the one reference is the source view's own.
  ASSERT_EQ(buffer->references(), 1);
  {
    ReadResultCollector collector(8, nullptr);
    collector.GetView()->Add(0, source);
    EXPECT_EQ(buffer->references(), 2);
    collector.GetView()->Clear();
    EXPECT_EQ(buffer->references(), 1);
    collector.GetView()->Add(0, source);
    // A window over bytes 2-5 of the same collector, so its item joins the list of the whole view.
    // The count reaches 3: the source, the full item and the partial one, even though both items
    // share one buffer.
    ReadResultView part(*collector.GetView(), 2, 4);
    part.Add(0, source.CreateView(Range(0, 4)));
    EXPECT_EQ(buffer->references(), 3);
  }
  // The collector went out of scope with two items still listed; its destructor has to give both
  // references back.
  EXPECT_EQ(buffer->references(), 1);

  char memory[4] = {'k', 'k', 'k', 'k'};
  ReadResultCollector backed(4, reinterpret_cast<uint8_t*>(memory));
  // With caller memory there are no references to drop, and bytes already written stay as they
  // are.
  backed.GetView()->Clear();
  EXPECT_EQ(std::string(memory, 4), "kkkk");
}

TEST_F(ReadResultTest, BytesKnownWithoutReadingAreFilledAndCounted) {
  std::vector<uint8_t> memory(8, '.');
  ReadResultCollector backed(8, memory.data());
  int64_t before = WrittenBytes();
  backed.GetView()->AddZeros(0, 2);
  backed.GetView()->AddRangeOfByte(2, 3, 'f');
  EXPECT_EQ(WrittenBytes() - before, 5);
  // The explicit length 8 is needed because the text starts with zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(std::string(memory.begin(), memory.end()), std::string("\0\0fff...", 8));

  ReadResultCollector list(8, nullptr);
  // An empty item would show up as a third piece in the count below, which expects the fill and
  // the zeros alone.
  list.GetView()->AddZeros(3, 0);  // nothing, not even an empty item
  before = WrittenBytes();
  list.GetView()->AddRangeOfByte(0, 5, 'f');
  // List mode has no memory to fill in place, yet the 5 bytes still count as written, since they
  // have to be produced somewhere.
  EXPECT_EQ(WrittenBytes() - before, 5);
  list.GetView()->AddZeros(5, 3);
  const auto pieces = list.ConvertAlreadySortedList(-1);
  EXPECT_EQ(pieces.size(), 2u);
  EXPECT_EQ(Join(pieces), std::string("fffff\0\0\0", 8));
}

TEST_F(ReadResultTest, MemsetForDebugWritesOnlyCallerMemory) {
  std::vector<uint8_t> memory(8, '.');
  ReadResultCollector backed(8, memory.data());
  const int64_t before = WrittenBytes();
  // Returns where the range begins, here 2 bytes into the caller's memory, and counts the 3 bytes
  // as written. An empty range yields null and touches nothing.
  EXPECT_EQ(backed.GetView()->MemsetRangeForDebugIfBufferBacked(2, 3, 'd'), memory.data() + 2);
  EXPECT_EQ(WrittenBytes() - before, 3);
  EXPECT_EQ(backed.GetView()->MemsetRangeForDebugIfBufferBacked(2, 0, 'e'), nullptr);
  EXPECT_EQ(std::string(memory.begin(), memory.end()), "..ddd...");

  ReadResultCollector list(8, nullptr);
  // Without caller memory there is nothing to overwrite yet, so the call returns null; producers
  // bring their own buffers.
  EXPECT_EQ(list.GetView()->MemsetRangeForDebugIfBufferBacked(0, 8, 'd'), nullptr);
  list.GetView()->AddZeros(0, 8);
  EXPECT_EQ(list.ConvertAlreadySortedList(-1).size(), 1u);
}

TEST_F(ReadResultTest, SubViewsAddressTheCollectorRelativeToTheirParent) {
  std::vector<uint8_t> memory(2000, '.');
  ReadResultCollector collector(2000, memory.data());
  // Offsets add up through the nesting: outer starts at 1000 and inner 100 further on, so inner
  // covers collector bytes 1100 to 1149. The bytes at 1099 and 1150 must stay untouched.
  const ReadResultView outer(*collector.GetView(), 1000, 500);
  ReadResultView inner(outer, 100, 50);
  EXPECT_EQ(inner.offset(), 1100);
  EXPECT_EQ(inner.collector(), &collector);
  inner.AddRangeOfByte(0, 50, 'x');
  EXPECT_EQ(memory[1099], '.');
  EXPECT_EQ(memory[1100], 'x');
  EXPECT_EQ(memory[1149], 'x');
  EXPECT_EQ(memory[1150], '.');
  EXPECT_EQ(inner.AllocateOrGetRange(10, 5).data(), memory.data() + 1110);

  // The bound is the view's own size: bytes 1140 to 1159 would fit into the collector, but 40 + 20
  // exceeds the 50 bytes of inner. This keeps a producer from writing into its neighbour's range.
  EXPECT_DEATH(inner.AddZeros(40, 20),
               RegexLiteral("Assertion has failed offset + size <= size_: 40 + 20 <= 50"));
  EXPECT_DEATH(inner.Add(45, Filled(6, 'y')),
               RegexLiteral("Assertion has failed offset + buffer.size() <= size_: 45 + 6 <= 50"));
  EXPECT_DEATH(inner.AllocateOrGetRange(-1, 1), RegexLiteral("Assertion has failed offset >= 0"));
  EXPECT_DEATH(ReadResultView(outer, 400, 101),
               RegexLiteral("Assertion has failed offset + size <= other->size()"));
  EXPECT_DEATH(ReadResultView(nullptr, 0, 0),
               RegexLiteral("Assertion has failed collector != nullptr"));
}

// A strided view over 24 bytes: pieces of 3 bytes, 8 bytes apart, from offset 2 — view bytes
// 0-2 land at 2-4, 3-5 at 10-12, 6-8 at 18-20. Whatever a producer hands it lands piece by
// piece, in both modes; a window of it keeps the pattern.
TEST_F(ReadResultTest, StridedViewsPlaceEachPieceAStepApart) {
  const std::string expected = "..abc.....def.....ghi...";
  for (const bool list_mode : {false, true}) {
    SCOPED_TRACE(list_mode ? "list mode" : "buffer-backed");
    std::vector<uint8_t> memory(24, '.');
    ReadResultCollector collector(24, list_mode ? nullptr : memory.data());
    ReadResultView strided = ReadResultView::Strided(*collector.GetView(), 2, 3, 8, 9);
    EXPECT_TRUE(strided.strided());
    EXPECT_EQ(strided.offset(), 2);
    // One delivery across all three pieces.
    BufferView letters = BufferView::CreateOwned(9);
    std::memcpy(letters.data(), "abcdefghi", 9);
    // A single Add is split at the piece borders: bytes 0-2, 3-5 and 6-8 of the letters land at
    // three separate places in the collector.
    strided.Add(0, letters);
    // The collector's own bytes between the pieces, so that list mode covers it whole.
    for (const auto& [offset, size] : {std::pair{0, 2}, {5, 5}, {13, 5}, {21, 3}}) {
      collector.GetView()->AddRangeOfByte(offset, size, '.');
    }
    const std::string result = list_mode ? Join(collector.ConvertAlreadySortedList(-1))
                                          : std::string(memory.begin(), memory.end());
    EXPECT_EQ(result, expected);
  }

  std::vector<uint8_t> memory(24, '.');
  ReadResultCollector collector(24, memory.data());
  ReadResultView strided = ReadResultView::Strided(*collector.GetView(), 2, 3, 8, 9);
  // Zeros across a piece border: view bytes 2-4 are collector bytes 4, 10 and 11.
  strided.AddZeros(2, 3);
  EXPECT_EQ(std::string(memory.begin(), memory.end()),
            std::string("....\0.....\0\0............", 24));
  // A window from view byte 4 (the second piece's middle): its byte 0 is collector byte 11.
  ReadResultView window(strided, 4, 4);
  EXPECT_EQ(window.offset(), 11);
  // The 4 bytes cover the rest of the second piece, collector bytes 11 and 12, and then jump to 18
  // and 19 in the third.
  window.AddRangeOfByte(0, 4, 'w');
  EXPECT_EQ(std::string(memory.begin() + 10, memory.begin() + 14), std::string("\0ww.", 4));
  EXPECT_EQ(std::string(memory.begin() + 17, memory.begin() + 21), ".ww.");
  // Memory inside one piece is the caller's, in place; across pieces a buffer of its own,
  // whose bytes land where they belong once added.
  EXPECT_EQ(strided.AllocateOrGetRange(6, 3).data(), memory.data() + 18);
  // View bytes 1-4 are collector bytes 3, 4, 10 and 11. No contiguous caller memory can represent
  // them, so the bytes written here reach the collector only through the Add that follows.
  BufferView across = strided.AllocateOrGetRange(1, 4);
  EXPECT_NE(across.data(), memory.data() + 3);
  std::memcpy(across.data(), "WXYZ", 4);
  strided.Add(1, across);
  EXPECT_EQ(std::string(memory.begin() + 2, memory.begin() + 5), ".WX");
  EXPECT_EQ(std::string(memory.begin() + 10, memory.begin() + 13), "YZw");

  // A tenth byte would open a fourth piece at 2 + 3 * 8 = 26, beyond the collector's 24 bytes. A
  // window of a strided view is allowed, as above, but a second stride on top of one isn't.
  EXPECT_DEATH(ReadResultView::Strided(*collector.GetView(), 2, 3, 8, 10),
               RegexLiteral("strided view ends at 26 of 24"));
  EXPECT_DEATH(ReadResultView::Strided(strided, 0, 1, 2, 1),
               RegexLiteral("a strided view of a strided view"));
  EXPECT_DEATH(strided.Add(7, Filled(3, 'z')),
               RegexLiteral("Assertion has failed offset + buffer.size() <= size_: 7 + 3 <= 9"));
}

TEST_F(ReadResultTest, BrokenContractsAreFatal) {
  struct Case {
    const char* name;
    std::vector<Delivery> deliveries;
    std::string message;
  };
  // The ranges in the messages exclude their end: pieces 0-3 and 6-7 leave (4, 6) open, that is
  // bytes 4 and 5. The reversed case must report the same gap, so the check can't depend on
  // arrival order.
  const std::vector<Case> cases = {
      {"gap", {{0, 4, 'a'}, {6, 2, 'b'}},
       "Uninitialized output range between initialized data: (4, 6)"},
      {"gap, reversed", {{6, 2, 'b'}, {0, 4, 'a'}},
       "Uninitialized output range between initialized data: (4, 6)"},
      {"nothing at the beginning", {{2, 6, 'a'}},
       "Assertion has failed (*next_start)->offset == 0: "
       "Uninitialized output range at beginning of collector: (0, 2)"},
      {"nothing at the end", {{0, 4, 'a'}},
       "Assertion has failed item->end() == size_: "
       "Uninitialized output range at end of collector: (4, 8)"},
      {"no items", {},
       "Assertion has failed list_head_ != nullptr: "
       "No list items in ReadResultCollector of size greater than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The statement runs in a child process, so the abort doesn't end the test run. The deliveries
    // themselves are valid; the missing coverage is found by the conversion.
    EXPECT_DEATH(
        {
          ReadResultCollector collector(8, nullptr);
          for (const Delivery& d : c.deliveries) collector.Add(d.offset, Filled(d.size, d.byte));
          collector.ConvertAlreadySortedList(-1);
        },
        RegexLiteral(c.message));
  }

  EXPECT_DEATH(ReadResultCollector(-1, nullptr), RegexLiteral("Assertion has failed size_ >= 0"));
  uint8_t memory[8] = {};
  ReadResultCollector backed(8, memory);
  // The source is bytes 0-3 and the target 2-5 of the same memory. Bytes already in their exact
  // place are accepted, but such a partial overlap is fatal, as a copy could overwrite source
  // bytes it has yet to read.
  EXPECT_DEATH(backed.Add(2, BufferView::ForceWrap(memory, 4)),
               RegexLiteral("Buffer to add overlaps with target"));
  EXPECT_DEATH(backed.AddRangeOfByte(4, 5, 0),
               RegexLiteral("Assertion has failed offset + size <= size_: 4 + 5 <= 8"));
}

// Producers on several threads deliver disjoint 4 KiB pieces, out of order, into one collector
// of each mode; the requester converts after joining them.
TEST_F(ReadResultTest, ConcurrentProducersDeliverIntoOneCollector) {
  constexpr int kThreads = 6;
  constexpr int64_t kPieces = 96;
  constexpr int64_t kPieceSize = 4096;
  constexpr int64_t kSize = kPieces * kPieceSize;
  // One piece further on the value has moved by 157 or 158 modulo 256 (4096 * 7 / 13 is about
  // 2205.5), so two neighbouring pieces put in each other's place would be noticed.
  auto byte_at = [](int64_t position) { return static_cast<uint8_t>(position * 7 / 13); };

  std::vector<uint8_t> memory(kSize);
  ReadResultCollector backed(kSize, memory.data());
  ReadResultCollector list(kSize, nullptr);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      // Thread t takes pieces 95 - t, 89 - t and so on downwards. The six sequences share no piece
      // and together cover 0 to 95, so no two threads write the same range and no gap remains for
      // list mode.
      for (int64_t i = kPieces - 1 - t; i >= 0; i -= kThreads) {
        const ReadResultView backed_part(*backed.GetView(), i * kPieceSize, kPieceSize);
        const ReadResultView list_part(*list.GetView(), i * kPieceSize, kPieceSize);
        // Iterates over copies, since the views above are const and Add is called on the loop
        // variable; a copied view still refers to the same collector.
        for (ReadResultView part : {backed_part, list_part}) {
          // Every other piece arrives in a buffer of its own.
          BufferView data = i % 2 == 0 ? part.AllocateOrGetRange(0, kPieceSize)
                                       : BufferView::CreateOwned(kPieceSize);
          for (int64_t b = 0; b < kPieceSize; ++b) *data[b] = byte_at(i * kPieceSize + b);
          part.Add(0, data);
        }
      }
    });
  }
  // Joining comes before any look at the results: it makes the producers' writes visible here, and
  // the conversion needs the complete list.
  for (std::thread& producer : producers) producer.join();

  std::vector<uint8_t> expected(kSize);
  for (int64_t p = 0; p < kSize; ++p) expected[static_cast<size_t>(p)] = byte_at(p);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two vectors of 393,216 bytes.
  EXPECT_TRUE(memory == expected);
  const auto pieces = list.ConvertAlreadySortedList(-1);
  // Neighbouring pieces aren't merged even when they touch, so the result has one piece for each
  // of the 96 deliveries.
  EXPECT_EQ(pieces.size(), static_cast<size_t>(kPieces));
  EXPECT_TRUE(Join(pieces) == std::string(expected.begin(), expected.end()));
}

}  // namespace read_result_test
}  // namespace kelvane
