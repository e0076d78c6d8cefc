// BaseSegment: construction, geometry, health and the operations a replicated segment refuses.
#include "io/base_segment.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "base/kelvane_exception.h"
#include "cache/prefetch_executor.h"
#include "util/logging.h"

namespace kelvane {

namespace {

int64_t ChunkSizeFor(const pbrpc::DistributionSchema& schema, int64_t object_size,
                     int32_t block_size) {
  if (schema.has_striping_method() &&
      schema.striping_method() != pbrpc::DistributionSchema::OBJECT_LEVEL) {
    return block_size;
  }
  return object_size;
}

// The layout comes from the metadata service: counts and sizes the geometry divides by must be
// positive, or a read would divide by zero. The file layer checks layouts more thoroughly.
void RefuseUnusableGeometry(const std::string& file_name, int64_t object_size,
                            int32_t block_size, const pbrpc::DistributionSchema& schema) {
  if (schema.data_stripe_count() >= 1 && schema.code_stripe_count() >= 0 && object_size >= 1 &&
      block_size >= 1) {
    return;
  }
  throw KelvaneException("Unusable segment layout (data stripes " +
                         std::to_string(schema.data_stripe_count()) + ", code stripes " +
                         std::to_string(schema.code_stripe_count()) + ", object size " +
                         std::to_string(object_size) + ", block size " +
                         std::to_string(block_size) + ") of file " + file_name);
}

// The block-level placement must keep each segment object's bytes inside its own share of the
// stripe object, or a step runs past the stripe object's end (fatal in the stripe's cache) or
// over the next object's share. Placed by object offset (O >= W * C), shares of O / W fit only
// when O is a multiple of W * C: else the first chunk after the whole rows already overflows
// its share. Placed by segment offset, W objects fill a stripe object only in whole chunks.
void RefuseStrayingPlacement(const std::string& file_name, int64_t object_size, int64_t chunk,
                             int64_t width) {
  if (chunk == object_size || width == 1) return;
  const int64_t unit = object_size < width * chunk ? chunk : width * chunk;
  if (object_size % unit == 0) return;
  throw KelvaneException("Segment layout places data outside its stripe objects (" +
                         std::to_string(width) + " stripes, object size " +
                         std::to_string(object_size) + ", chunk size " + std::to_string(chunk) +
                         ") of file " + file_name);
}

}  // namespace

BaseSegment::BaseSegment(const BaseFileFactory& factory, std::string file_name,
                         int64_t segment_start_offset, int64_t segment_length,
                         int64_t object_size, int32_t block_size, int32_t replication_factor,
                         const pbrpc::DistributionSchema& schema, bool writeable,
                         SegmentObjectCallback object_callback,
                         SegmentPagecacheCallback pagecache_store_cb,
                         StorageRequestCallback request_callback)
    : file_name_(std::move(file_name)),
      segment_start_offset_(segment_start_offset),
      segment_length_(segment_length),
      object_size_(object_size),
      block_size_(block_size),
      distribution_schema_(schema),
      data_blocks_(schema.data_stripe_count()),
      coding_blocks_(schema.code_stripe_count()),
      chunk_size_(ChunkSizeFor(schema, object_size, block_size)),
      replication_factor_(replication_factor),
      object_callback_(std::move(object_callback)),
      pagecache_store_cb_(std::move(pagecache_store_cb)),
      writeable_(writeable),
      // Prefetches run long after the operation that built the segment has ended: they carry
      // no operation context, whose lifetime is that operation's.
      prefetch_tasks_(PrefetchExecutor(), /*operation_context=*/nullptr) {
  KCHECK(replication_factor_ >= 1) << file_name_ << " " << replication_factor_;
  RefuseUnusableGeometry(file_name_, object_size_, block_size_, distribution_schema_);

  const int64_t stripe_count = int64_t{data_blocks_} + coding_blocks_;
  const bool is_erasure_coded =
      distribution_schema_.coding_method() == pbrpc::DistributionSchema::REED_SOLOMON;
  // The width each kind passes to CalculateOperationParameters.
  RefuseStrayingPlacement(file_name_, object_size_, chunk_size_,
                          is_erasure_coded ? int64_t{data_blocks_} : stripe_count);
  stripes_.reserve(stripe_count);
  stripe_allocated_bytes_.assign(stripe_count, {0, 0});

  const std::string start_text = std::to_string(segment_start_offset_);
  for (int32_t i = 0; i < static_cast<int32_t>(stripe_count); ++i) {
    // Built in one allocation and handed on: the stripe file keeps it.
    const std::string stripe_text = std::to_string(i);
    std::string name;
    name.reserve(file_name_.size() + start_text.size() + stripe_text.size() + 2);
    name.append(file_name_).append(1, '#').append(start_text).append(1, ',').append(stripe_text);
    std::unique_ptr<BaseFile> base_file = factory.Create(
        std::move(name), segment_start_offset_, i, is_erasure_coded, request_callback);
    UpdateSegmentSizeCallback size_callback = [this, i](const FileSizeRecord& record) {
      HandleStripeFileSizeFromStorage(i, record);
    };
    StripeObjectCallback stripe_object_callback;
    if (object_callback_) {
      stripe_object_callback = [this](int32_t stripe_no, int64_t object_no) {
        object_callback_(stripe_no, object_no);
      };
    }
    PagecacheStoreCallback pagecache_callback = [this, i](int64_t stripe_object_no,
                                                          const uint8_t* data, const Range& range) {
      KCHECK(pagecache_store_cb_);
      pagecache_store_cb_(stripe_object_no, i, data, range);
    };
    stripes_.push_back(std::make_unique<FileStripe>(
        i, distribution_schema_.data_stripe_count(), chunk_size_, std::move(base_file), this,
        std::move(size_callback), std::move(stripe_object_callback),
        std::move(pagecache_callback)));
  }

  file_size_record_.set_logical_size_in_bytes(0);
  file_size_record_.set_truncate_epoch(0);
}

// Members go in reverse declaration order: the prefetch group first (fatal while a prefetch
// still runs), the stripes with their BaseFiles after the size state.
BaseSegment::~BaseSegment() = default;

osd::StorageService* BaseSegment::GetLockingOsdClientForStripe(int32_t index) {
  KCHECK_AS(index >= 0 && stripes_.size() > static_cast<size_t>(index),
            "stripes_.size() > index")
      << file_name_ << " " << index;
  return stripes_[index]->GetBaseFile()->GetOsdClient();
}

bool BaseSegment::EnableWrites() { return writeable_.exchange(true); }

void BaseSegment::CatchUp(const std::vector<int32_t>&) {
  throw KelvaneException("Calling CatchUp on a file that does not support it:" + file_name_);
}

void BaseSegment::GetRebuildState(google::protobuf::Message*) {
  throw KelvaneException("Calling GetRebuildState on a file that does not support it:" +
                         file_name_);
}

void BaseSegment::RebuildObject(int64_t, int64_t) {
  throw KelvaneException("Calling RebuildObject on a file that does not support it:" +
                         file_name_);
}

void BaseSegment::RebuildStripes(int64_t) {
  throw KelvaneException("Calling RebuildStripes on a file that does not support it:" +
                         file_name_);
}

int64_t BaseSegment::ConvertEcEncryption() {
  throw KelvaneException("Calling ConvertEcEncryption on a file that does not support it:" +
                         file_name_);
}

void BaseSegment::CheckConsistencyAndRepair(int64_t, const std::vector<int64_t>&) {
  throw KelvaneException(
      "Calling CheckConsistencyAndRepair on a file that does not support it:" + file_name_);
}

void BaseSegment::ResetEcStateForEmergencyReading() {
  throw KelvaneException("Calling ResetEcStateForReading on a file that does not support it:" +
                         file_name_);
}

nlohmann::json BaseSegment::GetHealth() {
  return nlohmann::json{{"redundancy", "Replicated"},
                        {"segment_start_offset", segment_start_offset_},
                        {"segment_length", segment_length_},
                        {"status", "OK"},
                        {"details", ""}};
}

Range BaseSegment::GetBlockAlignedRange(int64_t begin, int64_t size) {
  const int64_t block = block_size_;
  const int64_t aligned_begin = block * (begin / block);
  // Rounds the size up, not the end: the caller asks again when the result falls short.
  const int64_t aligned_size = block * (size / block + (size % block != 0 ? 1 : 0));
  return Range(aligned_begin, std::min(segment_length_ - aligned_begin, aligned_size));
}

void BaseSegment::CalculateOperationParameters(int64_t object_no, const Range& range,
                                               int64_t done, int32_t* stripe_no,
                                               Range* op_range, int64_t width) const {
  KCHECK(stripe_no != nullptr);
  KCHECK(op_range != nullptr);
  const int64_t chunk = chunk_size_;
  const int64_t object = object_size_;

  if (chunk == object) {
    // Whole objects go to the stripes in turn; the caller derives the stripe object.
    *stripe_no = static_cast<int32_t>(object_no % width);
    *op_range = range;
    return;
  }

  if (object < width * chunk) {
    // An object spans fewer than one chunk per stripe: place by the offset in the segment.
    const int64_t p = object_no * object + range.Begin() + done;
    *stripe_no = static_cast<int32_t>((p / chunk) % width);
    *op_range = Range(chunk * (p / chunk / width) + p % chunk - object * (object_no / width),
                      std::min(range.size() - done, chunk - p % chunk));
    KCHECK(op_range->Begin() <= object_size_) << file_name_ << " " << *op_range;
    KCHECK(op_range->size() <= chunk_size_) << file_name_ << " " << *op_range;
    return;
  }

  // An object holds at least one chunk of every stripe: place by the offset in the object.
  const int64_t q = range.Begin() + done;
  *stripe_no = static_cast<int32_t>((q / chunk) % width);
  *op_range = Range((object / width) * (object_no % width) + chunk * (q / chunk / width) +
                        q % chunk,
                    std::min(range.size() - done, chunk - q % chunk));
  KCHECK(op_range->size() <= chunk_size_) << file_name_ << " " << *op_range;
}

ObjectCacheIO* BaseSegment::StripeCache(int32_t stripe_no) const {
  KCHECK_AS(stripe_no >= 0 && stripes_.size() > static_cast<size_t>(stripe_no),
            "stripes_.size() > stripe_no")
      << file_name_ << " " << stripe_no;
  return stripes_[stripe_no]->GetObjectCacheIO();
}

bool BaseSegment::IsBlockLevelStriping() const {
  return !distribution_schema_.has_striping_method() ||
         distribution_schema_.striping_method() == pbrpc::DistributionSchema::BLOCK_LEVEL;
}

}  // namespace kelvane
