/*
 * Checks the holder of a file's size record, which takes sizes from storage responses and lets
 * local writes and truncations change them. Tests feed records in through Update, SetFromResponse
 * or the commit calls, and read them back through the getters or a recording sink. When records
 * are compared, the truncate epoch outranks the size. A token for the end of the file makes
 * writers there take turns, so a holder needs a first record before a write is prepared, and the
 * token's owner must commit before the next such writer or a truncation can proceed.
 */
#include "cache/file_size_holder.h"

#include <atomic>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process_util.h"
#include "cache/file_size_sink.h"
#include "testing/log_capture.h"
#include "testing/thread_state.h"

namespace kelvane {
namespace file_size_holder_test {

constexpr int64_t kObjectSize = 4096;

// Arguments that are absent leave their fields unset and not 0, so tests can tell a missing size
// or epoch from a zero one. An allocated size comes with device class SSD, whereas Record uses
// HDD.
pbrpc::OSDWriteResponse Response(std::optional<int64_t> size, std::optional<int64_t> epoch,
                                 std::optional<int64_t> allocated = std::nullopt) {
  pbrpc::OSDWriteResponse response;
  if (size) response.set_size_in_bytes(*size);
  if (epoch) response.set_truncate_epoch(*epoch);
  if (allocated) {
    response.set_allocated_size_in_bytes(*allocated);
    response.set_device_class(pbrpc::DeviceClass::SSD);
  }
  return response;
}

FileSizeRecord Record(int64_t size, int64_t epoch,
                      std::vector<std::vector<int64_t>> allocated = {}) {
  FileSizeRecord record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  for (const auto& entry : allocated) {  // {allocated, physical}
    auto* added = record.add_allocated_size_record();
    added->set_device_class(pbrpc::DeviceClass::HDD);
    added->set_allocated_size_in_bytes(entry[0]);
    // An entry with one number leaves the physical size unset. An empty entry is not allowed,
    // since entry[0] is read regardless.
    if (entry.size() > 1) added->set_physical_size_in_bytes(entry[1]);
  }
  return record;
}

// A sink that keeps what it receives and, like the segment layer may, reads the holder back
// while it is being called.
class RecordingSink : public FileSizeSink {
 public:
  bool MarkFileSizeDirty() override { return false; }
  void HandleNewFileSizeRecord(const FileSizeRecord& record) override {
    records.push_back(record);
    // Reading the holder during its own call shows what it had stored by then. The read would hang
    // if the holder called the sink under a non-recursive lock that the getter takes as well.
    if (holder != nullptr) seen_by_sink.push_back(holder->GetRealFileSize());
  }

