#include "io/file_stripe.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "io/base_file.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

// Stripe lengths come from storage answers: a length too large for the segment's arithmetic
// yields the largest size instead of overflowing (SaturatingAdd, SaturatingMultiply).

FileStripe::FileStripe(int32_t stripe_no, int64_t data_stripes, int64_t chunk_size,
                       std::unique_ptr<BaseFile> base_file, FileSizeSinkWithSource* segment,
                       UpdateSegmentSizeCallback size_callback,
                       StripeObjectCallback object_callback,
                       PagecacheStoreCallback pagecache_callback)
    : stripe_no_(stripe_no),
      data_stripes_(data_stripes),
      chunk_size_(chunk_size),
      base_file_(std::move(base_file)),
      segment_(segment),
      is_coding_stripe_(stripe_no >= data_stripes) {
  KCHECK(data_stripes_ > 0);
  KCHECK(chunk_size_ > 0);
  if (base_file_ == nullptr) return;

  // The cache's callbacks reach the stripe's through this stripe, which outlives its cache:
  // small enough for std::function to keep without an allocation.
  object_callback_ = std::move(object_callback);
  ObjectEvictedCallback stripe_object_callback;
  if (object_callback_) {
    stripe_object_callback = [this](int64_t object_no) { object_callback_(stripe_no_, object_no); };
  }
  // The cache calls this only when the configuration injects into the page cache, and the
  // file layer then always gives one; one given is passed on as it is.
  if (!pagecache_callback) {
    pagecache_callback = [](int64_t, const uint8_t*, const Range&) {
      KCHECK_AS(false, "pagecache_store_cb");
    };
  }
  base_file_->CreateObjectCacheIO(this, std::move(size_callback),
                                  std::move(stripe_object_callback),
                                  std::move(pagecache_callback));
}

FileStripe::~FileStripe() = default;

int64_t FileStripe::GetStripeSize(int64_t segment_size) const {
  if (segment_size <= 0) return 0;
  const int64_t row_size = SaturatingMultiply(chunk_size_, data_stripes_);
  const int64_t full_rows = chunk_size_ * (segment_size / row_size);
  if (is_coding_stripe_) {
    return segment_size % row_size != 0 ? SaturatingAdd(full_rows, chunk_size_) : full_rows;
  }
  const int64_t partial_stripe = (segment_size / chunk_size_) % data_stripes_;
  if (partial_stripe == stripe_no_) return full_rows + segment_size % chunk_size_;
  if (stripe_no_ < partial_stripe) return full_rows + chunk_size_;
  return full_rows;
}

int64_t FileStripe::GetSegmentSize(int64_t stripe_size) const {
  KCHECK(!is_coding_stripe_);
  if (stripe_size < 1) return 0;
  int64_t chunk_in_stripe = stripe_size / chunk_size_;
  int64_t bytes_in_chunk = stripe_size % chunk_size_;
  if (bytes_in_chunk == 0) {
    KCHECK(chunk_in_stripe > 0);
    --chunk_in_stripe;
    bytes_in_chunk = chunk_size_;
  }
  const int64_t chunks_before =
      SaturatingAdd(SaturatingMultiply(chunk_in_stripe, data_stripes_), stripe_no_);
  return SaturatingAdd(bytes_in_chunk, SaturatingMultiply(chunk_size_, chunks_before));
}

bool FileStripe::MarkFileSizeDirty() {
  KCHECK(segment_ != nullptr);
  return segment_->MarkFileSizeDirty();
}

void FileStripe::HandleNewFileSizeRecord(
    const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) {
  KCHECK(segment_ != nullptr);
  if (is_coding_stripe_) {
    segment_->HandleNewCodingStripeFileSizeRecord(stripe_no_, record);
    return;
  }
  pbrpc::UpdateFileSizeRequest_FileSizeRecord in_segment_units = record;
  in_segment_units.set_logical_size_in_bytes(GetSegmentSize(record.logical_size_in_bytes()));
  segment_->HandleNewDataStripeFileSizeRecord(stripe_no_, in_segment_units);
}

ObjectCacheIO* FileStripe::GetObjectCacheIO() const {
  return base_file_ == nullptr ? nullptr : base_file_->GetObjectCacheIO();
}

}  // namespace kelvane
