/*
 * Checks the helpers that edit or read a Stat: folding a write response into it, filling in
 * synthetic directories, raising a size to a read limit and copying size and epoch into a record,
 * plus the text form of a lock owner. The write tests start from one Stat with known marker
 * values, so a field that should have been left alone shows up when it moves. Tables hold the
 * boundary cases, and every case builds its messages anew, so cases do not depend on their order.
 * One test also runs python3, which must be on the path.
 */
#include "file/stat_utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/exec_and_get_output.h"
#include "base/kelvane_exception.h"
#include "time/clock.h"

namespace kelvane {
namespace stat_utils_test {

// The mtime of 500 and the 7 allocated bytes are markers that no test response carries. A test
// that still finds them knows the helper left these fields alone.
pbrpc::Stat MakeStat(int64_t size, int64_t epoch) {
  pbrpc::Stat stat;
  stat.mutable_posix_attrs()->set_size(size);
  stat.mutable_posix_attrs()->set_mtime_s(500);
  stat.mutable_posix_attrs()->set_allocated_bytes(7);
  stat.mutable_system_attrs()->set_truncate_epoch(epoch);
  return stat;
}

TEST(ApplyOSDWriteResponseToStatTest, SizeFollowsTheTruncateEpoch) {
  struct Case {
    std::optional<int64_t> size;
    std::optional<int64_t> epoch;
    std::optional<int64_t> allocated;
    int64_t expected_size;
    int64_t expected_epoch;
    int64_t expected_allocated;
  };
  // The stat holds size 100 at truncate epoch 2.
  const Case cases[] = {
      {50, 3, std::nullopt, 50, 3, 7},  // a newer epoch shrinks
      {50, 2, 4096, 100, 2, 7},         // same epoch, smaller: kept
      {150, 2, 4096, 150, 2, 4096},     // same epoch, larger
      {100, 2, 8, 100, 2, 8},           // same epoch, equal size
      {150, 1, 4096, 100, 2, 7},        // an older epoch never wins
      {150, std::nullopt, 4096, 100, 2, 7},
      {std::nullopt, 3, 4096, 100, 2, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size.value_or(-1) << "@" << c.epoch.value_or(-1));
    // Optional fields are set only when the case has them, because an absent epoch and an epoch of
    // 0 are different inputs. In the trace an absent value shows as -1.
    pbrpc::OSDWriteResponse response;
    if (c.size) response.set_size_in_bytes(*c.size);
    if (c.epoch) response.set_truncate_epoch(*c.epoch);
    if (c.allocated) response.set_allocated_size_in_bytes(*c.allocated);
    pbrpc::Stat stat = MakeStat(100, 2);
    ApplyOSDWriteResponseToStat(response, 0, "v", &stat);
    EXPECT_EQ(stat.posix_attrs().size(), c.expected_size);
    EXPECT_EQ(stat.system_attrs().truncate_epoch(), c.expected_epoch);
    EXPECT_EQ(stat.posix_attrs().allocated_bytes(), c.expected_allocated);
    // The write time passed above is 0, so the mtime has to survive even the cases that accept a
    // new size.
    EXPECT_EQ(stat.posix_attrs().mtime_s(), 500);
  }
}

// Nanoseconds are cut to whole seconds, not rounded: 1999999999999 ns gives 1999. Zero and
// negative times leave the 500 in place. The size of 300 is ignored because the response has no
// epoch to judge it by.
TEST(ApplyOSDWriteResponseToStatTest, PositiveWriteTimeSetsTheMtime) {
  struct Case {
    int64_t mtime_ns;
    int64_t expected_mtime_s;
  };
  const Case cases[] = {{1999999999999, 1999}, {1000000000, 1}, {0, 500}, {-5, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtime_ns);
    pbrpc::Stat stat = MakeStat(100, 2);
    // Without an epoch only the time may change.
    pbrpc::OSDWriteResponse response;
    response.set_size_in_bytes(300);
    ApplyOSDWriteResponseToStat(response, c.mtime_ns, "v", &stat);
    EXPECT_EQ(stat.posix_attrs().mtime_s(), c.expected_mtime_s);
    EXPECT_EQ(stat.posix_attrs().size(), 100);
  }
}

TEST(ApplyOSDWriteResponseToStatTest, StatMissingAttributesThrows) {
  pbrpc::OSDWriteResponse response;
  response.set_size_in_bytes(1);
  // Epoch 1 is older than the stat's 2, so with only the posix attributes gone there would be no
  // size to apply. The call must throw all the same.
  response.set_truncate_epoch(1);
  for (bool drop_posix : {true, false}) {
    pbrpc::Stat stat = MakeStat(100, 2);
    if (drop_posix) {
      stat.clear_posix_attrs();
    } else {
      stat.clear_system_attrs();
    }
    // Copied before the call, since both the expected message and the final check need the
    // untouched state. Comparing the text also catches an empty submessage that a mutable accessor
    // would have created before the throw.
    const pbrpc::Stat before = stat;
    try {
      ApplyOSDWriteResponseToStat(response, 1000000000, "vol-7", &stat);
      ADD_FAILURE() << "no exception";
    } catch (const KelvaneException& e) {
      EXPECT_EQ(std::string(e.what()), "stat is missing attributes, volume_uuid: vol-7 stat: " +
                                           before.ShortDebugString());
    }
    EXPECT_EQ(stat.ShortDebugString(), before.ShortDebugString());
  }
}

// Python's own rendering of a mode, as ls shows it.
std::string FileModeByPython(uint32_t mode) {
  // The mode travels as a decimal string because the script parses it with int(): 040777 is passed
  // as 16895. The status check is an EXPECT, as gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  const ExecOutput output =
      ExecAndGetOutput({"python3", "-c", "import stat, sys; print(stat.filemode(int(sys.argv[1])))",
                        std::to_string(mode)},
                       std::chrono::seconds(60));
  EXPECT_EQ(output.status, 0) << output.stderr_text;
  std::string text = output.stdout_text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(SyntheticStatTest, VirtualDirectoriesAreOpenDirectoriesOfTheirOwners) {
  const struct {
    const char* name;
    void (*make)(pbrpc::Stat*);
    const char* owner;
  } kCases[] = {
      {"root", MakeSyntheticRootStat, "kelvane"},
      {"nobody", MakeSyntheticNobodyDirectoryStat, "nobody"},
      {"directory", MakeSyntheticDirectoryStat, "kelvane"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pbrpc::Stat stat;
    stat.mutable_posix_attrs()->set_size(77);  // not theirs to change
    // Reading the same clock before and after the call brackets the time the root stat may carry,
    // so a second that ticks over in between does not fail the test.
    const int64_t before_s = Clock::Get()->GetRealtimeCoarseSeconds();
    c.make(&stat);
    const int64_t after_s = Clock::Get()->GetRealtimeCoarseSeconds();
    const pbrpc::PosixAttributes& posix = stat.posix_attrs();
    EXPECT_EQ(FileModeByPython(posix.mode()), "drwxrwxrwx");
    EXPECT_EQ(posix.mode(), 040777u);
    EXPECT_EQ(posix.nlinks(), 1);
    EXPECT_EQ(posix.owner(), c.owner);
    EXPECT_EQ(posix.group(), "nobody");
    EXPECT_EQ(posix.size(), 77);
    // Only the root has a fixed file id and times. For the other two the has_ checks matter,
    // because an unset number also reads as 0.
    if (c.make == MakeSyntheticRootStat) {
      EXPECT_EQ(stat.file_id(), 1);
      EXPECT_GE(posix.mtime_s(), before_s);
      EXPECT_LE(posix.mtime_s(), after_s);
      EXPECT_EQ(posix.ctime_s(), posix.mtime_s());
    } else {
      EXPECT_FALSE(stat.has_file_id());
      EXPECT_FALSE(posix.has_mtime_s());
      EXPECT_FALSE(posix.has_ctime_s());
    }
  }
}

// The size is the larger of itself and the limit: 10 rises to 4096, while 8192 stays above a limit
// of 4096. With no limit set, 10 stays 10.
TEST(RaiseSizeToReadThroughLimitTest, SizeRisesToTheLimitOnly) {
  const struct {
    int64_t size;
    std::optional<int64_t> limit;
    int64_t expected;
  } kCases[] = {{10, 4096, 4096}, {8192, 4096, 8192}, {10, std::nullopt, 10}, {0, 0, 0}};
  for (const auto& c : kCases) {
    pbrpc::Stat stat;
    stat.mutable_posix_attrs()->set_size(c.size);
    if (c.limit) stat.mutable_system_attrs()->set_read_through_limit(*c.limit);
    RaiseSizeToReadThroughLimit(&stat);
    EXPECT_EQ(stat.posix_attrs().size(), c.expected) << c.size;
  }
  // Without system attributes nothing is added.
  pbrpc::Stat bare;
  RaiseSizeToReadThroughLimit(&bare);
  EXPECT_FALSE(bare.has_posix_attrs());
}

TEST(MakeFileSizeRecordFromStatTest, TakesSizeAndEpochAndNothingElse) {
  pbrpc::UpdateFileSizeRequest::FileSizeRecord record;
  // A leftover entry in the record, which the call has to clear and not merely leave unfilled.
  record.add_allocated_size_record();
  MakeFileSizeRecordFromStat(&record, MakeStat(4096, 3));
  EXPECT_EQ(record.logical_size_in_bytes(), 4096);
  EXPECT_EQ(record.truncate_epoch(), 3);
  EXPECT_EQ(record.allocated_size_record_size(), 0);

  // The record still holds epoch 3 from the call above. Without system attributes the epoch must
  // be overwritten with an explicit 0, not skipped, or the old 3 would go out with the new size.
  pbrpc::Stat without_system;
  without_system.mutable_posix_attrs()->set_size(9);
  MakeFileSizeRecordFromStat(&record, without_system);
  EXPECT_TRUE(record.has_truncate_epoch());
  EXPECT_EQ(record.truncate_epoch(), 0);
  EXPECT_EQ(record.logical_size_in_bytes(), 9);
}

// Text without a colon comes back unchanged, while an empty owner after the colon is still
// formatted. The pid is passed through as text and not checked to be a number, which is why "1/2"
// can appear there.
TEST(FormatLockOwnerTest, SplitsClientPidAndOwner) {
  const struct {
    const char* text;
    const char* expected;
  } kCases[] = {
      {"c1/4711:abc", "lock: {client: c1, owner: abc, pid: 4711}"},
      {"c1:abc", "lock: {client: c1, owner: abc, pid: NA}"},
      {"no colon at all", "no colon at all"},
      {"c1/7:", "lock: {client: c1, owner: , pid: 7}"},
      // Only the first colon and, before it, the first slash split.
      {"c/1/2:o:p", "lock: {client: c, owner: o:p, pid: 1/2}"},
      {"c:o/x", "lock: {client: c, owner: o/x, pid: NA}"},
  };
  for (const auto& c : kCases) EXPECT_EQ(FormatLockOwner(c.text), c.expected) << c.text;
}

}  // namespace stat_utils_test
}  // namespace kelvane
