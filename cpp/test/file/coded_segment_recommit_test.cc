// The recommit on open of the stripes of a 4+2 coded file whose writer went away without
// closing them (each stripe file on its stand-in device reports itself ungracefully closed):
// the file opens and reads its bytes however many stripes are marked, every stripe committed
// again shares the commit id it had and holds what an independent encode says, and a stripe
// whose objects disagree with the others' is never made current.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ec/ec_options.h"
#include "ec/ec_state_holder.h"
#include "file/coded_segment.h"
#include "file/coded_segment_fixture.h"
#include "file/coded_test_geometry.h"
#include "file/file_options.h"
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "standin/coded_stripe_check.h"
#include "standin/storage_service.h"
#include "testing/scoped_option.h"

namespace kelvane {
namespace coded_segment_recommit_test {

using standin::MetadataService;
using standin::StorageCluster;

using namespace testing::coded_geometry;

// Three whole rows; or a fourth row begun, whose data reach only data stripes 0 and 1 (one
// block and a part of the next).
constexpr int64_t kWholeRows = 3 * kRowBytes;
constexpr int64_t kPartialLastRow = 3 * kRowBytes + kB + 17;

std::string Pattern(int64_t size, int32_t seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>((i * 137 + seed * 31 + i / 4091) & 0xff);
  }
  return bytes;
}

class CodedSegmentRecommitTest : public testing::CodedSegmentFixture {
 protected:
  static MetadataService::StorageLayout Layout() { return CodedLayout(); }
  static testing::CodedGeometry Geometry() { return CodedGeometryWithKey(); }
  osd::EcState Stored(int32_t stripe) const {
    return cluster_.EcState(DeviceOf(stripe), StripeFileId(0, stripe));
  }
  void Store(int32_t stripe, const osd::EcState& state) {
    cluster_.SetEcState(DeviceOf(stripe), StripeFileId(0, stripe), state);
  }
};

TEST_F(CodedSegmentRecommitTest, UngracefullyClosedStripesAreCommittedAgainOnOpen) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  struct Case {
    const char* name;
    int64_t size;
    std::set<int32_t> closed;
    // A stripe whose object of the last row is set one version back: it must not be
    // committed again (-1: none).
    int32_t stale;
  };
  const Case cases[] = {
      {"three, whole rows", kWholeRows, {0, 1, 2}, -1},
      {"three, partial last row", kPartialLastRow, {0, 1, 2}, -1},
      {"five, whole rows", kWholeRows, {0, 1, 3, 4, 5}, -1},
      // The one healthy stripe does not reach the last row: no healthy version of it.
      {"five, partial last row", kPartialLastRow, {0, 1, 3, 4, 5}, -1},
      {"six, whole rows", kWholeRows, {0, 1, 2, 3, 4, 5}, -1},
      {"six, partial last row", kPartialLastRow, {0, 1, 2, 3, 4, 5}, -1},
      {"six, one holding an older last row", kPartialLastRow, {0, 1, 2, 3, 4, 5}, 1},
  };
  int32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::PlainFileSetup setup =
        ExistingFile("recommit-" + std::to_string(seed), Layout());
    OpenFile(setup);
    const std::string bytes = Pattern(c.size, seed++);
    // Two commits: the first half at one version, the rest (the last row among it) at the
    // next, so that an older version of the last row exists.
    const int64_t half = c.size / 2;
    ASSERT_EQ(Write(0, bytes.substr(0, static_cast<size_t>(half))), half) << last_exception();
    file()->Flush(true);
    ASSERT_EQ(Write(half, bytes.substr(static_cast<size_t>(half))), c.size - half)
        << last_exception();
    file()->Flush(true);
    ASSERT_EQ(CloseFile(), "");
    const int64_t committed = Stored(0).commit_id();
    int64_t older = 0;
    for (int32_t s : c.closed) {
      osd::EcState left = Stored(s);
      left.set_ungracefully_closed(true);
      if (s == c.stale) {
        const int last = left.object_commit_ids_size() - 1;
        older = left.object_commit_ids(last) - 1;
        ASSERT_GT(older, 0);
        left.set_object_commit_ids(last, older);
      }
      Store(s, left);
    }

    OpenFile(setup);
    cluster_.ClearRequests();
    std::string got;
    ASSERT_EQ(Read(0, c.size, &got), c.size) << last_exception();
    EXPECT_TRUE(got == bytes);
    EXPECT_FALSE(cluster_.requests(StorageCluster::kCommitEcStateProcId).empty());
    std::set<int32_t> skip;
    if (c.stale >= 0) skip.insert(c.stale);
    // Committed again at the commit id they had: nothing rolled, all clean and closed.
    EXPECT_EQ(testing::CheckStoredStripes(cluster_, Devices(), StripeFiles(), bytes, Geometry(),
                                          skip),
              "");
    for (int32_t s = 0; s < kN; ++s) {
      if (skip.count(s) > 0) continue;
      EXPECT_EQ(Stored(s).commit_id(), committed) << s;
      EXPECT_FALSE(Stored(s).ungracefully_closed()) << s;
      EXPECT_TRUE(state()->IsStripeUpToDate(s)) << s << " " << state()->DebugString();
    }
    if (c.stale >= 0) {
      // Left as it was, outdated: its older object was not declared current.
      EXPECT_TRUE(Stored(c.stale).ungracefully_closed());
      EXPECT_EQ(Stored(c.stale).object_commit_ids(Stored(c.stale).object_commit_ids_size() - 1),
                older);
      EXPECT_TRUE(state()->IsStripeOutdated(c.stale)) << state()->DebugString();
    }
    ASSERT_EQ(CloseFile(), "");
    if (c.stale < 0) {
      // The recommitted stripes carry the data on their own: two others away.
      OpenFile(setup);
      EXPECT_EQ(ReadsBack(bytes, {0, 4}), "");
      ASSERT_EQ(CloseFile(), "");
    }
  }
}

}  // namespace coded_segment_recommit_test
}  // namespace kelvane
