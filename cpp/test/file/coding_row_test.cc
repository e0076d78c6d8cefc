// A coding row's geometry and write marks (no stripes needed) and the move rules of its
// handles. The row's cached objects, loads and write-backs are tested with the manager over
// stand-in devices (coding_row_manager_test.cc).
#include "file/coding_row.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "file/coding_row_holder.h"

namespace kelvane {
namespace coding_row_test {

constexpr int32_t kRowData = 4;
constexpr int32_t kRowCode = 2;
constexpr int32_t kRowBlock = 4096;
constexpr int32_t kRowBlockRows = 8;
constexpr int64_t kRowObject = int64_t{kRowBlock} * kRowBlockRows;  // 32 KiB
constexpr int64_t kRowBytes = kRowData * kRowObject;                 // 128 KiB of file data

CodingRow MakeRow(int64_t object_no, bool block_striping = true) {
  return CodingRow(nullptr, nullptr, nullptr, object_no, kRowBlockRows, kRowData, kRowCode,
                   kRowBlock, block_striping, "owner");
}

TEST(CodingRowTest, BytesOfEachStripeFollowTheFileSize) {
  const struct {
    int64_t object_no;
    int64_t file_size;
    bool block_striping;
    std::vector<int64_t> bytes;  // stripes 0..5
  } cases[] = {
      // Nothing of the row is in the file.
      {1, kRowBytes, true, {0, 0, 0, 0, 0, 0}},
      {0, 0, true, {0, 0, 0, 0, 0, 0}},
      // Wholly inside the file.
      {0, kRowBytes, true, {kRowObject, kRowObject, kRowObject, kRowObject, kRowObject, kRowObject}},
      {1, 5 * kRowBytes, true, {kRowObject, kRowObject, kRowObject, kRowObject, kRowObject, kRowObject}},
      // 1.5 block rows: parity covers two block rows.
      {0, 6 * kRowBlock, true, {8192, 8192, 4096, 4096, 8192, 8192}},
      // Ends in the middle of stripe 1's block of block row 2.
      {1, kRowBytes + 2 * 16384 + 4096 + 100, true, {12288, 8292, 8192, 8192, 12288, 12288}},
      // Object-level: stripe 1 holds the row's end.
      {0, kRowObject + 100, false, {kRowObject, 100, 0, 0, kRowObject, kRowObject}},
  };
  for (const auto& c : cases) {
    const CodingRow row = MakeRow(c.object_no, c.block_striping);
    for (int32_t s = 0; s < kRowData + kRowCode; ++s) {
      EXPECT_EQ(row.GetNumBytesOnRowForStripe(c.file_size, s), c.bytes[static_cast<size_t>(s)])
          << "row " << c.object_no << " size " << c.file_size << " stripe " << s;
    }
  }
}

TEST(CodingRowTest, BytesInObjectAreWholeBlockRowsUpToTheEnd) {
  const struct {
    int64_t file_size;
    int64_t object_no;
    int64_t bytes;
  } cases[] = {
      {kRowBytes, 0, kRowObject},
      {3 * kRowBytes, 1, kRowObject},
      {1, 0, kRowBlock},
      {16384, 0, kRowBlock},
      {16385, 0, 2 * kRowBlock},
      {kRowBytes + 16385, 1, 2 * kRowBlock},
      {kRowBytes, 1, 0},  // the row starts at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetBytesInObject(c.file_size, kRowObject, kRowBlock, kRowData, c.object_no), c.bytes)
        << c.file_size << " row " << c.object_no;
  }
}

TEST(CodingRowTest, BlockRowLayoutListsEveryBlockRowHoldingData) {
  const CodingRow row = MakeRow(0);
  const auto [bytes, rows] = row.GetBlockRowLayout(6 * kRowBlock);
  EXPECT_EQ(bytes, 6 * kRowBlock);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<int64_t>{4096, 4096, 4096, 4096, 4096, 4096}));
  EXPECT_EQ(rows[1], (std::vector<int64_t>{4096, 4096, 0, 0, 4096, 4096}));
  EXPECT_TRUE(MakeRow(1).GetBlockRowLayout(6 * kRowBlock).second.empty());
}

