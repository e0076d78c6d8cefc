// Writes and fsyncs through the path adapter on the stand-in cluster with the rule-based
// access-pattern detector: a file whose writes and syncs interleave is counted as such and
// its next write reaches the storage before the call returns.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/feature_flag.h"
#include "file/file_handle.h"
#include "posix/adapter_fixture.h"
#include "standin/storage_service.h"
#include "testing/metric_values.h"
#include "testing/scoped_feature_flags.h"

namespace kelvane {
namespace highlevel_adapter_access_pattern_test {

using standin::StorageCluster;

using HighlevelAdapterAccessPatternTest = testing::AdapterFixture;

TEST_F(HighlevelAdapterAccessPatternTest, InterleavedFsyncsMakeTheNextWriteSynchronous) {
  const struct {
    std::string events;  // w: write, s: fsync
    const char* gauge;
    bool next_write_synchronous;
  } cases[] = {
      {"wswsw", "/client/file/current_write_sync", true},
      {"wwwww", "/client/file/current_write_nonsync", false},
      {"wsws", "/client/file/current_write_undecided", false},
  };
  testing::ScopedFeatureFlags flags;
  ASSERT_TRUE(SetFeatureByName("pattern_detector_ng"));
  HighlevelAdapter* adapter = StartAdapter("alpha");
  int file_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.events);
    const std::string path = "/f" + std::to_string(file_number++);
    // Each case has a gauge of its own: files of earlier cases never move into it.
    const int64_t gauge_before = testing::MetricValue(c.gauge);
    FileHandle* fh = nullptr;
    ASSERT_EQ(adapter->open(path.c_str(), O_RDWR | O_CREAT, &fh, nullptr, false, false, nullptr,
                            false),
              0);
    int64_t offset = 0;
    for (const char event : c.events) {
      if (event == 's') {
        ASSERT_EQ(adapter->fsync(fh, /*datasync=*/false), 0);
      } else {
        ASSERT_EQ(adapter->write("data", 4, offset, /*sync=*/false, fh, FileIoCallback()), 4);
        offset += 4;
      }
    }
    EXPECT_EQ(testing::MetricValue(c.gauge), gauge_before + 1);

    const int64_t effective_before =
        testing::MetricValue("/client/file/write_operations_sync_effective");
    cluster_.storage().ClearRequests();
    ASSERT_EQ(adapter->write("next", 4, offset, /*sync=*/false, fh, FileIoCallback()), 4);
    EXPECT_EQ(testing::MetricValue("/client/file/write_operations_sync_effective"),
              effective_before + (c.next_write_synchronous ? 1 : 0));
    if (c.next_write_synchronous) {
      // Sent before the call returned.
      EXPECT_FALSE(cluster_.storage().requests(StorageCluster::kWriteProcId).empty());
    }
    EXPECT_EQ(adapter->release(0, &fh), 0);
  }
}

}  // namespace highlevel_adapter_access_pattern_test
}  // namespace kelvane
