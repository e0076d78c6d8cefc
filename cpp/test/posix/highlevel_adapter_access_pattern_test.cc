// The path adapter on the stand-in cluster with either access-pattern detector: a sequential
// reader of a 256 MiB file turns Sequential (the rule-based detector's streams, as the
// open-file table shows them, by its default rules) and the storage is asked for data ahead
// of it; with the rule-based
// detector, a file whose writes and syncs interleave is counted as such and its next write
// reaches the storage before the call returns.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/access_pattern.h"
#include "base/feature_flag.h"
#include "cache/read_result.h"
#include "file/file_handle.h"
#include "file/pattern_detector.h"
#include "posix/adapter_fixture.h"
#include "standin/storage_service.h"
#include "testing/metric_values.h"
#include "testing/scoped_feature_flags.h"
#include "time/clock.h"
#include "util/open_file_table_status_page.h"

namespace kelvane {
namespace highlevel_adapter_access_pattern_test {

using standin::StorageCluster;

using HighlevelAdapterAccessPatternTest = testing::AdapterFixture;

// What the open-file table's JSON view shows of the rule-based detectors' read streams: the
// stream patterns and the rules that matched.
struct ShownStreams {
  std::set<std::string> patterns;
  std::set<std::string> rules;
};
void CollectShownStreams(ShownStreams* shown) {
  const nlohmann::json view =
      nlohmann::json::parse(OpenFileTableStatusPage::GetInstance()->GenerateJson("/json"));
  for (const nlohmann::json& file : view["files"]) {
    if (!file.contains("access") || !file["access"].contains("pattern")) continue;
    const nlohmann::json& state = file["access"]["pattern"];
    if (!state.is_object() || !state.contains("streams") || !state["streams"].contains("read")) {
      continue;
    }
    for (const auto& [handle, streams] : state["streams"]["read"].items()) {
      for (const nlohmann::json& stream : streams) {
        if (stream.contains("access_pattern")) {
          shown->patterns.insert(stream["access_pattern"].get<std::string>());
        }
        if (stream.contains("analysis") && stream["analysis"].contains("matched_rule")) {
          shown->rules.insert(stream["analysis"]["matched_rule"]["name"].get<std::string>());
        }
      }
    }
  }
}

std::array<int64_t, 4> DetectedPatterns() {
  std::array<int64_t, 4> counts{};
  for (size_t i = 0; i < counts.size(); ++i) {
    counts[i] = GetPrefetcherDetectedPatternsMetric().Get(static_cast<int>(i));
  }
  return counts;
}

// A 256 MiB file written through one adapter, then read through another in 1 MiB calls 100 ms
// apart
// on a fake clock (the interval of the prefetch decisions), by either detector: the rule-based
// one counts the reads ExpectingSequential, then Sequential, the classic one Sequential, and
// the storage is asked for objects beyond the last one read.
TEST_F(HighlevelAdapterAccessPatternTest, SequentialReaderIsReadAheadOf) {
  constexpr int64_t kMiB = 1024 * 1024;
  constexpr int64_t kFileSize = 256 * kMiB;
  constexpr int64_t kReadUpTo = 24 * kMiB;
  constexpr int64_t kObjectSize = 128 * 1024;  // the stand-in's default layout
  const struct {
    const char* flag;
    bool expecting_sequential;  // whether the detector counts reads ExpectingSequential
  } cases[] = {{"pattern_detector_ng", true}, {"nopattern_detector_ng", false}};
  HighlevelAdapter* writer = StartAdapter("alpha");
  const std::string path = "/sequential";
  FileHandle* fh = nullptr;
  ASSERT_EQ(
      writer->open(path.c_str(), O_RDWR | O_CREAT, &fh, nullptr, false, false, nullptr, false),
      0);
  const std::string chunk(static_cast<size_t>(kMiB), 'q');
  for (int64_t offset = 0; offset < kFileSize; offset += kMiB) {
    ASSERT_EQ(writer->write(chunk.data(), kMiB, offset, /*sync=*/false, fh, FileIoCallback()),
              kMiB);
  }
  ASSERT_EQ(writer->release(0, &fh), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    testing::ScopedFeatureFlags flags;
    ASSERT_TRUE(SetFeatureByName(c.flag));
    // Another client reads: none of the file is in its cache, and its detector is fresh.
    HighlevelAdapter* adapter = StartAdapter("alpha");
    ASSERT_EQ(adapter->open(path.c_str(), O_RDONLY, &fh, nullptr, false, false, nullptr, false),
              0);
    cluster_.storage().ClearRequests();
    const std::array<int64_t, 4> before = DetectedPatterns();

    // Starts where the process clock is: once it is removed, time does not run backwards for
    // long, which would hold back the prefetch queue's pause after a full cache.
    int64_t now_ms = Clock::Get()->SteadyNow() / 1000000;
    FakeClock::Install();
    std::string out(static_cast<size_t>(kMiB), '\0');
    ShownStreams shown;
    for (int64_t offset = 0; offset < kReadUpTo; offset += kMiB) {
      now_ms += 100;
      FakeClock::SetMillis(now_ms);
      ReadResultCollector collector(kMiB, reinterpret_cast<uint8_t*>(out.data()));
      ASSERT_EQ(adapter->read(collector.GetView(), kMiB, offset, fh, FileIoCallback()), kMiB);
      ASSERT_EQ(out, chunk);
      CollectShownStreams(&shown);
    }
    FakeClock::Shutdown();
    if (c.expecting_sequential) {
      EXPECT_TRUE(shown.patterns.count("ExpectingSequential")) << nlohmann::json(shown.patterns);
      EXPECT_TRUE(shown.patterns.count("Sequential")) << nlohmann::json(shown.patterns);
      EXPECT_TRUE(shown.rules.count("last_4M_sequential")) << nlohmann::json(shown.rules);
      EXPECT_TRUE(shown.rules.count("long_running_sequential")) << nlohmann::json(shown.rules);
    } else {
      // The classic detector keeps no streams.
      EXPECT_TRUE(shown.patterns.empty()) << nlohmann::json(shown.patterns);
    }
    // A change of pattern brings the counts to the metric at once.
    const std::array<int64_t, 4> after = DetectedPatterns();
    if (c.expecting_sequential) {
      EXPECT_GT(after[static_cast<size_t>(AccessPattern::kExpectingSequential)],
                before[static_cast<size_t>(AccessPattern::kExpectingSequential)]);
    }
    EXPECT_GT(after[static_cast<size_t>(AccessPattern::kSequential)],
              before[static_cast<size_t>(AccessPattern::kSequential)]);

    // Objects beyond the last one read can only have been asked for by a prefetch.
    const auto read_ahead = [this] {
      for (const auto& request : cluster_.storage().requests(StorageCluster::kReadProcId)) {
        if (request.request.read_request().object_number() >= kReadUpTo / kObjectSize) {
          return true;
        }
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!read_ahead() && std::chrono::steady_clock::now() < deadline) {
      cluster_.storage().WaitForRequests(
          StorageCluster::kReadProcId,
          cluster_.storage().requests(StorageCluster::kReadProcId).size() + 1,
          std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(read_ahead());
    EXPECT_EQ(adapter->release(0, &fh), 0);
  }
}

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
