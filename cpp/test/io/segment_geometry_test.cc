// Segment geometry over real stripes: construction, the mapping of segment-object ranges onto
// stripes, block alignment, health and the operations a replicated segment refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/cache_configuration.h"
#include "io/base_file.h"
#include "io/base_segment.h"
#include "io/credentials_holder.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane {
namespace segment_geometry_test {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;
constexpr char kFileName[] = "/volume/geometry-file";

// The data operations are not under test here: a segment that keeps no state of its own.
class GeometrySegment : public BaseSegment {
 public:
  using BaseSegment::BaseSegment;
  using BaseSegment::file_size_record_;
  using BaseSegment::IsBlockLevelStriping;
  using BaseSegment::StripeCache;

  // Closes each stripe's object cache. The fixture's destructor calls this on every segment it
  // keeps, before the factories and clients beneath the caches go away.
  void Close() override {
    for (int32_t i = 0; i < GetNumberOfStripes(); ++i) StripeCache(i)->Close();
  }
  // The data operations return 0 or do nothing, and none of them calls its IoCallback, so a test
  // must not wait for one.
  int64_t Read(int64_t, const Range&, ReadResultView*, bool, IoCallback, AccessPattern,
               BlockMarkerView*) override {
    return 0;
  }
  int64_t ReadDirtyAndDiscard(int64_t, const Range&, ReadResultView*, BlockMarkerView*,
                              bool) override {
    return 0;
  }
  int32_t Prefetch(int64_t, IoCallback) override { return 0; }
  void Write(int64_t, const Range&, const char*, bool, bool, IoCallback, bool,
             std::optional<int64_t>, AccessPattern) override {}
  void Sync() override {}
  void Flush() override {}
  void Freeze() override {}
  void Truncate(int64_t, int64_t) override {}
  void DiscardUnwrittenData() override {}
};

// kUnset leaves the field out of the schema, which gives a geometry of its own: it reports block
// level like kBlockLevel but has the chunk size of kObjectLevel.
enum class Striping { kUnset, kBlockLevel, kObjectLevel };

// Tests name just the fields they care about; designated initialisers must follow this declaration
// order. The defaults give one stripe with one replica and a 64 MiB segment of 512 objects of 128
// KiB.
struct Geometry {
  int32_t data_stripes = 1;
  int32_t code_stripes = 0;
  int64_t object_size = 128 * KiB;
  int32_t block_size = 4 * KiB;
  Striping striping = Striping::kUnset;
  int32_t replication_factor = 1;
  int64_t segment_start = 0;
  int64_t segment_length = 64 * MiB;
};

pbrpc::DistributionSchema SchemaOf(const Geometry& geometry) {
  pbrpc::DistributionSchema schema;
  schema.set_data_stripe_count(geometry.data_stripes);
  schema.set_code_stripe_count(geometry.code_stripes);
  schema.set_coding_method(pbrpc::DistributionSchema::NONE);
  // kUnset matches neither branch, so the field stays absent instead of being set to some default.
  if (geometry.striping == Striping::kBlockLevel) {
    schema.set_striping_method(pbrpc::DistributionSchema::BLOCK_LEVEL);
  } else if (geometry.striping == Striping::kObjectLevel) {
    schema.set_striping_method(pbrpc::DistributionSchema::OBJECT_LEVEL);
  }
  return schema;
}

class SegmentGeometryTest : public ::testing::Test {
 protected:
  // Starts no server: the stripes and their clients are real, but the tests look only at geometry
  // and state held in memory.
  SegmentGeometryTest() {
    RPCOptions options;
    options.retry_mode = kRetryNever;
    rpc_factory_.reset(CreateStandaloneRpcChannelFactory(
        RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, options,
        std::make_shared<rpc::SSLOptions>()));
    rpc_factory_->Start();
    osd_factory_ = std::make_unique<OsdClientFactory>(rpc_factory_.get());
    credentials_ = std::make_unique<CredentialsHolder>(nullptr);
    config_ = std::make_unique<CacheConfiguration>(pbrpc::IoPolicy(), false, 0, false);
  }