TEST(CodingRowTest, MarksMakeARowCompleteOnlyWhenItsEndWasWritten) {
  CodingRow row = MakeRow(0);
  EXPECT_TRUE(row.IsEncoded());
  EXPECT_FALSE(row.IsDirty());
  // An empty range only dirties the row.
  row.MarkBlockRowsWritten(0, 3, 2);
  EXPECT_TRUE(row.IsDirty());
  EXPECT_FALSE(row.IsEncoded());
  EXPECT_FALSE(row.IsBlockRowWritten(2));
  // Every stripe of every block row, the last stripe ending inside its last block.
  for (int32_t s = 0; s < kRowData; ++s) {
    row.MarkBlockRowsWritten(s, 0, kRowBlockRows - 1, /*ends_on_block_boundary=*/s != kRowData - 1);
  }
  row.MarkBlockRowsWritten(0, 0, kRowBlockRows - 1);  // twice: counted once
  EXPECT_EQ(row.complete_block_rows(), kRowBlockRows);
  EXPECT_FALSE(row.IsComplete());
  // The last data stripe written up to the row's last byte.
  row.MarkBlockRowsWritten(kRowData - 1, kRowBlockRows - 1, kRowBlockRows - 1);
  EXPECT_TRUE(row.IsComplete());

  row.ClearWriteMarks();
  EXPECT_FALSE(row.IsDirty());
  EXPECT_FALSE(row.IsComplete());
  EXPECT_EQ(row.complete_block_rows(), 0);
  EXPECT_FALSE(row.IsBlockRowWritten(0));
  EXPECT_FALSE(row.IsEncoded()) << "the marks do not say the parity was computed";

  EXPECT_THROW(row.MarkBlockRowsWritten(64, 0, 0), std::out_of_range);
  EXPECT_FALSE(row.IsDirty()) << "refused before anything changed";
  EXPECT_THROW(MakeRow(0).MarkBlockRowsWritten(-1, 0, 0), std::out_of_range);
}

TEST(CodingRowTest, MoreThan64DataBlocksAreRefused) {
  EXPECT_THROW(CodingRow(nullptr, nullptr, nullptr, 0, 1, 65, 1, 4096, true, ""),
               std::out_of_range);
  EXPECT_THROW(CodingRow(nullptr, nullptr, nullptr, 0, -1, 4, 1, 4096, true, ""),
               std::length_error);
}

TEST(CodingRowTest, AReferenceIsStampedWhenGivenBack) {
  CodingRow row = MakeRow(0);
  EXPECT_EQ(row.GetLastReleaseMs(), 0);
  row.Reference();
  EXPECT_TRUE(row.HasReferences());
  row.Unreference();
  EXPECT_FALSE(row.HasReferences());
  EXPECT_GT(row.GetLastReleaseMs(), 0);
}

TEST(CodingRowHolderTest, MovesLeaveTheSourceEmpty) {
  CodingRowHolder empty;
  EXPECT_FALSE(empty);
  CodingRowHolder moved(std::move(empty));
  EXPECT_FALSE(moved);
  CodingRowHolder* self = &moved;
  moved = std::move(*self);  // self-assignment does nothing
  EXPECT_FALSE(moved);
  // An empty holder's release calls nobody.
  moved.Release();
  CodingRowReadReference from_holder{CodingRowHolder()};
  EXPECT_FALSE(from_holder);
  EXPECT_FALSE(from_holder.IsRegistered());
}

TEST(CodingRowHolderDeathTest, AHolderIsMadeWithARowAndMovedOnlyIntoAnEmptyOne) {
  EXPECT_DEATH(CodingRowHolder(nullptr, nullptr),
               "Assertion has failed coding_row_manager_ != nullptr");
  CodingRowReadReference reference{CodingRowHolder()};
  EXPECT_DEATH(static_cast<void>(reference.operator->()),
               "Assertion has failed coding_row_holder_");
}

}  // namespace coding_row_test
}  // namespace kelvane
