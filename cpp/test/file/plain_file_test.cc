// The plain file's own state: the counts of open file objects and write patterns, the
// detector it chooses, and the operations it refuses.
#include "file/plain_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "base/feature_flag.h"
#include "base/kelvane_exception.h"
#include "file/pattern_detector.h"
#include "file/pattern_detector_ng.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/scoped_feature_flags.h"

namespace kelvane {
namespace plain_file_test {

// All six pointers are null, so tests using this file can only make calls that get by on the
// object's own state.
std::unique_ptr<PlainFile> NewUnconfiguredFile() {
  return std::make_unique<PlainFile>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     /*direct_io_requested=*/false,
                                     /*file_size_validation_mode=*/0,
                                     /*no_data_access=*/false, PagecacheStoreFunction());
}

TEST(PlainFileTest, EveryFileObjectIsCountedOnceAsOpenAndUndecided) {
  // Baselines are read before any file exists because other files in the process may count too;
  // only differences are checked.
  const int64_t open_before = testing::MetricValue("/file/current_open_file_io");
  const int64_t undecided_before = testing::MetricValue("/client/file/current_write_undecided");
  {
    // Both files die at the end of this block, which is what brings the gauges back to their
    // baselines below.
    auto first = NewUnconfiguredFile();
    auto second = NewUnconfiguredFile();
    EXPECT_EQ(testing::MetricValue("/file/current_open_file_io"), open_before + 2);
    EXPECT_EQ(testing::MetricValue("/client/file/current_write_undecided"),
              undecided_before + 2);
    // 0 means undecided; the write tests see 1 for non-synchronous and 2 for synchronous.
    EXPECT_EQ(first->write_sync_pattern(), 0);
  }
  EXPECT_EQ(testing::MetricValue("/file/current_open_file_io"), open_before);
  EXPECT_EQ(testing::MetricValue("/client/file/current_write_undecided"), undecided_before);
}

TEST(PlainFileTest, TheFeatureFlagChoosesExactlyOneDetector) {
  for (const bool rule_based : {true, false}) {
    SCOPED_TRACE(rule_based);
    testing::ScopedFeatureFlags flags;
    // The flag has to be set before the file is built, as the detector is already chosen when the
    // constructor returns. The "no" prefix switches the feature off.
    ASSERT_TRUE(SetFeatureByName(rule_based ? "pattern_detector_ng" : "nopattern_detector_ng"));
    testing::LogCapture log;
    auto file = NewUnconfiguredFile();
    // Together the two checks rule out both detectors and neither: with the flag on, the first
    // pointer is null and the second is not.
    EXPECT_EQ(file->pattern_detector() == nullptr, rule_based);
    EXPECT_EQ(file->pattern_detector_ng() != nullptr, rule_based);
    EXPECT_EQ(log.Count("classic"), 0);
    // Handles come and go with either detector.
    file->ReleaseHandleState(1);
  }
}

TEST(PlainFileTest, ExternalLocationOperationsAreRefusedWithEio) {
  auto file = NewUnconfiguredFile();
  EXPECT_FALSE(file->IsExternalFile());
  // Wrapping each lambda in std::function gives the list a single element type.
  for (const auto& call : {std::function<void()>([&] { file->GetExternalUrl(); }),
                           std::function<void()>([&] { file->SetExternalLocationDetails("https://x", 1); })}) {
    try {
      call();
      // Reached only if the call returned normally; an exception of another type escapes the catch
      // and fails the test.
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EIO);
      EXPECT_STREQ(e.what(), "Operation is not implemented");
    }
  }
}

TEST(PlainFileTest, AFileWithoutSegmentsFindsNothing) {
  auto file = NewUnconfiguredFile();
  EXPECT_EQ(file->segment_count(), 0u);
  // A lookup without a match yields a pair of null pointers instead of throwing, so callers must
  // check before dereferencing.
  const PlainFile::SegmentLookup lookup = file->FindSegment(0);
  EXPECT_EQ(lookup.first, nullptr);
  EXPECT_EQ(lookup.second, nullptr);
  EXPECT_EQ(file->GetObjectSize(), 0);
}

}  // namespace plain_file_test
}  // namespace kelvane
