#include "cache/block_marker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace kelvane {
namespace block_marker_test {

constexpr int32_t kBlock = 4096;
constexpr int64_t kObject = 4 * kBlock;

std::vector<int32_t> MarkedBlocks(const BlockMarker& marker) {
  std::vector<int32_t> blocks;
  for (int32_t block = 0; block < marker.number_of_blocks(); ++block) {
    if (marker.IsBlockMarked(block)) blocks.push_back(block);
  }
  return blocks;
}

TEST(BlockMarkerTest, MarksEveryBlockTouchedAndRemembersWhereTheDataEnds) {
  BlockMarker marker(kObject, kBlock);
  EXPECT_EQ(marker.ToString(), "0| -1| ");
  EXPECT_FALSE(marker.IsAnyBlockMarked());

  marker.SetMarkerForRange(Range(100, 10));
  EXPECT_EQ(marker.ToString(), "1| 109| 0 ");
  EXPECT_EQ(marker.GetMarkedRanges(Range(0, kObject)), std::vector<Range>{Range(0, 110)});

  // A range over a block boundary marks both blocks; only the furthest end of marked data is
  // kept, so the run now reaches the new range's last byte.
  marker.SetMarkerForRange(Range(2 * kBlock - 1, 2));
  EXPECT_EQ(MarkedBlocks(marker), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(marker.last_marked_byte(), 2 * kBlock);
  EXPECT_EQ(marker.GetMarkedRanges(Range(0, kObject)),
            std::vector<Range>{Range(0, 2 * kBlock + 1)});

  // An empty range changes nothing.
  marker.SetMarkerForRange(Range(3 * kBlock, 0));
  EXPECT_FALSE(marker.IsBlockMarked(3));
}

// Blocks 1 and 2 marked by a range that begins and ends inside them (bytes 5000..8999).
TEST(BlockMarkerTest, AnswersRangeQuestionsByTheBlocksTouched) {
  BlockMarker marker(kObject, kBlock);
  marker.SetMarkerForRange(Range(5000, 4000));
  struct Case {
    Range range;
    bool all_marked;
    bool any_marked;
  };
  const Case cases[] = {
      {Range(kBlock, 2 * kBlock), true, true},
      {Range(0, kBlock), false, false},
      {Range(0, kBlock + 1), false, true},
      {Range(2 * kBlock, 1), true, true},
      // Block 2 is marked, but no marked byte lies at or behind 9000.
      {Range(9000, 100), true, false},
      {Range(3 * kBlock, kBlock), false, false},
      {Range(0, kObject), false, true},
      {Range(0, 0), false, false},
      {Range(kBlock, 0), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.ToString());
    EXPECT_EQ(marker.IsRangeMarked(c.range), c.all_marked);
    EXPECT_EQ(marker.IsAnyBlockMarkedInRange(c.range), c.any_marked);
  }
}

TEST(BlockMarkerTest, MarkedRangesAreRunsOfWholeBlocksNotClippedToTheQuery) {
  BlockMarker marker(kObject, kBlock);
  marker.SetMarkerForRange(Range(0, 2 * kBlock));
  marker.SetMarkerForRange(Range(3 * kBlock, kBlock));
  EXPECT_EQ(marker.GetMarkedRanges(Range(100, 3 * kBlock)),
            (std::vector<Range>{Range(0, 2 * kBlock), Range(3 * kBlock, kBlock)}));
  EXPECT_EQ(marker.GetMarkedRanges(Range(2 * kBlock, kBlock)), std::vector<Range>{});

  // Runs across bitmap words: 200 blocks of 512 bytes, blocks 60..69 and 130.
  BlockMarker wide(200 * 512, 512);
  wide.SetMarkerForRange(Range(60 * 512, 10 * 512));
  wide.MarkSingleBlock(130);
  wide.MarkSingleBlock(199);
  wide.UnmarkSingleBlock(199);
  EXPECT_EQ(wide.GetMarkedRanges(Range(0, 200 * 512)),
            (std::vector<Range>{Range(60 * 512, 10 * 512), Range(130 * 512, 512)}));
  EXPECT_EQ(wide.GetMarkedRanges(Range(65 * 512, 512)), std::vector<Range>{Range(65 * 512, 512)});
}

TEST(BlockMarkerTest, ClearingKeepsPartlyCoveredBlocksThatHoldDataOutsideTheRange) {
  struct Case {
    const char* name;
    std::vector<Range> marked;
    Range cleared;
    std::vector<int32_t> blocks_after;
    int32_t last_marked_byte_after;
  };
  const std::vector<Range> all = {Range(0, kObject)};
  const Case cases[] = {
      // Block 0 from its middle, block 1 up to its middle with marked data behind: nothing.
      {"middle to middle", all, Range(2048, 4096), {0, 1, 2, 3}, kObject - 1},
      {"middle to end", all, Range(2048, 14336), {0}, 2047},
      {"one whole block", all, Range(kBlock, kBlock), {0, 2, 3}, kObject - 1},
      {"whole tail", all, Range(2 * kBlock, 2 * kBlock), {0, 1}, 2 * kBlock - 1},
      {"everything", all, Range(0, kObject), {}, -1},
      // The data ends inside block 2: clearing up to that end clears the block.
      {"to the data's end",
       {Range(0, 10000)},
       Range(2 * kBlock, 10000 - 2 * kBlock),
       {0, 1},
       2 * kBlock - 1},
      {"short of the data's end", {Range(0, 10000)}, Range(2 * kBlock, 1000), {0, 1, 2}, 9999},
      // Inside one block, from its middle: the block stays, the data end moves before the
      // range when it lay inside it.
      {"inside one block", {Range(0, kBlock)}, Range(100, 200), {0}, kBlock - 1},
      {"inside, at the data's end", {Range(0, 300)}, Range(100, 200), {0}, 99},
      {"from the middle of a marked block", {Range(kBlock, kBlock)}, Range(6000, 4000), {1}, 5999},
      {"behind a gap",
       {Range(0, kBlock), Range(3 * kBlock, 100)},
       Range(2 * kBlock, 2 * kBlock),
       {0},
       kBlock - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockMarker marker(kObject, kBlock);
    for (const Range& range : c.marked) marker.SetMarkerForRange(range);
    marker.ClearMarkerForRange(c.cleared);
    EXPECT_EQ(MarkedBlocks(marker), c.blocks_after);
    EXPECT_EQ(marker.last_marked_byte(), c.last_marked_byte_after);
    EXPECT_EQ(marker.IsAnyBlockMarked(), !c.blocks_after.empty());
  }
}

TEST(BlockMarkerTest, ClearsBetweenTwoOffsetsUpToAWholeBlockAndClearsAll) {
  BlockMarker marker(kObject, kBlock);
  marker.SetMarkerForRange(Range(0, kObject));
  marker.ClearMarkerBetween(10000, 5000);
  EXPECT_EQ(MarkedBlocks(marker), (std::vector<int32_t>{0, 1, 3}));
  EXPECT_FALSE(marker.AreAllBlocksMarked());

  marker.Clear();
  EXPECT_EQ(marker.ToString(), "0| -1| ");

  // A tail shorter than a block is no block of its own.
  BlockMarker uneven(2 * kBlock + 100, kBlock);
  uneven.SetMarkerForRange(Range(0, 2 * kBlock));
  uneven.Clear();
  EXPECT_EQ(uneven.ToString(), "0| -1| ");
}

TEST(BlockMarkerTest, RemembersAWholeMarkedPrefix) {
  BlockMarker marker(kObject, kBlock);
  marker.SetMarkerForRange(Range(0, kBlock));
  marker.SetMarkerForRange(Range(kBlock, 2 * kBlock));
  EXPECT_FALSE(marker.AreAllBlocksMarked());
  marker.SetMarkerForRange(Range(3 * kBlock, kBlock));
  EXPECT_TRUE(marker.AreAllBlocksMarked());
  // Unmarking one block leaves the summaries alone: the prefix still answers.
  marker.UnmarkSingleBlock(1);
  EXPECT_TRUE(marker.AreAllBlocksMarked());
  // An empty clearing does nothing; any other forgets the prefix, and the scan sees the hole.
  marker.ClearMarkerForRange(Range(3 * kBlock, 0));
  EXPECT_TRUE(marker.AreAllBlocksMarked());
  marker.ClearMarkerForRange(Range(3 * kBlock + 1, 1));
  EXPECT_FALSE(marker.AreAllBlocksMarked());

  // Marked out of order: the scan finds all of them, across bitmap words.
  BlockMarker wide(130 * 512, 512);
  wide.SetMarkerForRange(Range(64 * 512, 66 * 512));
  for (int32_t block = 0; block < 63; ++block) wide.MarkSingleBlock(block);
  EXPECT_FALSE(wide.AreAllBlocksMarked());
  wide.MarkSingleBlock(63);
  EXPECT_TRUE(wide.AreAllBlocksMarked());

  BlockMarker empty(0, kBlock);
  EXPECT_EQ(empty.number_of_blocks(), 0);
  EXPECT_TRUE(empty.AreAllBlocksMarked());
}

TEST(BlockMarkerTest, MarkingOneBlockRaisesTheDataEndToTheBlockEnd) {
  BlockMarker marker(kObject, kBlock);
  marker.MarkSingleBlock(2);
  EXPECT_EQ(marker.last_marked_byte(), 3 * kBlock - 1);
  EXPECT_FALSE(marker.IsAnyBlockMarkedInRange(Range(0, 100)));
  EXPECT_TRUE(marker.IsAnyBlockMarkedInRange(Range(2 * kBlock + 10, 1)));
  marker.MarkSingleBlock(0);
  EXPECT_EQ(marker.last_marked_byte(), 3 * kBlock - 1);
  EXPECT_EQ(marker.ToString(), "1| 12287| 0 2 ");

  // A copy is a value of its own.
  BlockMarker copy = marker;
  copy.UnmarkSingleBlock(0);
  EXPECT_TRUE(marker.IsBlockMarked(0));
  EXPECT_FALSE(copy.IsBlockMarked(0));
}

// Markers of up to 128 blocks keep their words inline, larger ones on the heap: copies, moves
// and assignments over a marker of the other kind keep every bit and stay values of their own.
TEST(BlockMarkerTest, CopiesAndMovesKeepTheirBitsInlineAndOnTheHeap) {
  for (const int32_t blocks : {4, 128, 129, 300}) {
    SCOPED_TRACE(blocks);
    const int64_t other_kind = (blocks > 128 ? 4 : 300) * 512;
    BlockMarker marker(int64_t{blocks} * 512, 512);
    marker.MarkSingleBlock(0);
    marker.MarkSingleBlock(blocks - 1);
    const std::vector<int32_t> expected = {0, blocks - 1};

    BlockMarker copy = marker;
    copy.UnmarkSingleBlock(0);
    EXPECT_EQ(MarkedBlocks(marker), expected);
    BlockMarker moved = std::move(copy);
    EXPECT_EQ(MarkedBlocks(moved), std::vector<int32_t>{blocks - 1});

    BlockMarker assigned(other_kind, 512);
    assigned = marker;
    EXPECT_EQ(MarkedBlocks(assigned), expected);
    BlockMarker moved_over(other_kind, 512);
    moved_over = std::move(assigned);
    EXPECT_EQ(MarkedBlocks(moved_over), expected);
    moved_over.UnmarkSingleBlock(0);
    EXPECT_TRUE(marker.IsBlockMarked(0));
  }
}

TEST(BlockMarkerTest, IteratesWordsWithTheMaskOfTheRangesBlocks) {
  BlockMarker marker(200 * 512, 512);
  std::vector<std::pair<int, uint64_t>> calls;
  marker.SetMarkerForRange(Range(0, 512));
  const uint64_t* first_word = nullptr;
  marker.Iterate(Range(0, 512), [&](uint64_t* word, uint64_t) {
    first_word = word;
    return true;
  });
  marker.Iterate(Range(60 * 512, 70 * 512), [&](uint64_t* word, uint64_t mask) {
    calls.emplace_back(static_cast<int>(word - first_word), mask);
    return true;
  });
  EXPECT_EQ(calls, (std::vector<std::pair<int, uint64_t>>{
                       {0, 0xF000000000000000ull}, {1, ~uint64_t{0}}, {2, 0x3ull}}));

  calls.clear();
  marker.Iterate(Range(60 * 512, 70 * 512), [&](uint64_t* word, uint64_t mask) {
    calls.emplace_back(static_cast<int>(word - first_word), mask);
    return false;
  });
  EXPECT_EQ(calls.size(), 1u);
}

TEST(BlockMarkerTest, ViewsWorkInTheirOwnCoordinates) {
  BlockMarker marker(kObject, kBlock);
  BlockMarkerView view = marker.CreateView(Range(2 * kBlock, 2 * kBlock));
  view.SetMarkerForRange(Range(0, kBlock));
  EXPECT_EQ(MarkedBlocks(marker), std::vector<int32_t>{2});
  EXPECT_TRUE(view.IsRangeMarked(Range(0, kBlock)));
  EXPECT_FALSE(view.IsRangeMarked(Range(0, 2 * kBlock)));
  EXPECT_FALSE(view.IsAnyBlockMarkedInRange(Range(kBlock, kBlock)));
  EXPECT_EQ(view.ToString(), "Range: Range{8192,8192}; 1| 12287| 2 ");

  const BlockMarkerView inner = view.CreateView(Range(kBlock, kBlock));
  EXPECT_EQ(inner.marker(), &marker);
  EXPECT_EQ(inner.view_range(), Range(3 * kBlock, kBlock));
  EXPECT_FALSE(inner.IsAnyBlockMarkedInRange(Range(0, kBlock)));

  const BlockMarkerView none;
  EXPECT_EQ(none.marker(), nullptr);
  EXPECT_EQ(none.view_range(), Range());
}

TEST(BlockMarkerDeathTest, MisuseIsFatal) {
  BlockMarker marker(kObject, kBlock);
  BlockMarkerView view = marker.CreateView(Range(2 * kBlock, 2 * kBlock));
  EXPECT_DEATH(view.IsRangeMarked(Range(kBlock, 2 * kBlock)),
               "Assertion has failed view_range_.contains\\(range_in_underlay\\): Requested "
               "range Range\\{4096,8192\\} is outside of range of view Range\\{8192,8192\\}");
  EXPECT_DEATH(marker.CreateView(Range(16000, 1000)),
               "Assertion has failed range.last\\(\\) / block_size_ < nr_blocks_: Cannot create "
               "view for Range\\{16000,1000\\} as it exceeds the underlying marker: 4");
  EXPECT_DEATH(marker.SetMarkerForRange(Range(kObject, 1)),
               "Assertion has failed end_block < nr_blocks_: 4/4 Range\\{16384,1\\} 16384");
  EXPECT_DEATH(marker.UnmarkSingleBlock(4),
               "Assertion has failed block_no >= 0 && block_no < nr_blocks_: 4");
  EXPECT_DEATH(marker.Iterate(Range(0, 1), BlockMarker::WordCallback()),
               "Assertion has failed iterator");
  // Clearing behind the last block would reach past the bitmap: 64 blocks fill one word.
  BlockMarker word(64 * 512, 512);
  EXPECT_DEATH(word.ClearMarkerForRange(Range(64 * 512, 512)),
               "Assertion has failed end_block < nr_blocks_: 64/64");
}

}  // namespace block_marker_test
}  // namespace kelvane
