#include "file/stat_utils.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/kelvane_exception.h"

namespace kelvane {
namespace {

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
    pbrpc::OSDWriteResponse response;
    if (c.size) response.set_size_in_bytes(*c.size);
    if (c.epoch) response.set_truncate_epoch(*c.epoch);
    if (c.allocated) response.set_allocated_size_in_bytes(*c.allocated);
    pbrpc::Stat stat = MakeStat(100, 2);
    ApplyOSDWriteResponseToStat(response, 0, "v", &stat);
    EXPECT_EQ(stat.posix_attrs().size(), c.expected_size);
    EXPECT_EQ(stat.system_attrs().truncate_epoch(), c.expected_epoch);
    EXPECT_EQ(stat.posix_attrs().allocated_bytes(), c.expected_allocated);
    EXPECT_EQ(stat.posix_attrs().mtime_s(), 500);
  }
}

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
  response.set_truncate_epoch(1);
  for (bool drop_posix : {true, false}) {
    pbrpc::Stat stat = MakeStat(100, 2);
    if (drop_posix) {
      stat.clear_posix_attrs();
    } else {
      stat.clear_system_attrs();
    }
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

}  // namespace
}  // namespace kelvane
