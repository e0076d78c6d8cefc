// The consistency question of a coding row: if the guessed stripes were missing, which of them
// would the others rebuild differently from what they store? Any k blocks of a code word
// determine the others, so a stripe whose decode differs from its stored block does not belong
// to the code word the remaining stripes form.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/cached_object.h"
#include "ec/ec_state_holder.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/ec_encode_memory_holder.h"
#include "util/logging.h"

namespace kelvane {

namespace {

std::string ConsistencyStripeText(const std::vector<int32_t>& stripes) {
  std::string text;
  for (int32_t stripe : stripes) {
    if (!text.empty()) text += ',';
    text += std::to_string(stripe);
  }
  return text;
}

}  // namespace

std::set<int32_t> CodingRow::GetInconsistentStripes(const std::set<int32_t>& erasures,
                                                    const std::vector<int32_t>& not_compared,
                                                    int64_t file_size) {
  const std::string& file_name = segment_->GetFileName();
  KCHECK_AS(static_cast<int32_t>(erasures.size()) <= code_blocks_,
            "erasures.size() <= code_blocks_")
      << file_name;
  int32_t unavailable = 0;
  for (int32_t s = 0; s < num_stripes_; ++s) {
    if (!ec_state_holder_->IsStripeAvailable(s)) ++unavailable;
  }
  if (unavailable >= code_blocks_) {
    // With m stripes away no stripe is left to check the others against.
    throw EcErrorException(EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                           file_name + ": too many stripes unavailable for " +
                               "consistency check");
  }
  const auto layout = GetBlockRowLayout(file_size);
  const std::vector<std::vector<int64_t>>& block_rows = layout.second;
  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  const std::vector<int32_t> erased(erasures.begin(), erasures.end());
  const bool encrypted = IsStripeEncrypted(0);
  std::set<int32_t> result;
  for (size_t b = 0; b < block_rows.size(); ++b) {
    const int32_t block_row = static_cast<int32_t>(b);
    const std::vector<int64_t>& bytes_of = block_rows[b];
    const int64_t block_begin = static_cast<int64_t>(block_row) * block_size_;
    EcRepairMemoryHolder holder(file_name, data_blocks_, code_blocks_, block_size_);
    std::vector<int32_t> stripes_with_data;
    std::vector<int32_t> padding_parities;
    for (int32_t s = 0; s < num_stripes_; ++s) {
      if (erasures.contains(s)) continue;
      const int64_t bytes = bytes_of[static_cast<size_t>(s)];
      if (bytes == 0) {
        BufferView zero = CreateBlockBuffer(s, block_row, /*legacy_zero_block=*/false);
        zero.ZeroRange(Range(0, block_size_));
        holder.SetData(s, reinterpret_cast<char*>(zero.data()));
        holder.AddOwnedBuffer(std::move(zero));
        continue;
      }
      CachedObject* object = objects[static_cast<size_t>(s)];
      KCHECK_AS(object != nullptr, "referenced_objects_[stripe] != nullptr") << file_name << " " << s;
      int64_t read_bytes = 0;
      bool padding = false;
      const BufferView block =
          object->ReadRaw(Range(block_begin, block_size_), &read_bytes, &padding);
      // The decoder reads whole blocks: zeros behind the stripe's data. The copy leaves the
      // cached block as it was stored.
      char* into = holder.GetData(s);
      std::memset(into, 0, static_cast<size_t>(block_size_));
      const int64_t copied = std::min<int64_t>({bytes, block.size(), block_size_});
      if (copied > 0) std::memcpy(into, block.data(), static_cast<size_t>(copied));
      if (!padding) {
        stripes_with_data.push_back(s);
      } else if (s >= data_blocks_) {
        padding_parities.push_back(s);
      }
    }
    if (encrypted && !padding_parities.empty()) {
      if (stripes_with_data.empty()) continue;  // a block row without data: nothing to check
      // A padding parity beside data is what the devices hold, not a fault of ours: those
      // parities do not belong to the code word.
      KLOG_WARNING << "File " << file_name << " object " << object_no_ << " block row "
                   << block_row << ": parity stripes " << ConsistencyStripeText(padding_parities)
                   << " hold padding blocks beside data of stripes "
                   << ConsistencyStripeText(stripes_with_data);
      result.insert(padding_parities.begin(), padding_parities.end());
      continue;
    }
    if (erased.empty()) continue;
    encoder_.Repair(erased, holder.data(), holder.parity());
    for (int32_t e : erased) {
      const int64_t bytes = bytes_of[static_cast<size_t>(e)];
      if (bytes < 1) continue;
      if (std::find(not_compared.begin(), not_compared.end(), e) != not_compared.end()) continue;
      CachedObject* object = objects[static_cast<size_t>(e)];
      // A block the stripe should hold and does not is as wrong as one with other bytes.
      if (object == nullptr || !object->IsBlockPresent(block_row)) {
        result.insert(e);
        continue;
      }
      const BufferView stored = object->GetBlockBuffer(block_row);
      if (stored.size() < bytes ||
          std::memcmp(holder.GetData(e), stored.data(), static_cast<size_t>(bytes)) != 0) {
        result.insert(e);
      }
    }
  }
  return result;
}

}  // namespace kelvane
