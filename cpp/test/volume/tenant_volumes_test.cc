#include "volume/tenant_volumes.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvane {
namespace {

struct Record {
  int32_t bsize;
  int64_t blocks;
  int64_t bavail;
  std::optional<int64_t> inodes;
  std::string fsid;
};

dir::StatVolumeResponse MakeResponse(const std::vector<Record>& records,
                                     int64_t logical_available_bytes) {
  dir::StatVolumeResponse response;
  for (const Record& record : records) {
    dir::StatVolumeResponse::StatRecord* added = response.add_stat_record();
    added->set_bsize(record.bsize);
    added->set_blocks(record.blocks);
    added->set_bavail(record.bavail);
    added->set_namemax(255);
    added->set_fsid(record.fsid);
    if (record.inodes.has_value()) added->set_inodes(*record.inodes);
  }
  response.set_logical_available_bytes(logical_available_bytes);
  return response;
}

TEST(AggregateVolumeStatsTest, SumsRecordsInTheFirstUsableBlockSize) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    std::vector<Record> records;
    int64_t logical_available_bytes;
    bool empty;
    int32_t bsize;
    int64_t bavail;
    int64_t blocks;
    std::optional<int64_t> inodes;
    std::string fsid;
  };
  const std::vector<Case> cases = {
      {"two records of one block size",
       {{4096, 100, 40, 5, "a"}, {4096, 50, 10, 7, "b"}}, 409600,
       false, 4096, 100, 200, 12, "a"},
      {"used bytes counted in each record's own block size",
       {{512, 10, 2, std::nullopt, "a"}, {4096, 3, 1, std::nullopt, "b"}}, 8192,
       false, 512, 16, 40, std::nullopt, "a"},
      {"inodes only from the records that carry them",
       {{4096, 10, 10, std::nullopt, "a"}, {4096, 10, 10, 9, "b"}}, 0,
       false, 4096, 0, 0, 9, "a"},
      {"a record of block size 0 is skipped, also its inodes",
       {{0, 100, 0, 100, "zero"}, {4096, 10, 5, 3, "b"}}, 4096,
       false, 4096, 1, 6, 3, "b"},
      {"a negative block size is skipped",
       {{-4096, 100, 0, std::nullopt, "negative"}, {1024, 4, 0, std::nullopt, "b"}}, 1024,
       false, 1024, 1, 5, std::nullopt, "b"},
      {"no record", {}, 409600, true, 0, 0, 0, std::nullopt, ""},
      {"only unusable records", {{0, 1, 0, 1, "zero"}}, 409600, true, 0, 0, 0, std::nullopt,
       ""},
      {"totals beyond 64 bits are clamped",
       {{4096, kMax, kMin, kMax, "a"}, {4096, 0, 0, kMax, "b"}}, kMax,
       false, 4096, kMax / 4096, kMax, kMax, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const dir::StatVolumeResponse::StatRecord aggregate =
        AggregateVolumeStats(MakeResponse(c.records, c.logical_available_bytes));
    if (c.empty) {
      EXPECT_EQ(aggregate.ByteSizeLong(), 0u) << aggregate.ShortDebugString();
      continue;
    }
    EXPECT_EQ(aggregate.bsize(), c.bsize);
    EXPECT_EQ(aggregate.bavail(), c.bavail);
    EXPECT_EQ(aggregate.blocks(), c.blocks);
    EXPECT_EQ(aggregate.has_inodes(), c.inodes.has_value());
    if (c.inodes.has_value()) {
      EXPECT_EQ(aggregate.inodes(), *c.inodes);
    }
    EXPECT_EQ(aggregate.fsid(), c.fsid);
    EXPECT_EQ(aggregate.namemax(), 255);
  }
}

}  // namespace
}  // namespace kelvane