  ~SegmentGeometryTest() override {
    // Segments are closed and destroyed before the file factory, credentials and client factory
    // they were built from; the RPC factory is stopped last.
    for (const auto& segment : segments_) segment->Close();
    segments_.clear();
    base_file_factory_.reset();
    credentials_.reset();
    osd_factory_.reset();
    rpc_factory_->Stop();
  }

  // A segment of `geometry` whose stripes each have one replica set in the file's layout.
  GeometrySegment* MakeSegment(const Geometry& geometry) {
    // Also creates base_file_factory_, which is null before the first call and is dereferenced
    // below.
    InstallLayout(geometry);
    // If the constructor throws, nothing has been added to segments_, so the destructor finds no
    // half-built segment to close. The returned pointer stays valid as the vector grows, since
    // only the unique_ptrs move.
    segments_.push_back(std::make_unique<GeometrySegment>(
        *base_file_factory_, kFileName, geometry.segment_start, geometry.segment_length,
        geometry.object_size, geometry.block_size, geometry.replication_factor,
        SchemaOf(geometry), /*writeable=*/false, SegmentObjectCallback(),
        SegmentPagecacheCallback(), StorageRequestCallback()));
    return segments_.back().get();
  }

  void InstallLayout(const Geometry& geometry) {
    pbrpc::OnDiskFormat format;
    format.set_block_size_bytes(geometry.block_size);
    format.set_object_size_bytes(geometry.object_size);
    format.set_crc_method(pbrpc::OnDiskFormat::NO_CRC);
    config_->ApplyOnDiskFormat(format);

    pbrpc::FileLayout layout;
    // Versions rise by one per call, and the capability below carries the same number, so the two
    // agree even when a test installs several layouts.
    layout.set_version(++layout_version_);
    pbrpc::Segment* segment = layout.add_segment();
    segment->set_start_offset(geometry.segment_start);
    segment->set_length(geometry.segment_length);
    // One replica set per stripe, code stripes included. Every set names devices 1 to
    // replication_factor, so a factor of 3 gives 1, 2, 3 for each stripe, and the capability
    // allows the same ids.
    for (int32_t i = 0; i < geometry.data_stripes + geometry.code_stripes; ++i) {
      pbrpc::ReplicaSet* replicas = segment->add_stripe();
      replicas->set_version(1);
      for (int32_t r = 1; r <= geometry.replication_factor; ++r) replicas->add_device_id(r);
    }
    *segment->mutable_on_disk_format() = format;
    *segment->mutable_distribution() = SchemaOf(geometry);
    segment->set_replication_factor(geometry.replication_factor);

    pbrpc::FileAccessCapability capability;
    capability.set_global_file_id("geometry-file-id");
    capability.set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
    capability.set_file_layout_version(layout_version_);
    // The largest time the field can hold. The holder was built without a renewal callback, so the
    // capability has to last for the whole test.
    capability.set_global_expiration_timestamp_ms(INT64_MAX);
    for (int32_t r = 1; r <= geometry.replication_factor; ++r) capability.add_allowed_device_id(r);
    credentials_->UpdateCredentials(capability, layout, /*renewal_triggered=*/false);

    // Replaces the factory while segments from earlier calls stay in segments_, so a segment must
    // not need its factory once it is built.
    base_file_factory_ = std::make_unique<BaseFileFactory>(osd_factory_.get(), credentials_.get(),
                                                           format, config_.get(), nullptr);
  }

