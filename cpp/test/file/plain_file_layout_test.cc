#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "io/file_segment.h"
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "threads/mutex.h"

namespace kelvane {
namespace {

using ::kelvane::testing::MakeLayout;
using ::kelvane::testing::PlainFileSetup;

constexpr int64_t kMiB = 1024 * 1024;

class PlainFileLayoutTest : public ::kelvane::testing::PlainFileFixture {
 protected:
  // A file of segments of 1 MiB, two stripes each, built but not opened.
  void BuildFile(int segments) {
    PlainFileSetup setup;
    setup.layout = MakeLayout(segments, kMiB, 2, 3);
    setup.open = false;
    OpenFile(setup);
  }

  // The layout of the open answer with one more segment of 1 MiB at its end.
  pbrpc::FileLayout LayoutWithOneMore(int64_t version) const {
    pbrpc::FileLayout layout = open_response().file_storage_descriptor().file_layout();
    pbrpc::Segment added = layout.segment(layout.segment_size() - 1);
    added.set_start_offset(added.start_offset() + kMiB);
    *layout.add_segment() = added;
    layout.set_version(version);
    return layout;
  }

  // Reconfigure under the exclusive layout lock, as its callers hold it.
  void Apply(const pbrpc::FileLayout& layout) {
    WriterLock lock(file()->layout_lock_for_testing());
    file()->Reconfigure(layout);
  }
};

TEST_F(PlainFileLayoutTest, VersionZeroIsAlwaysAppliedAndAnEqualVersionNever) {
  BuildFile(1);
  ASSERT_EQ(file()->segment_count(), 1u);
  const int64_t version = file()->layout_version();
  ASSERT_GT(version, 0);

  Apply(LayoutWithOneMore(version));
  EXPECT_EQ(file()->segment_count(), 1u) << "an equal version is never applied";

  Apply(LayoutWithOneMore(0));
  EXPECT_EQ(file()->segment_count(), 2u) << "version 0 is always applied";
  EXPECT_EQ(file()->layout_version(), 0);
}

}  // namespace
}  // namespace kelvane
