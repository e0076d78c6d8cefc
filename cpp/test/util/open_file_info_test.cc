#include "util/open_file_info.h"

#include <gtest/gtest.h>

#include "time/clock.h"

namespace kelvane {
namespace {

TEST(OpenFileInfoTest, OpenStateShowsAccessAndDropsSegmentKeys) {
  const struct {
    int32_t access_mode;
    const char* shown;
  } kCases[] = {{1, "R/O"}, {2, "R/W"}, {3, "R/W"}, {4, "R/W"}, {5, "R/W"}};
  for (const auto& c : kCases) {
    OpenFileInfo info;
    info.SetLastUpdateError("renewal failed");
    pbrpc::FileLayout layout;
    layout.set_version(3);
    for (int64_t offset : {0, 1 << 20}) {
      pbrpc::Segment* segment = layout.add_segment();
      segment->set_start_offset(offset);
      segment->mutable_encryption_key()->set_segment_key("KEY");
      segment->add_stripe()->add_device_id(7);
    }
    const int64_t before_ms = Clock::Get()->GetSteadyCoarseMillis();

    info.SetOpenState(9000, c.access_mode, layout, "https://bucket/object", 9100);

    EXPECT_EQ(info.access(), c.shown) << c.access_mode;
    EXPECT_EQ(info.last_update_error(), "");
    EXPECT_GE(info.last_update_ms(), before_ms);
    EXPECT_EQ(info.capability_expiry_ms(), 9000);
    EXPECT_EQ(info.external_location(), "https://bucket/object");
    EXPECT_EQ(info.external_location_expiry_ms(), 9100);
    const pbrpc::FileLayout shown = info.layout();
    ASSERT_EQ(shown.segment_size(), 2);
    for (const pbrpc::Segment& segment : shown.segment()) {
      EXPECT_FALSE(segment.has_encryption_key());
      EXPECT_EQ(segment.stripe(0).device_id(0), 7);
    }
    EXPECT_EQ(shown.segment(1).start_offset(), 1 << 20);
    EXPECT_EQ(shown.version(), 3);
  }
}

}  // namespace
}  // namespace kelvane