  ScopedGlobalBufferPool buffer_pool_;
  std::unique_ptr<RpcChannelFactory> rpc_factory_;
  std::unique_ptr<OsdClientFactory> osd_factory_;
  std::unique_ptr<CredentialsHolder> credentials_;
  std::unique_ptr<CacheConfiguration> config_;
  std::unique_ptr<BaseFileFactory> base_file_factory_;
  int64_t layout_version_ = 0;
  std::vector<std::unique_ptr<GeometrySegment>> segments_;
};

// One piece of an operation: a range inside one object of one stripe. The defaulted comparison
// covers all three fields.
struct Step {
  int32_t stripe_no;
  int64_t stripe_object_no;
  Range range;
  bool operator==(const Step&) const = default;
};

// GoogleTest finds this through argument-dependent lookup and prints readable steps when a
// comparison fails.
std::ostream& operator<<(std::ostream& out, const Step& step) {
  return out << "{stripe " << step.stripe_no << ", object " << step.stripe_object_no << ", "
             << step.range << "}";
}

// Cuts a range of segment object `object_no` into steps as a striped segment's caller does.
std::vector<Step> Steps(const BaseSegment& segment, int64_t object_no, const Range& range) {
  const int64_t width = segment.data_blocks();
  std::vector<Step> steps;
  for (int64_t done = 0; done < range.size();) {
    // One stripe object number serves the whole range: objects 4 to 7 of a segment 4 wide all lie
    // in stripe object 1. A stripe of -1 in a failure message means the call below did not set it.
    Step step{-1, object_no / width, Range()};
    // `done` is the number of bytes earlier steps have covered, and each call yields the step that
    // starts there. For Range(1000, 8192) in 4096-byte chunks it takes the values 0, 3096 and
    // 7192, giving steps of 3096, 4096 and 1000 bytes.
    segment.CalculateOperationParameters(object_no, range, done, &step.stripe_no, &step.range,
                                         width);
    // An empty or negative step would never bring `done` to the end, and the cap stops a loop of
    // tiny steps. The steps collected so far are still returned.
    if (step.range.size() <= 0 || steps.size() > 1000) {
      ADD_FAILURE() << "step without progress at done " << done << ": " << step;
      break;
    }
    steps.push_back(step);
    done += step.range.size();
  }
  return steps;
}

// step_count is the full number of steps, while `first` may hold just a prefix: the case with 16
// steps checks the first two and the final one.
struct StepCase {
  std::string name;
  Geometry geometry;
  int64_t object_no;
  Range range;
  size_t step_count;
  // The first steps, in order; when `last` is set, also the final one.
  std::vector<Step> first;
  std::optional<Step> last;
};

// Expected steps come from plain division. At object level, object 7 on 3 stripes goes to stripe 7
// % 3 = 1 as stripe object 7 / 3 = 2, with its offsets unchanged. At block level the chunk number
// decides: object 5 of 1 MiB in 64 KiB chunks begins at chunk 80, so on stripe 80 % 4 = 0 in row
// 80 / 4 = 20. That row starts at 1280 KiB, which is 256 KiB into stripe object 1.
TEST_F(SegmentGeometryTest, CutsObjectRangesIntoStripeSteps) {
  // Objects smaller than a row follow the same division: object 5 of 128 KiB is chunks 10 and 11,
  // both in row 2, on stripes 2 and 3. Row 2 starts at 128 KiB, which is offset 0 of stripe object
  // 1. Range(60 KiB, 8 KiB) crosses the chunk edge at 64 KiB and so splits into two steps of 4
  // KiB.
  const std::vector<StepCase> cases = {
      {"object level: whole objects go to the stripes in turn",
       {.data_stripes = 3, .striping = Striping::kObjectLevel}, 7, Range(0, 128 * KiB), 1,
       {{1, 2, Range(0, 128 * KiB)}}, std::nullopt},
      {"object level: a range inside an object stays one step",
       {.data_stripes = 3, .striping = Striping::kObjectLevel}, 7, Range(5000, 70 * KiB), 1,
       {{1, 2, Range(5000, 70 * KiB)}}, std::nullopt},
      {"block level, object smaller than a chunk row",
       {.data_stripes = 4, .object_size = 128 * KiB, .block_size = 64 * KiB,
        .striping = Striping::kBlockLevel},
       5, Range(0, 128 * KiB), 2, {{2, 1, Range(0, 64 * KiB)}, {3, 1, Range(0, 64 * KiB)}},
       std::nullopt},
      {"block level, object of several chunk rows",
       {.data_stripes = 4, .object_size = 1 * MiB, .block_size = 64 * KiB,
        .striping = Striping::kBlockLevel},
       5, Range(0, 1 * MiB), 16,
       {{0, 1, Range(256 * KiB, 64 * KiB)}, {1, 1, Range(256 * KiB, 64 * KiB)}},
       Step{3, 1, Range(448 * KiB, 64 * KiB)}},
      {"unset striping method: whole objects go to the stripes",
       {.data_stripes = 4, .object_size = 1 * MiB, .block_size = 64 * KiB}, 5, Range(0, 1 * MiB),
       1, {{1, 1, Range(0, 1 * MiB)}}, std::nullopt},
      {"block level, range starting inside a chunk (object of several rows)",
       {.data_stripes = 4, .object_size = 1 * MiB, .block_size = 64 * KiB,
        .striping = Striping::kBlockLevel},
       0, Range(60 * KiB, 8 * KiB), 2, {{0, 0, Range(60 * KiB, 4 * KiB)}, {1, 0, Range(0, 4 * KiB)}},
       std::nullopt},
      {"block level, range starting inside a chunk (object smaller than a row)",
       {.data_stripes = 4, .object_size = 128 * KiB, .block_size = 64 * KiB,
        .striping = Striping::kBlockLevel},
       1, Range(60 * KiB, 8 * KiB), 2,
       {{2, 0, Range(60 * KiB, 4 * KiB)}, {3, 0, Range(0, 4 * KiB)}}, std::nullopt},
      {"one stripe, three replicas",
       {.data_stripes = 1, .replication_factor = 3}, 9, Range(100, 5000), 1,
       {{0, 9, Range(100, 5000)}}, std::nullopt},
      {"one stripe, block level: chunk-sized steps in place",
       {.data_stripes = 1, .object_size = 16 * KiB, .block_size = 4 * KiB,
        .striping = Striping::kBlockLevel, .replication_factor = 3},
       9, Range(1000, 8 * KiB), 3,
       {{0, 9, Range(1000, 3096)}, {0, 9, Range(4096, 4096)}, {0, 9, Range(8192, 1000)}},
       std::nullopt},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Step> steps = Steps(*MakeSegment(c.geometry), c.object_no, c.range);
    // Fatal on purpose: the indexing below relies on there being at least as many steps as entries
    // in `first`.
    ASSERT_EQ(steps.size(), c.step_count);
    for (size_t i = 0; i < c.first.size(); ++i) {
      EXPECT_EQ(steps[i], c.first[i]) << "step " << i;
    }
    if (c.last.has_value()) {
      EXPECT_EQ(steps.back(), *c.last);
    }
  }
}

// With block-level striping, chunk j of the segment lives on stripe j mod W at stripe offset
// (j / W) * C, whichever of the two placements the object size selects.
TEST_F(SegmentGeometryTest, BlockLevelStepsPlaceEveryChunkOnItsStripe) {
  // The objects are 2, 16, 3 and 2 chunks long against rows of 4, 4, 3 and 2 chunks, which covers
  // an object shorter than a row, one of several rows and one of exactly a row.
  const std::vector<Geometry> geometries = {
      {.data_stripes = 4, .object_size = 128 * KiB, .block_size = 64 * KiB,
       .striping = Striping::kBlockLevel},
      {.data_stripes = 4, .object_size = 1 * MiB, .block_size = 64 * KiB,
       .striping = Striping::kBlockLevel},
      {.data_stripes = 3, .object_size = 12 * KiB, .block_size = 4 * KiB,
       .striping = Striping::kBlockLevel},
      {.data_stripes = 2, .code_stripes = 0, .object_size = 8 * KiB, .block_size = 4 * KiB,
       .striping = Striping::kBlockLevel},
  };
  for (const Geometry& geometry : geometries) {
    SCOPED_TRACE("W " + std::to_string(geometry.data_stripes) + " O " +
                 std::to_string(geometry.object_size) + " C " +
                 std::to_string(geometry.block_size));
    const BaseSegment& segment = *MakeSegment(geometry);
    const int64_t width = geometry.data_stripes;
    const int64_t chunk = geometry.block_size;
    const int64_t object = geometry.object_size;
    // 3 * width segment objects fill three stripe objects on each stripe, so the stripe object
    // number takes the values 0, 1 and 2.
    for (int64_t object_no = 0; object_no < 3 * width; ++object_no) {
      // Start off a chunk boundary so that partial chunks are covered too.
      const Range range(chunk / 2, object - chunk / 2);
      int64_t covered = 0;
      for (const Step& step : Steps(segment, object_no, range)) {
        const int64_t offset = object_no * object + range.Begin() + covered;
        // With 3 stripes, 12 KiB objects and 4 KiB chunks, object 4 starts its range at 48 + 2 =
        // 50 KiB, which is chunk 12: stripe 0, stripe offset 4 * 4 + 2 = 18 KiB. The step has to
        // say the same as object 1 (12 KiB) plus a begin of 6 KiB.
        const int64_t j = offset / chunk;
        EXPECT_EQ(step.stripe_no, j % width) << "segment offset " << offset;
        EXPECT_EQ(step.stripe_object_no * object + step.range.Begin(),
                  (j / width) * chunk + offset % chunk)
            << "segment offset " << offset;
        EXPECT_LE(step.range.End(), object) << "segment offset " << offset;
        // A step must not run over a chunk edge, because the next chunk belongs to another stripe.
        // The first step starts half a chunk in, so it may hold at most the other half.
        EXPECT_LE(offset % chunk + step.range.size(), chunk) << "segment offset " << offset;
        covered += step.range.size();
      }
      EXPECT_EQ(covered, range.size());
    }
  }
}

// Data stripes take numbers 0 to 2 and code stripes 3 and 4. The 8388608 in the storage file id is
// the segment start of 8 MiB in bytes.
TEST_F(SegmentGeometryTest, BuildsOneStripePerDataAndCodeStripe) {
  GeometrySegment* segment = MakeSegment(
      {.data_stripes = 3, .code_stripes = 2, .segment_start = 8 * MiB, .segment_length = 4 * MiB});
  ASSERT_EQ(segment->GetNumberOfStripes(), 5);
  for (int32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    FileStripe* stripe = segment->stripe(i);
    EXPECT_EQ(stripe->stripe_no(), i);
    EXPECT_EQ(stripe->is_coding_stripe(), i >= 3);
    EXPECT_EQ(stripe->GetBaseFile()->storage_file_id(),
              std::string(kFileName) + "#8388608," + std::to_string(i));
    EXPECT_EQ(stripe->GetBaseFile()->segment_start_offset(), 8 * MiB);
    // Pointer comparisons: the segment's accessors must hand out the very client and cache of the
    // stripe's base file, not equal copies.
    EXPECT_EQ(segment->GetLockingOsdClientForStripe(i), stripe->GetBaseFile()->GetOsdClient());
    EXPECT_EQ(segment->StripeCache(i), stripe->GetBaseFile()->GetObjectCacheIO());
    EXPECT_NE(segment->StripeCache(i), nullptr);
  }
  // A protobuf getter returns the default for an absent field, so the value 0 alone would not show
  // that a new segment sets its size and epoch explicitly.
  EXPECT_TRUE(segment->file_size_record_.has_logical_size_in_bytes());
  EXPECT_EQ(segment->file_size_record_.logical_size_in_bytes(), 0);
  EXPECT_TRUE(segment->file_size_record_.has_truncate_epoch());
  EXPECT_EQ(segment->file_size_record_.truncate_epoch(), 0);
  EXPECT_EQ(segment->GetFileName(), kFileName);
}

TEST_F(SegmentGeometryTest, ChunkSizeAndStripingFollowTheSchema) {
  struct Case {
    Striping striping;
    int64_t chunk_size;
    bool block_level;
  };
  // An unset method reports block level yet has the whole 128 KiB object as its chunk, so its
  // objects are placed whole. The chunk size follows the 4 KiB block only when block level is set
  // explicitly.
  const std::vector<Case> cases = {
      {Striping::kUnset, 128 * KiB, true},
      {Striping::kBlockLevel, 4 * KiB, true},
      {Striping::kObjectLevel, 128 * KiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.striping));
    GeometrySegment* segment = MakeSegment(
        {.data_stripes = 2, .object_size = 128 * KiB, .block_size = 4 * KiB,
         .striping = c.striping});
    EXPECT_EQ(segment->chunk_size(), c.chunk_size);
    EXPECT_EQ(segment->IsBlockLevelStriping(), c.block_level);
  }
}

