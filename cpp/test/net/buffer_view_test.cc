/*
 * Exercises buffer views against the buffers they share: copying and filling through ranges,
 * slicing, reference counting and merging neighbouring views. Every view of a buffer holds one
 * reference, and the buffer object goes when the last one is released, so the tests read the count
 * from the raw buffer while a view still holds it. A buffer also carries a replaceable strategy
 * object, whose destructor serves as the sign that the buffer was freed. Ranges are given as begin
 * and size, relative to the view, and a bad one ends the process, which the death tests check by
 * message.
 */
#include "net/buffer_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/hex_dump.h"
#include "metrics/memory_bandwidth_monitor.h"
#include "net/buffer.h"

namespace kelvane {
namespace buffer_view_test {

// Counts how often its buffer's strategy is destroyed, to show which buffers were freed.
class CountingOperations : public MemoryCopyBufferOperations {
 public:
  // The counter is not owned and must outlive the buffer that holds this object, since the
  // destructor writes to it.
  explicit CountingOperations(int* destroyed) : destroyed_(destroyed) {}
  ~CountingOperations() override { ++*destroyed_; }
  bool IsPlainMemory() override { return false; }

 private:
  int* destroyed_;
};

TEST(BufferViewTest, CopiesInAndOutThroughRanges) {
  BufferView view = BufferView::CreateOwned(16);
  view.ZeroRange(Range(0, 16));
  view.CopyIn(Range(4, 5), "hello");
  view.FillRange(Range(12, 2), 'x');
  char out[16];
  view.CopyOut(Range(0, 16), out);
  // The explicit length of 16 is needed because the expected text contains zero bytes: 4 zeros, 5
  // letters, 3 zeros, 2 fills, 2 zeros.
  EXPECT_EQ(std::string(out, 16), std::string("\0\0\0\0hello\0\0\0xx\0\0", 16));

  // Ranges of nested views add up: offset 4 and then 1 gives byte 5 of the buffer, so the three
  // bytes are "ell" out of "hello", which starts at 4.
  const BufferView inner = view.CreateView(Range(4, 8)).CreateView(Range(1, 3));
  EXPECT_EQ(inner.data(), view.CreateView(Range(5, 3)).data());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(inner.data()), 3), "ell");
}

TEST(BufferViewTest, ZeroLengthOperationsChangeNothing) {
  BufferView view = BufferView::CreateOwned(4);
  view.CopyIn(Range(0, 4), "abcd");
  // An empty range may begin at the very end of the view; the source text must then be ignored.
  view.CopyIn(Range(4, 0), "zz");
  view.FillRange(Range(2, 0), 'z');
  char out[4] = {'q', 'q', 'q', 'q'};
  view.CopyOut(Range(1, 0), out);
  EXPECT_EQ(std::string(out, 4), "qqqq");
  view.CopyOut(Range(0, 4), out);
  EXPECT_EQ(std::string(out, 4), "abcd");
}

TEST(BufferViewTest, CopiesAreCountedOnceInTheWrittenTotal) {
  BufferView view = BufferView::CreateOwned(100);
  const int64_t before = MemoryBandwidthMonitor::Get()->written_bytes();
  char source[100] = {};
  view.CopyIn(Range(0, 100), source);
  view.CopyOut(Range(0, 40), source);
  // Both directions count towards the written total: 100 bytes in plus 40 out.
  EXPECT_EQ(MemoryBandwidthMonitor::Get()->written_bytes() - before, 140);
}

TEST(BufferViewTest, CopiesAndMovesKeepTheReferenceCount) {
  BufferView view = BufferView::CreateOwned(8);
  Buffer* buffer = view.buffer();
  EXPECT_EQ(buffer->references(), 1);
  {
    BufferView copy = view;
    EXPECT_EQ(buffer->references(), 2);
    BufferView moved = std::move(copy);
    EXPECT_EQ(buffer->references(), 2);
    // The move handed the reference over, which is why the count stayed at 2.
    EXPECT_FALSE(copy.HasBuffer());  // NOLINT(bugprone-use-after-move)
    // Assigning a view of the same buffer never lets the count reach zero in between.
    BufferView other = view.CreateView(Range(2, 2));
    // The three holders are view, moved and other; copy is empty by now.
    EXPECT_EQ(buffer->references(), 3);
    other = moved;
    EXPECT_EQ(buffer->references(), 3);
    BufferView& same = other;
    other = same;  // self-assignment
    EXPECT_EQ(buffer->references(), 3);
    other.Reset();
    EXPECT_EQ(buffer->references(), 2);
  }
  EXPECT_EQ(buffer->references(), 1);
}