  FileSizeHolder* holder = nullptr;
  std::vector<FileSizeRecord> records;
  std::vector<FileSizeRecord> seen_by_sink;
};

using testing::Worker;

TEST(CompareFileSizeRecordsTest, AnswersWhetherTheFirstIsNewer) {
  const FileSizeRecord empty;
  FileSizeRecord size_only;
  size_only.set_logical_size_in_bytes(10);
  struct Case {
    const char* name;
    std::optional<FileSizeRecord> a;
    std::optional<FileSizeRecord> b;
    int expected;
  };
  // The epoch decides first, then the size, then the accounting. Differing accounting gives 1 in
  // both directions, as two entries against one and one against two show, so 1 means that the
  // first record should replace the second and is no strict order. A record without accounting
  // gives 0 against one that has it.
  const Case cases[] = {
      {"both absent", std::nullopt, std::nullopt, 0},
      {"only b absent", empty, std::nullopt, 1},
      {"only a absent", std::nullopt, Record(1, 1), -1},
      {"greater epoch, smaller size", Record(100, 3), Record(1000000, 2), 1},
      {"smaller epoch, greater size", Record(1000000, 2), Record(100, 3), -1},
      {"same epoch, greater size", Record(6, 2), Record(5, 2), 1},
      {"same epoch, smaller size", Record(5, 2), Record(6, 2), -1},
      {"missing epoch counts as 0", size_only, Record(10, 0), 0},
      {"empty record is older than a size", empty, Record(1, 0), -1},
      {"accounting replaces none", Record(8, 2, {{4096}}), Record(8, 2), 1},
      {"none never replaces accounting", Record(8, 2), Record(8, 2, {{4096}}), 0},
      {"same accounting", Record(8, 2, {{4096, 8192}}), Record(8, 2, {{4096, 8192}}), 0},
      {"other allocated size", Record(8, 2, {{4096}}), Record(8, 2, {{8192}}), 1},
      {"other physical size", Record(8, 2, {{4096, 1}}), Record(8, 2, {{4096, 2}}), 1},
      {"more entries", Record(8, 2, {{1}, {2}}), Record(8, 2, {{1}}), 1},
      {"fewer entries", Record(8, 2, {{1}}), Record(8, 2, {{1}, {2}}), 1},
  };
  for (const Case& c : cases) {
    // A null pointer stands for an absent record, which counts as older than a present one, even
    // an empty one.
    const FileSizeRecord* a = c.a ? &*c.a : nullptr;
    const FileSizeRecord* b = c.b ? &*c.b : nullptr;
    EXPECT_EQ(CompareFileSizeRecords(a, b), c.expected) << c.name;
  }
  FileSizeRecord other_class = Record(8, 2, {{4096}});
  other_class.mutable_allocated_size_record(0)->set_device_class(pbrpc::DeviceClass::SSD);
  const FileSizeRecord hdd = Record(8, 2, {{4096}});
  EXPECT_EQ(CompareFileSizeRecords(&other_class, &hdd), 1);
}

TEST(FileSizeRecordFromResponseTest, TakesOnlyTheFieldsPresent) {
  const FileSizeRecord none = FileSizeRecordFromResponse(Response(std::nullopt, std::nullopt));
  EXPECT_FALSE(none.has_logical_size_in_bytes());
  EXPECT_FALSE(none.has_truncate_epoch());
  EXPECT_EQ(none.allocated_size_record_size(), 0);

  const FileSizeRecord full = FileSizeRecordFromResponse(Response(100, 4, 8192));
  EXPECT_EQ(full.logical_size_in_bytes(), 100);
  EXPECT_EQ(full.truncate_epoch(), 4);
  ASSERT_EQ(full.allocated_size_record_size(), 1);
  EXPECT_EQ(full.allocated_size_record(0).device_class(), pbrpc::DeviceClass::SSD);
  EXPECT_EQ(full.allocated_size_record(0).allocated_size_in_bytes(), 8192);
  EXPECT_FALSE(full.allocated_size_record(0).has_physical_size_in_bytes());
}

TEST(FileSizeHolderTest, PrepareReturnsTheBytesBelowTheSizeAndTakesTheTokenAtTheEnd) {
  struct Case {
    int64_t size;
    int64_t object_no;
    int64_t expected_bytes;
    bool takes_token;
  };
  // The bytes are size - object_no * 4096, held between 0 and 4096: object 2 of 10000 bytes has
  // 10000 - 8192 = 1808. The token is taken for an object that the file does not fill completely,
  // except for object 0 of an empty file, which has 0 bytes and takes no token.
  const Case cases[] = {
      {10000, 0, 4096, false}, {10000, 1, 4096, false}, {10000, 2, 1808, true},
      {10000, 3, 0, true},     {8192, 1, 4096, false},  {8192, 2, 0, true},
      {0, 0, 0, false},        {0, 1, 0, true},
      // A negative size from a storage answer counts as an empty file.
      {-5, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " object " << c.object_no);
    FileSizeHolder holder(kObjectSize, "stripe", false, nullptr, false);
    holder.SetFromResponse(Response(c.size, 1));
    EXPECT_EQ(holder.PrepareWriteAndMaybeLockEofObject(c.object_no), c.expected_bytes);
    // A second writer of the same object waits exactly when the first holds the token.
    Worker second([&] {
      holder.PrepareWriteAndMaybeLockEofObject(c.object_no);
      // A commit with this range leaves the size as it was, which the end of the row checks.
      holder.CommitWrite(c.object_no, Range(0, -1));
    });
    if (c.takes_token) {
      // Asking at once could find the worker not yet started and mistake that for waiting, so the
      // test first lets it block or finish.
      second.AwaitBlockedOrReturned();
      EXPECT_FALSE(second.returned());
      // Frees the token for the second writer; a Join before this commit would never return.
      holder.CommitWrite(c.object_no, Range(0, -1));
      second.Join();
    } else {
      second.Join();  // finishes without our commit
      holder.CommitWrite(c.object_no, Range(0, -1));
    }
    EXPECT_EQ(holder.GetFileSize().logical_size_in_bytes(), c.size);
  }
}

TEST(FileSizeHolderTest, EndOfFileWritersTakeTurnsAndGrowTheSize) {
  FileSizeHolder holder(kObjectSize, "stripe", false, nullptr, false);
  holder.Update(Response(10000, 5), false, false);

  EXPECT_EQ(holder.PrepareWriteAndMaybeLockEofObject(1), 4096);
  EXPECT_EQ(holder.PrepareWriteAndMaybeLockEofObject(2), 1808);

  // Signals that the third writer got through its prepare. The byte count is stored before the
  // count-down, so it can be read after the wait.
  std::latch third_prepared(1);
  std::atomic<int64_t> third_bytes{-1};
  Worker third([&] {
    third_bytes.store(holder.PrepareWriteAndMaybeLockEofObject(3));
    third_prepared.count_down();
  });
  third.AwaitBlockedOrReturned();
  EXPECT_FALSE(third.returned());

  // Object 1 never held the token: its commit leaves the third writer waiting.
  holder.CommitWrite(1, Range(0, 4096));
  // This write ends at 8192 + 100 = 8292, below 10000, so the token passes on while the size
  // stays.
  holder.CommitWrite(2, Range(0, 100));
  third_prepared.wait();
  EXPECT_EQ(third_bytes.load(), 0);
  EXPECT_EQ(holder.GetFileSize().logical_size_in_bytes(), 10000);

  // Object 3 starts at 3 * 4096 = 12288, so 100 bytes bring the size to 12388, and the epoch stays
  // 5. The prepare ran on the worker and the commit runs here: the token goes with the object, not
  // with a thread.
  holder.CommitWrite(3, Range(0, 100));
  const FileSizeRecord grown = holder.GetFileSize();
  EXPECT_EQ(grown.logical_size_in_bytes(), 12388);
  EXPECT_EQ(grown.truncate_epoch(), 5);

  // The token is free again, so a truncation may shrink the size.
  holder.CommitTruncate(10, 6);
  EXPECT_EQ(holder.GetFileSize().logical_size_in_bytes(), 10);
  EXPECT_EQ(holder.GetFileSize().truncate_epoch(), 6);
}

TEST(FileSizeHolderTest, UpdateTakesOnlyNewerRecords) {
  struct Case {
    const char* name;
    pbrpc::OSDWriteResponse local;
    pbrpc::OSDWriteResponse incoming;
    bool replaced;
  };
  // In the third row 1 << 20 is far greater than 6 and still loses, because epoch 1 is older than
  // epoch 2.
  const Case cases[] = {
      {"newer epoch, smaller size", Response(1000000, 2), Response(100, 3), true},
      {"same epoch, smaller size", Response(6, 2), Response(5, 2), false},
      {"older epoch, greater size", Response(6, 2), Response(1 << 20, 1), false},
      {"accounting over none", Response(8, 2), Response(8, 2, 4096), true},
      {"none over accounting", Response(8, 2, 4096), Response(8, 2), false},
      {"no size fields", Response(8, 2), Response(std::nullopt, std::nullopt), false},
  };
  for (const Case& c : cases) {
    FileSizeHolder holder(kObjectSize, "stripe", false, nullptr, false);
    // The first record is taken without a comparison and gives the row its starting state. The
    // quiet mark is passed as false here, so the next call has to turn it on.
    holder.Update(c.local, false, false);
    holder.Update(c.incoming, true, true);
    const FileSizeRecord expected =
        FileSizeRecordFromResponse(c.replaced ? c.incoming : c.local);
    EXPECT_EQ(holder.GetFileSize().ShortDebugString(), expected.ShortDebugString()) << c.name;
    // The quiet mark follows every update, taken or not.
    EXPECT_TRUE(holder.quiet()) << c.name;
  }
}

TEST(FileSizeHolderTest, FirstRecordAndSetFromResponseAreTakenAsTheyAre) {
  FileSizeHolder holder(kObjectSize, "stripe", false, nullptr, false);
  EXPECT_FALSE(holder.file_size_initialized());
  // A response without any size field still initializes the holder, so being initialized does not
  // mean that a size is known.
  holder.Update(Response(std::nullopt, std::nullopt), false, false);
  EXPECT_TRUE(holder.file_size_initialized());
  EXPECT_FALSE(holder.GetFileSize().has_logical_size_in_bytes());

  holder.Update(Response(5000, 9), false, false);
  // Epoch 1 is older than 9, so Update would ignore this record; SetFromResponse stores it without
  // comparing.
  holder.SetFromResponse(Response(10, 1));
  EXPECT_EQ(holder.GetFileSize().ShortDebugString(),
            FileSizeRecordFromResponse(Response(10, 1)).ShortDebugString());
}

TEST(FileSizeHolderTest, WarnsOfConcurrentTruncationUnlessExpected) {
  struct Case {
    const char* name;
    bool handle_concurrent_appends;
    bool suppress;
    pbrpc::OSDWriteResponse local;
    pbrpc::OSDWriteResponse incoming;
    int warnings;
  };
  // A warning takes an incoming epoch newer than one that the local record really has, with
  // neither flag set. In the fifth row the local epoch is missing, and the record is not reported
  // as truncated although a comparison counts a missing epoch as 0.
  const Case cases[] = {
      {"newer epoch", false, false, Response(1000, 2), Response(10, 3), 1},
      {"concurrent appends handled", true, false, Response(1000, 2), Response(10, 3), 0},
      {"suppressed by the caller", false, true, Response(1000, 2), Response(10, 3), 0},
      {"same epoch, greater size", false, false, Response(1000, 2), Response(2000, 2), 0},
      {"local record without epoch", false, false, Response(1000, std::nullopt),
       Response(10, 3), 0},
      {"older epoch is ignored", false, false, Response(1000, 3), Response(10, 2), 0},
  };
  for (const Case& c : cases) {
    FileSizeHolder holder(kObjectSize, "stripe-7", c.handle_concurrent_appends, nullptr,
                          false);
    holder.Update(c.local, false, false);
    testing::LogCapture log;
    holder.Update(c.incoming, c.suppress, false);
    EXPECT_EQ(log.Count("was truncated concurrently!"), c.warnings) << c.name;
  }

  FileSizeHolder holder(kObjectSize, "stripe-7", false, nullptr, false);
  holder.Update(Response(1000, 2), false, false);
  testing::LogCapture log;
  holder.Update(Response(10, 3), false, false);
  EXPECT_EQ(log.Count("File stripe-7 was truncated concurrently! Old size "
                      "logical_size_in_bytes: 1000 truncate_epoch: 2, new size: "
                      "logical_size_in_bytes: 10 truncate_epoch: 3"),
            1);
}

TEST(FileSizeHolderTest, NotifySinkReportsEveryRecordWithoutTheObjectOffset) {
  struct Case {
    bool has_object_offset;
    pbrpc::OSDWriteResponse response;
    std::optional<int64_t> reported_size;
  };
  // With the offset, one object size is taken off the reported size, 10000 - 4096 = 5904, but 0
  // stays 0 and a missing size stays missing.
  const Case cases[] = {
      {true, Response(10000, 2), 10000 - kObjectSize},
      {true, Response(0, 2), 0},
      {true, Response(std::nullopt, 2), std::nullopt},
      {false, Response(10000, 2), 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response.ShortDebugString());
    RecordingSink sink;
    FileSizeHolder holder(kObjectSize, "stripe", false, &sink, c.has_object_offset);
    sink.holder = &holder;
    holder.Update(Response(20000, 5), false, false);
    // Older than the holder's record, reported all the same.
    holder.NotifySink(c.response);
    ASSERT_EQ(sink.records.size(), 1u);
    EXPECT_EQ(sink.records[0].has_logical_size_in_bytes(), c.reported_size.has_value());
    if (c.reported_size) {
      EXPECT_EQ(sink.records[0].logical_size_in_bytes(), *c.reported_size);
    }
    EXPECT_EQ(sink.records[0].truncate_epoch(), 2);
    // Reporting changes nothing in the holder, and GetRealFileSize returns the size with the
    // offset still in it.
    EXPECT_EQ(holder.GetRealFileSize().logical_size_in_bytes(), 20000);
  }
}

TEST(FileSizeHolderTest, UpdateAndReportStoresBeforeItReports) {
  RecordingSink sink;
  FileSizeHolder holder(kObjectSize, "stripe", false, &sink, false);
  sink.holder = &holder;
  holder.UpdateAndReport(Response(300, 1));
  ASSERT_EQ(sink.seen_by_sink.size(), 1u);
  // The sink read 300 while it was being called, so the record was in the holder before the report
  // went out.
  EXPECT_EQ(sink.seen_by_sink[0].logical_size_in_bytes(), 300);
  EXPECT_FALSE(holder.quiet());
}

TEST(FileSizeHolderTest, SizesLeavingTheHolderDropTheObjectOffset) {
  FileSizeHolder holder(kObjectSize, "stripe", false, nullptr, true);
  holder.Update(Response(0, 1), false, false);
  EXPECT_EQ(holder.GetFileSize().logical_size_in_bytes(), 0);
  holder.Update(Response(10000, 1), false, false);
  EXPECT_EQ(holder.GetFileSize().logical_size_in_bytes(), 10000 - kObjectSize);
  EXPECT_EQ(holder.GetRealFileSize().logical_size_in_bytes(), 10000);
}

TEST(FileSizeHolderDeathTest, BrokenInvariantsAreFatal) {
  // The statement runs in a child process, so its abort does not end the test program. With the
  // offset a real size must be 0 or at least 4096; 100 would be given out as 100 - 4096 = -3996.
  EXPECT_DEATH(
      {
        FileSizeHolder holder(kObjectSize, "stripe", false, nullptr, true);
        holder.SetFromResponse(Response(100, 1));
        holder.GetFileSize();
      },
      "Assertion has failed file_size->logical_size_in_bytes\\(\\) >= object_size_: BUG: file "
      "size must mot be 0 < file_size < object_size: 100");
  // In a file of 10000 bytes object 1 takes no token and object 2 does. The commit for object 1
  // therefore leaves the token taken, and the truncation finds it so.
  EXPECT_DEATH(
      {
        FileSizeHolder holder(kObjectSize, "stripe", false, nullptr, false);
        holder.SetFromResponse(Response(10000, 1));
        holder.PrepareWriteAndMaybeLockEofObject(1);
        holder.PrepareWriteAndMaybeLockEofObject(2);
        // Only the writer of the end-of-file object gives the token back.
        holder.CommitWrite(1, Range(0, 4096));
        holder.CommitTruncate(0, 2);
      },
      "Assertion has failed eof_token_ == -1: Truncate was not executed with barrier");
  // No record was given to this holder, so there is no size to measure the write against.
  EXPECT_DEATH(
      {
        FileSizeHolder holder(kObjectSize, "stripe", false, nullptr, false);
        holder.PrepareWriteAndMaybeLockEofObject(0);
      },
      "Assertion has failed file_size_initialized_");
}

}  // namespace file_size_holder_test
}  // namespace kelvane
