// The erasure-coding maintenance entry points of a plain file: the stripe versions a
// consistency check is given, the striped segments' refusals, and offsets no segment holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "JNI/JNI.pb.h"
#include "base/kelvane_exception.h"
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "file/plain_file_maintenance.h"

namespace kelvane {
namespace plain_file_ec_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Being 64 bits wide, it lets 2 * kGiB, which is 2147483648, be computed without overflowing a
// 32-bit int.
constexpr int64_t kGiB = int64_t{1} << 30;

// Builds one segment of 1 GiB per pair of start offset and stripe versions, with one stripe per
// version in the given order. Each stripe gets a single device derived from its version: version 7
// is on device 107.
pbrpc::FileLayout LayoutWithVersions(
    const std::vector<std::pair<int64_t, std::vector<int64_t>>>& segments) {
  pbrpc::FileLayout layout;
  for (const auto& [start, versions] : segments) {
    pbrpc::Segment* segment = layout.add_segment();
    segment->set_start_offset(start);
    segment->set_length(kGiB);
    for (int64_t version : versions) {
      pbrpc::ReplicaSet* stripe = segment->add_stripe();
      stripe->set_version(version);
      stripe->add_device_id(version + 100);
    }
  }
  return layout;
}

TEST(PlainFileEcTest, ConsistencyCheckGetsTheStripeVersionsOfItsSegmentInOrder) {
  // The repeated 7 and the falling order matter: a result that was sorted or had its duplicates
  // removed would not match 7, 7, 6.
  const pbrpc::FileLayout layout = LayoutWithVersions({{0, {7, 7, 6}}, {kGiB, {1, 2}}});
  EXPECT_THAT(plain_file_maintenance::CollectStripeVersions(layout, 0), ElementsAre(7, 7, 6));
  EXPECT_THAT(plain_file_maintenance::CollectStripeVersions(layout, kGiB), ElementsAre(1, 2));
  // An offset inside a segment is not its start.
  EXPECT_THAT(plain_file_maintenance::CollectStripeVersions(layout, 5), IsEmpty());
}

class PlainFileEcFixtureTest : public testing::PlainFileFixture {
 protected:
  // A file of one segment of 1 GiB: offsets from 1 GiB on lie beyond every segment.
  void OpenBoundedFile() {
    testing::PlainFileSetup setup;
    setup.layout = testing::MakeLayout(1, kGiB, 1, 3);
    OpenFile(setup);
  }
};

// The offsets here stay below 1 GiB, inside the only segment, because the same calls return
// quietly beyond it, as the next test shows.
TEST_F(PlainFileEcFixtureTest, StripedSegmentsRefuseEveryMaintenanceOperation) {
  OpenBoundedFile();
  std::vector<int32_t> report;
  jni::EcRebuildState state;
  // The operation name serves twice: it labels a failure and is the name expected at the start of
  // the exception's message.
  const struct {
    const char* operation;
    std::function<void()> call;
  } cases[] = {
      {"CatchUp", [&] { file()->CatchUp(4096, &report); }},
      {"GetRebuildState", [&] { file()->GetRebuildState(0, &state); }},
      {"RebuildObject", [&] { file()->RebuildObject(10, 1, 2); }},
      {"RebuildStripes", [&] { file()->RebuildStripes(0, 3); }},
      {"ConvertEcEncryption", [&] { file()->ConvertEcEncryption(kGiB - 1); }},
      {"CheckConsistencyAndRepair", [&] { file()->CheckConsistencyAndRepair(0); }},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Reached only if the call returned. The failure is recorded without leaving the loop, so
      // the remaining operations are still tried.
      ADD_FAILURE() << c.operation << " was not refused";
    } catch (const KelvaneException& e) {
      EXPECT_THAT(e.what(), StartsWith(std::string("Calling ") + c.operation +
                                       " on a file that does not support it:"));
      EXPECT_THAT(e.what(), HasSubstr(global_file_id())) << c.operation;
    }
  }
  EXPECT_FALSE(file()->IsErasureCoded());
}

TEST_F(PlainFileEcFixtureTest, OffsetsBeyondEverySegmentDoNothingExceptTheRebuildState) {
  OpenBoundedFile();
  std::vector<int32_t> report;
  // The segment covers 0 up to but not including kGiB, so this is the first offset outside it;
  // kGiB - 1 is refused in the test above.
  EXPECT_EQ(file()->ConvertEcEncryption(kGiB), 0);
  // The largest offset also guards the lookup's arithmetic: adding a segment length to it would
  // overflow.
  EXPECT_EQ(file()->ConvertEcEncryption(std::numeric_limits<int64_t>::max()), 0);
  EXPECT_NO_THROW(file()->CatchUp(kGiB, &report));
  EXPECT_NO_THROW(file()->RebuildObject(2 * kGiB, 1, 2));
  EXPECT_NO_THROW(file()->RebuildStripes(2 * kGiB, 1));
  EXPECT_NO_THROW(file()->CheckConsistencyAndRepair(kGiB));
  // CatchUp was given this vector and must leave it empty when no segment holds the offset.
  EXPECT_THAT(report, IsEmpty());
  // Nothing was created for those offsets.
  EXPECT_EQ(file()->segment_count(), 1u);

  jni::EcRebuildState state;
  try {
    // Unlike the calls above, this one has to throw, since returning quietly would leave the
    // caller with a state that describes no segment.
    file()->GetRebuildState(kGiB, &state);
    ADD_FAILURE() << "no exception";
  } catch (const KelvaneException& e) {
    // The whole text is compared, spelling and spacing included: for kGiB the number 1073741824
    // follows "segment_start_offset" directly.
    EXPECT_EQ(std::string(e.what()), "GetRebuildState: Reqested segment_start_offset" +
                                         std::to_string(kGiB) + " does not exist on file " +
                                         global_file_id());
  }
}

}  // namespace plain_file_ec_test
}  // namespace kelvane