TEST(BufferViewTest, ReleasingTheLastViewOfAWrappingBufferKeepsTheCallerMemory) {
  auto memory = std::make_unique<char[]>(8);
  // Seven letters and the terminating zero fill the 8 bytes, so the string comparison at the end
  // is valid.
  std::memcpy(memory.get(), "callers", 8);
  int destroyed = 0;
  {
    BufferView view = BufferView::ForceWrap(memory.get(), 8);
    view.buffer()->SetOperations(std::make_unique<CountingOperations>(&destroyed));
    EXPECT_FALSE(view.IsPlainMemory());
    EXPECT_EQ(view.data(), reinterpret_cast<uint8_t*>(memory.get()));
  }
  EXPECT_EQ(destroyed, 1);                          // the buffer object went
  EXPECT_STREQ(memory.get(), "callers");            // the caller's bytes did not
}

TEST(BufferViewTest, TryExtendMergesOnlyAdjacentViewsOfOneBuffer) {
  BufferView view = BufferView::CreateOwned(16);
  BufferView other = BufferView::CreateOwned(16);
  struct Case {
    const char* name;
    BufferView first;
    BufferView next;
    bool merged;
    int64_t size_after;
  };
  Case cases[] = {
      {"adjacent", view.CreateView(Range(0, 4)), view.CreateView(Range(4, 6)), true, 10},
      {"gap of one byte", view.CreateView(Range(0, 4)), view.CreateView(Range(5, 2)), false, 4},
      {"overlap", view.CreateView(Range(0, 4)), view.CreateView(Range(3, 2)), false, 4},
      {"other buffer", view.CreateView(Range(0, 4)), other.CreateView(Range(4, 4)), false, 4},
  };
  // The loop needs a mutable reference, because a successful merge grows the first view in place,
  // here from 4 to 10 bytes.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.first.TryExtend(c.next), c.merged);
    EXPECT_EQ(c.first.size(), c.size_after);
  }
}

TEST(BufferViewTest, IsPlainMemoryUnlessAnotherStrategyIsInstalled) {
  BufferView view = BufferView::CreateOwned(4);
  EXPECT_TRUE(view.IsPlainMemory());
  int destroyed = 0;
  view.buffer()->SetOperations(std::make_unique<CountingOperations>(&destroyed));
  EXPECT_FALSE(view.IsPlainMemory());
  view.buffer()->ResetOperations();
  // Resetting destroys the installed strategy at once, while the buffer itself lives on.
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(view.IsPlainMemory());
}

TEST(BufferViewTest, HexDumpsTheViewedBytes) {
  BufferView view = BufferView::CreateOwned(8);
  view.CopyIn(Range(0, 8), "__abc___");
  // The dump's offset column counts from the start of the view, so it shows 0 although the bytes
  // sit at offset 2 of the buffer.
  EXPECT_EQ(HexDumpLines(view.CreateView(Range(2, 3))), " 00000\t61 62 63\tabc");
}

using BufferViewDeathTest = ::testing::Test;

TEST(BufferViewDeathTest, RangesOutsideTheViewAreFatal) {
  struct Case {
    const char* name;
    Range range;
    const char* message;
  };
  const Case cases[] = {
      {"negative begin", Range(-1, 2), "range.Begin\\(\\) >= 0 && range.size\\(\\) >= 0"},
      {"past the end", Range(6, 4), "range.End\\(\\) <= size_: Range\\{6,4\\} !<= 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          BufferView view = BufferView::CreateOwned(8);
          view.FillRange(c.range, 0);
        },
        c.message);
  }
  // Slicing checks its bounds as well: 4 + 5 = 9 exceeds the 8 bytes. Its message differs from the
  // one for filling.
  EXPECT_DEATH(
      {
        BufferView view = BufferView::CreateOwned(8);
        view.CreateView(Range(4, 5));
      },
      "range.End\\(\\) <= size_: Range\\{4,5\\} <= 8");
}

// A new Buffer starts with zero references, so a Release without a prior reference must abort
// instead of driving the count below zero.
TEST(BufferViewDeathTest, ReleasingTooOftenIsFatal) {
  EXPECT_DEATH(
      {
        Buffer* buffer = new Buffer(4);
        buffer->Release();  // no reference was taken
      },
      "previous_references > 0: Double free of Buffer 0x[0-9a-f]+: 0 references on Free");
}

}  // namespace buffer_view_test
}  // namespace kelvane