// Counts and sizes come from the metadata service; those the geometry would divide by zero (or
// by a negative number) with are refused with the file's name instead of ending the process.
TEST_F(SegmentGeometryTest, RefusesLayoutsTheGeometryCannotUse) {
  struct Case {
    std::string name;
    int32_t data_stripes;
    int32_t code_stripes;
    int64_t object_size;
    int32_t block_size;
  };
  const std::vector<Case> cases = {
      {"no data stripe", 0, 0, 128 * KiB, 4 * KiB},
      {"negative data stripes", -2, 0, 128 * KiB, 4 * KiB},
      {"negative code stripes", 2, -1, 128 * KiB, 4 * KiB},
      {"zero object size", 2, 0, 0, 4 * KiB},
      {"zero block size", 2, 0, 128 * KiB, 0},
  };
  // A usable layout, installed just to get a base_file_factory_. The bad numbers go straight to
  // the constructor below, so a refusal can come from nowhere else.
  InstallLayout({.data_stripes = 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pbrpc::DistributionSchema schema;
    schema.set_data_stripe_count(c.data_stripes);
    schema.set_code_stripe_count(c.code_stripes);
    schema.set_striping_method(pbrpc::DistributionSchema::BLOCK_LEVEL);
    try {
      GeometrySegment segment(*base_file_factory_, kFileName, 0, 64 * MiB, c.object_size,
                              c.block_size, 1, schema, false, SegmentObjectCallback(),
                              SegmentPagecacheCallback(), StorageRequestCallback());
      ADD_FAILURE() << "accepted";
    } catch (const KelvaneException& e) {
      // Only KelvaneException counts as a refusal; another exception type would escape the loop
      // and fail the test.
      EXPECT_NE(std::string(e.what()).find(kFileName), std::string::npos) << e.what();
    }
  }
}

// A block-level placement must keep each segment object's bytes inside its own share of the
// stripe object; layouts whose object size is no multiple of W chunks can leave it (3 stripes
// of 1 MiB objects in 64 KiB chunks reach byte 1092266 of a 1 MiB stripe object) and are
// refused when the segment is built. Every accepted layout is checked byte for byte.
TEST_F(SegmentGeometryTest, RefusesBlockPlacementsThatLeaveTheStripeObject) {
  struct Case {
    std::string name;
    Geometry geometry;
    bool refused;
  };
  // With more than one stripe, the cases accepted at block level have objects that are whole rows
  // or whole chunks within one row: 36 KiB in 4 KiB chunks is 9 chunks, or 3 rows of 3. 1 MiB in
  // 64 KiB chunks is 16 chunks, which fill 4 rows of 4 but leave one over in rows of 3. The case
  // with 2 data and 1 code stripes is refused for the same reason, which shows that code stripes
  // count towards the width.
  const std::vector<Case> cases = {
      {"3 stripes, 1 MiB objects, 64 KiB chunks",
       {.data_stripes = 3, .object_size = 1 * MiB, .block_size = 64 * KiB,
        .striping = Striping::kBlockLevel},
       true},
      {"2 data and 1 code stripes (3 wide), 1 MiB objects, 64 KiB chunks",
       {.data_stripes = 2, .code_stripes = 1, .object_size = 1 * MiB, .block_size = 64 * KiB,
        .striping = Striping::kBlockLevel},
       true},
      {"3 stripes, 1 MiB objects, 4 KiB chunks",
       {.data_stripes = 3, .object_size = 1 * MiB, .block_size = 4 * KiB,
        .striping = Striping::kBlockLevel},
       true},
      {"object smaller than a row, not whole chunks",
       {.data_stripes = 2, .object_size = 6 * KiB, .block_size = 4 * KiB,
        .striping = Striping::kBlockLevel},
       true},
      {"chunk larger than the object",
       {.data_stripes = 2, .object_size = 4 * KiB, .block_size = 8 * KiB,
        .striping = Striping::kBlockLevel},
       true},
      {"3 stripes, 3 rows of 4 KiB chunks",
       {.data_stripes = 3, .object_size = 36 * KiB, .block_size = 4 * KiB,
        .striping = Striping::kBlockLevel},
       false},
      {"4 stripes, 1 MiB objects, 64 KiB chunks",
       {.data_stripes = 4, .object_size = 1 * MiB, .block_size = 64 * KiB,
        .striping = Striping::kBlockLevel},
       false},
      {"object smaller than a row, whole chunks",
       {.data_stripes = 3, .object_size = 8 * KiB, .block_size = 4 * KiB,
        .striping = Striping::kBlockLevel},
       false},
      {"a row of 3 chunks and a short one",
       {.data_stripes = 3, .object_size = 14 * KiB, .block_size = 4 * KiB,
        .striping = Striping::kBlockLevel},
       true},
      {"object of 4 rows and one more chunk",
       {.data_stripes = 2, .object_size = 36 * KiB, .block_size = 4 * KiB,
        .striping = Striping::kBlockLevel},
       true},
      {"one stripe, object no multiple of the chunk",
       {.data_stripes = 1, .object_size = 10 * KiB, .block_size = 4 * KiB,
        .striping = Striping::kBlockLevel},
       false},
      {"3 stripes, object level",
       {.data_stripes = 3, .object_size = 1 * MiB, .block_size = 64 * KiB,
        .striping = Striping::kObjectLevel},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeometrySegment* segment = nullptr;
    try {
      segment = MakeSegment(c.geometry);
    } catch (const KelvaneException& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_NE(std::string(e.what()).find(kFileName), std::string::npos) << e.what();
      // The message must also give the object size in bytes, such as 1048576 for 1 MiB.
      EXPECT_NE(std::string(e.what()).find(std::to_string(c.geometry.object_size)),
                std::string::npos)
          << e.what();
      continue;
    }
    // Not fatal: a layout that should have been refused fails here and still goes through the
    // tiling check, which shows where its steps land.
    EXPECT_FALSE(c.refused) << "accepted";
    // The steps of W segment objects tile the stripe object of each stripe: inside it, no byte
    // twice.
    const int64_t width = c.geometry.data_stripes;
    const int64_t object = c.geometry.object_size;
    // One list per data stripe is enough, since no accepted case has code stripes.
    std::vector<std::vector<Range>> placed(width);
    // Objects width to 2 * width - 1 all divide to stripe object 1. With 4 stripes and 1 MiB
    // objects in 64 KiB chunks, each of objects 4 to 7 puts 4 chunks, or 256 KiB, on every stripe,
    // and together they fill its 1 MiB.
    for (int64_t object_no = width; object_no < 2 * width; ++object_no) {
      for (const Step& step : Steps(*segment, object_no, Range(0, object))) {
        ASSERT_EQ(step.stripe_object_no, 1);
        placed[step.stripe_no].push_back(step.range);
      }
    }
    for (std::vector<Range>& ranges : placed) {
      // Steps arrive grouped by segment object; sorted by begin, an overlap can only show as a
      // range that starts before the furthest end so far.
      std::sort(ranges.begin(), ranges.end(),
                [](const Range& a, const Range& b) { return a.Begin() < b.Begin(); });
      int64_t end = 0;
      for (const Range& range : ranges) {
        ASSERT_GE(range.Begin(), end) << range;
        end = range.End();
      }
      // Gaps need no check of their own. The steps carry width * object bytes in all, and ranges
      // that do not overlap and end at `object` on each of `width` stripes have room for exactly
      // that many.
      EXPECT_EQ(end, object);
    }
  }
}

TEST_F(SegmentGeometryTest, BlockAlignedRangeRoundsTheSizeAndStopsAtTheSegmentEnd) {
  constexpr int64_t B = 4 * KiB;
  struct Case {
    int64_t begin;
    int64_t size;
    Range expected;
  };
  // The begin is rounded down and the size, taken by itself, is rounded up: a begin of 3B + 7 with
  // size 2B + 1 gives Range(3B, 3B). A begin of 10 with size B gives Range(0, B), although the
  // request reaches 10 bytes into the next block. Past the segment's end the result is cut, so 9B
  // + 1 with size 3B leaves one block.
  const std::vector<Case> cases = {
      {10, B, Range(0, B)},  // the end is not rounded: not {0, 2B}
      {0, 0, Range(0, 0)},
      {B, 1, Range(B, B)},
      {3 * B + 7, 2 * B + 1, Range(3 * B, 3 * B)},
      {9 * B + 1, 3 * B, Range(9 * B, B)},  // the segment ends at 10B
      {10 * B - 1, B, Range(9 * B, B)},
  };
  // The segment is 10 blocks (40 KiB) long, shorter than one 128 KiB object, so the cut in the
  // last cases comes from the segment's end and not from an object's.
  GeometrySegment* segment = MakeSegment(
      {.data_stripes = 1, .block_size = static_cast<int32_t>(B), .segment_length = 10 * B});
  for (const Case& c : cases) {
    EXPECT_EQ(segment->GetBlockAlignedRange(c.begin, c.size), c.expected)
        << "begin " << c.begin << " size " << c.size;
  }
}

TEST_F(SegmentGeometryTest, HealthOfAReplicatedSegment) {
  GeometrySegment* segment =
      MakeSegment({.data_stripes = 2, .segment_start = 3 * MiB, .segment_length = 5 * MiB});
  // Compared as parsed JSON, so key order and spacing do not matter. The numbers are 3 MiB and 5
  // MiB in bytes.
  EXPECT_EQ(segment->GetHealth(), nlohmann::json::parse(R"({
      "redundancy": "Replicated", "segment_start_offset": 3145728,
      "segment_length": 5242880, "status": "OK", "details": ""})"));
  // JSON equality treats 5242880 and 5242880.0 as equal, so the integer type needs its own check.
  EXPECT_TRUE(segment->GetHealth()["segment_length"].is_number_integer());
  EXPECT_EQ(segment->GetEcStateString(), "N/A");
  EXPECT_FALSE(segment->IsErasureCoded());
}

TEST_F(SegmentGeometryTest, RefusesTheOperationsOfCodedSegments) {
  GeometrySegment* segment = MakeSegment({.data_stripes = 2});
  struct Case {
    std::string message;
    std::function<void()> call;
  };
  // The lambdas capture the local segment pointer by reference, which is fine as they run within
  // this test. The arguments hardly matter, since each call is expected to throw whatever it is
  // given.
  const std::vector<Case> cases = {
      {"Calling CatchUp on a file that does not support it:", [&] { segment->CatchUp({0, 1}); }},
      {"Calling GetRebuildState on a file that does not support it:",
       [&] { segment->GetRebuildState(nullptr); }},
      {"Calling RebuildObject on a file that does not support it:",
       [&] { segment->RebuildObject(0, 1); }},
      {"Calling RebuildStripes on a file that does not support it:",
       [&] { segment->RebuildStripes(1); }},
      {"Calling ConvertEcEncryption on a file that does not support it:",
       [&] { segment->ConvertEcEncryption(); }},
      {"Calling CheckConsistencyAndRepair on a file that does not support it:",
       [&] { segment->CheckConsistencyAndRepair(0, {}); }},
      {"Calling ResetEcStateForReading on a file that does not support it:",
       [&] { segment->ResetEcStateForEmergencyReading(); }},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // Reached only when the call returned. ADD_FAILURE does not throw, so the remaining
      // operations are still tried.
      ADD_FAILURE() << "not refused: " << c.message;
    } catch (const KelvaneException& e) {
      // The whole text is compared: the message ends in a colon and the file name follows without
      // a space.
      EXPECT_EQ(std::string(e.what()), c.message + kFileName);
    }
  }
}

// MakeSegment builds with writeable false, so the first EnableWrites returns false and switches
// writing on. The second returns true and changes nothing, so repeated calls do no harm.
TEST_F(SegmentGeometryTest, EnableWritesReturnsThePreviousState) {
  GeometrySegment* segment = MakeSegment({.data_stripes = 1});
  EXPECT_FALSE(segment->is_writeable());
  EXPECT_FALSE(segment->EnableWrites());
  EXPECT_TRUE(segment->is_writeable());
  EXPECT_TRUE(segment->EnableWrites());
  EXPECT_TRUE(segment->is_writeable());
}

}  // namespace segment_geometry_test
}  // namespace kelvane
