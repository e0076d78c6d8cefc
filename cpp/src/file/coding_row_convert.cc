// The conversion of a coding row written with the legacy zero-block encryption: an encrypted
// data block that holds the encryption of zeros at object 0 is rewritten as zeros, and block
// rows with absent data blocks are marked so that the next encode recomputes their parity
// with the zero blocks at their place.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cache/cached_object.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "net/buffer_view.h"
#include "util/logging.h"

namespace kelvane {

bool CodingRow::ConvertEcEncryption(int64_t size) {
  const int64_t row_bytes = static_cast<int64_t>(data_blocks_) * block_size_ * num_block_rows_;
  const int64_t bytes_in_row =
      std::min<int64_t>(data_bytes_in_coding_row_, size - row_bytes * object_no_);
  if (bytes_in_row <= 0) return false;
  const int64_t block_row_bytes = static_cast<int64_t>(data_blocks_) * block_size_;
  const int32_t block_rows = static_cast<int32_t>((bytes_in_row + block_row_bytes - 1) / block_row_bytes);
  bool changed = false;
  for (int32_t r = 0; r < block_rows; ++r) {
    bool rewritten = false;
    std::vector<int32_t> present;
    for (int32_t s = 0; s < data_blocks_; ++s) {
      CachedObject* object = GetCachedObject(s);
      KCHECK(object != nullptr) << segment_->GetFileName() << " " << s;
      int64_t stored = 0;
      bool padding = false;
      const BufferView raw = object->ReadRaw(
          Range(static_cast<int64_t>(r) * block_size_, block_size_), &stored, &padding);
      if (padding) continue;
      present.push_back(s);
      BufferView legacy = CreateBlockBuffer(s, r, /*legacy_zero_block=*/true);
      legacy.ZeroRange(Range(0, block_size_));
      if (raw.size() != block_size_ ||
          std::memcmp(raw.data(), legacy.data(), static_cast<size_t>(block_size_)) != 0) {
        continue;
      }
      const std::vector<char> zeros(static_cast<size_t>(block_size_), '\0');
      object->WriteRaw(r, zeros.data(), stored, /*is_volatile=*/false, /*is_padding=*/false);
      MarkBlockRowsWritten(s, r, r);
      rewritten = true;
    }
    if (!rewritten && !present.empty() && static_cast<int32_t>(present.size()) < data_blocks_) {
      // The parity of a block row with absent blocks was coded with legacy zero blocks: a
      // rewrite of one present block makes the next encode recompute it.
      const int32_t s = present.front();
      CachedObject* object = GetCachedObject(s);
      int64_t stored = 0;
      bool padding = false;
      const BufferView raw = object->ReadRaw(
          Range(static_cast<int64_t>(r) * block_size_, block_size_), &stored, &padding);
      KCHECK_AS(!padding, "!is_padding_block") << segment_->GetFileName() << " " << s;
      std::vector<char> copy(static_cast<size_t>(block_size_), '\0');
      std::memcpy(copy.data(), raw.data(), static_cast<size_t>(std::min<int64_t>(raw.size(), block_size_)));
      object->WriteRaw(r, copy.data(), stored, /*is_volatile=*/false, /*is_padding=*/false);
      MarkBlockRowsWritten(s, r, r);
      rewritten = true;
    }
    changed |= rewritten;
  }
  if (changed) EncodeAndWritebackUnLocked();
  return changed;
}

}  // namespace kelvane
