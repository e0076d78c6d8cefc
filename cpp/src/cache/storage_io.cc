/*
 * Moves block data between storage messages and memory, one fixed-size block at a time. On the
 * read side `BlockChecksummer::Process` walks an answer's metadata list and its data part in step,
 * asks a target for each block's memory, fills it and verifies CRCs. On the write side
 * `BlockMetadataBuilder` creates a `WriteDataContext`, whose `Process` or `ProcessDeallocate` then
 * builds the block list to send, `Process` also collecting the data views. `DirectReadTarget` and
 * `DirectWriteSource` map a flat byte range onto the per-block calls these loops make. The CRC
 * helpers share one table of zero-block CRCs across threads.
 */
#include "cache/storage_io.h"

#include <google/protobuf/arena.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <limits>
#include <sstream>

#include "base/crc32.h"
#include "base/crc32c.h"
#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "cache/block_marker.h"
#include "cache/cache_configuration.h"
#include "cache/object_cache_metrics.h"
#include "cache/object_cache_options.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metrics/memory_bandwidth_monitor.h"
#include "pbrpc/RPC.pb.h"
#include "util/logging.h"

namespace kelvane {
namespace {

using CrcMethod = pbrpc::OnDiskFormat::CrcMethod;

// Arena of a request's messages when the caller brings none: a write request's block list
// is small, so the arena starts small and grows in modest steps.
constexpr size_t kArenaStartBlockSize = 256;
constexpr size_t kArenaMaxBlockSize = 8192;

std::string CrcMethodName(int32_t crc_method) {
  // The generated Name function returns an empty string for a value outside the enum, so an
  // unknown method is shown by its number instead.
  if (pbrpc::OnDiskFormat::CrcMethod_IsValid(crc_method)) {
    return pbrpc::OnDiskFormat::CrcMethod_Name(static_cast<CrcMethod>(crc_method));
  }
  return std::to_string(crc_method);
}

[[noreturn]] void ThrowUnsupportedCrcMethod(int32_t crc_method) {
  throw KelvaneException("Unsupported CRC method " + CrcMethodName(crc_method));
}

// The CRC without counting the bytes; the method must be a supported one.
uint32_t CrcOf(int32_t crc_method, const void* data, int32_t length, int32_t trailing_zeros) {
  if (crc_method == pbrpc::OnDiskFormat::CRC_32C) {
    return Crc32WithZeros(data, length, trailing_zeros);
  }
  return Crc32cWithZeros(data, length, trailing_zeros);
}

// The gate in front of `CrcOf` and the slot choice in `ComputeZeroCrc`: both treat whatever is not
// CRC_32C as the second method, so a third one admitted here would silently get that one's CRC
// unless both are extended too.
bool IsSupportedCrcMethod(int32_t crc_method) {
  return crc_method == pbrpc::OnDiskFormat::CRC_32C ||
         crc_method == pbrpc::OnDiskFormat::CRC_32_ISCSI;
}

// Zero-block CRCs of power-of-two lengths (block sizes are), one slot per method and
// exponent: bit 32 says the slot is filled. Racing first computations store the same value.
constexpr int kZeroCrcSlots = 32;
// Static storage starts zeroed, so each slot begins unfilled. The separate flag bit is needed
// because 0 is itself a possible CRC value. Lengths are at most INT32_MAX, so the exponents run
// from 0 to 30 and stay inside the table.
std::atomic<uint64_t> g_zero_crcs[2][kZeroCrcSlots];
constexpr uint64_t kZeroCrcFilled = uint64_t{1} << 32;

// Refuses a malformed read answer: logged, then thrown as an I/O error of the request.
[[noreturn]] void RefuseAnswer(const std::string& reason) {
  KLOG_ERROR << "Malformed read response from storage service: " << reason;
  throw ErrorResponseException(pbrpc::IO_ERROR, EIO, reason);
}

}  // namespace

// A `max_block_size` of 0 selects the default limit. The arena does not take ownership of
// `initial_block`: memory passed here must outlive the arena built from these options.
google::protobuf::ArenaOptions StorageMessageArenaOptions(char* initial_block,
                                                          size_t initial_block_size,
                                                          size_t max_block_size) {
  google::protobuf::ArenaOptions options;
  options.start_block_size = kArenaStartBlockSize;
  options.max_block_size = max_block_size > 0 ? max_block_size : kArenaMaxBlockSize;
  options.initial_block = initial_block;
  options.initial_block_size = initial_block_size;
  return options;
}

namespace {

// ComputeCrc without counting: the block loops count their bytes once per request, since a
// count per 4 KiB block costs as much as a tenth of the CRC itself.
uint32_t ComputeCrcUncounted(int32_t crc_method, const void* data, int64_t length,
                             int64_t trailing_zeros) {
  // Must come before the casts below, which would otherwise cut a 64-bit length down to 32 bits. A
  // broken bound is an assertion, whereas an unsupported method is thrown and can be caught by the
  // caller.
  KCHECK_AS(length >= 0 && trailing_zeros >= 0 &&
                length + trailing_zeros <= std::numeric_limits<int32_t>::max(),
            "0 <= length, trailing_zeros and length + trailing_zeros <= INT32_MAX")
      << "length " << length << " trailing zeros " << trailing_zeros;
  if (!IsSupportedCrcMethod(crc_method)) ThrowUnsupportedCrcMethod(crc_method);
  return CrcOf(crc_method, data, static_cast<int32_t>(length),
               static_cast<int32_t>(trailing_zeros));
}

// Counts the bytes a block loop checksummed, on every way out of it.
void RecordCrcBytes(int64_t bytes) {
  if (bytes > 0) MemoryBandwidthMonitor::RecordRead(static_cast<uint64_t>(bytes));
}

}  // namespace

uint32_t ComputeCrc(int32_t crc_method, const void* data, int64_t length,
                    int64_t trailing_zeros) {
  const uint32_t crc = ComputeCrcUncounted(crc_method, data, length, trailing_zeros);
  // Trailing zeros are not counted, since they are not read from memory. An unsupported method
  // throws before this point and counts nothing.
  MemoryBandwidthMonitor::RecordRead(static_cast<uint64_t>(length));
  return crc;
}

uint32_t ComputeZeroCrc(int32_t crc_method, int64_t length) {
  KCHECK_AS(length >= 0 && length <= std::numeric_limits<int32_t>::max(),
            "0 <= length <= INT32_MAX")
      << "length " << length;
  if (!IsSupportedCrcMethod(crc_method)) ThrowUnsupportedCrcMethod(crc_method);
  const auto zeros = static_cast<int32_t>(length);
  // Other lengths are not remembered: the zero extension costs O(log length) anyway.
  if (length == 0 || !std::has_single_bit(static_cast<uint64_t>(length))) {
    return CrcOf(crc_method, nullptr, 0, zeros);
  }
  // The exponent of the length picks the slot: 4096 is 2^12 and uses slot 12 of its method's row.
  std::atomic<uint64_t>& slot =
      g_zero_crcs[crc_method == pbrpc::OnDiskFormat::CRC_32C ? 0 : 1]
                 [std::countr_zero(static_cast<uint64_t>(length))];
  // Relaxed order is enough because flag and CRC travel in one 64-bit word: a reader sees either
  // an empty slot or a complete value, and no other memory depends on it.
  const uint64_t cached = slot.load(std::memory_order_relaxed);
  if ((cached & kZeroCrcFilled) != 0) return static_cast<uint32_t>(cached);
  const uint32_t crc = CrcOf(crc_method, nullptr, 0, zeros);
  slot.store(kZeroCrcFilled | crc, std::memory_order_relaxed);
  return crc;
}

// ---------------------------------------------------------------------------------------
// BlockChecksummer

BlockChecksummer::BlockChecksummer(int32_t block_size, const CacheConfiguration* config)
    : block_size_(block_size), config_(config) {
  KCHECK(block_size_ > 0) << block_size_;
  // The pointer is kept and read again on each `Process` call, so the configuration must outlive
  // this object.
  KCHECK(config_ != nullptr);
}

// Outside data is checked before a block is touched: a block that is out of order, whose data
// slot lies at or behind the end of the data part, or a last block without its length where
// the format keeps lengths refuses the whole answer; blocks delivered before it stay
// delivered. The data part may end early only in the last slot; a last slot that starts
// exactly at the end is an empty last block. Padding and deallocated blocks are zero-filled
// and need no data. A block whose data ends before the target's offset in it delivers nothing.
int64_t BlockChecksummer::Process(const BufferView& data, const BlockMetadataList& blocks,
                                  const std::vector<int32_t>* requested_blocks,
                                  ReadToCacheTarget* target, bool data_in_place,
                                  BlockMarkerView* already_present,
                                  std::string* error_text) const {
  KCHECK(target != nullptr);
  const int64_t data_length = data.size();
  const uint8_t* const rpc_data = data.data();
  const bool encrypted = config_->is_file_encrypted();
  const bool persistent_length = config_->persistent_block_length();
  const bool verify_crc = config_->VerifyCrcAfterRead();
  const int32_t crc_method = config_->GetCrcMethod();
  int64_t crc_bytes = 0;
  // Declared after `crc_bytes`, which it captures by reference, so that it runs while the counter
  // still exists. It covers the normal return, the -1 return and the exceptions from
  // `RefuseAnswer` alike.
  const ScopedCleanup count_crc_bytes([&crc_bytes] { RecordCrcBytes(crc_bytes); });

  int64_t result = 0;
  int64_t data_offset = 0;
  int64_t previous_block = -1;
  size_t requested_index = 0;
  const int entries = blocks.size();
  for (int i = 0; i < entries; ++i) {
    const osd::BlockMetadata& md = blocks.Get(i);
    const int32_t block_no = md.block_number();
    const bool last_entry = i == entries - 1;

    if (requested_blocks != nullptr) {
      // `requested_blocks` must list its blocks in the order of the answer, as one index moves
      // through both. With requested blocks 3 and 5 and an answer of 3, 4, 5, entry 4 is passed
      // over, but its slot still counts, so the data of 5 is found at two block sizes. Entries
      // after the last requested block are not looked at, not even for validity.
      if (requested_index == requested_blocks->size()) break;
      if ((*requested_blocks)[requested_index] != block_no) {
        data_offset += block_size_;
        continue;
      }
      ++requested_index;
    }
    if (block_no <= previous_block) {
      RefuseAnswer("Unexpected out-of-order block " + std::to_string(block_no) +
                   (previous_block >= 0 ? " after block " + std::to_string(previous_block) : ""));
    }
    previous_block = block_no;
    const bool zero_block = md.padding_block() || md.deallocated();
    // With 4096-byte blocks and 8192 bytes of data, a third entry's slot starts at 8192, exactly
    // at the end: accepted if it is the last entry, refused if a fourth follows.
    if (!zero_block && (data_offset > data_length || (data_offset == data_length && !last_entry))) {
      RefuseAnswer("Block " + std::to_string(block_no) + " has no data: its slot starts at " +
                   std::to_string(data_offset) + " of " + std::to_string(data_length) +
                   " bytes of data");
    }
    if (last_entry && persistent_length) {
      if (!md.has_block_length()) {
        RefuseAnswer("Last block " + std::to_string(block_no) + " has no block length");
      }
      if (md.block_length() < 0 || md.block_length() > block_size_) {
        RefuseAnswer("Last block " + std::to_string(block_no) + " has block length " +
                     std::to_string(md.block_length()) + " outside of block size " +
                     std::to_string(block_size_));
      }
    }

    int64_t offset_in_block = 0;
    // The target may decline a block by returning a view without a buffer. Its slot is then
    // stepped over, while `result` stays put and its CRC is not verified.
    BufferView view = target->GetBlockDataForRead(block_no, &offset_in_block);
    if (!view.HasBuffer()) {
      data_offset += block_size_;
      continue;
    }
    // The decrypting buffer operations skip the leading bytes themselves.
    if (encrypted) offset_in_block = 0;

    // Data bytes in this block's slot, 0 when the data part ends before it.
    const int64_t available = std::clamp<int64_t>(data_length - data_offset, 0, block_size_);
    // The third bound matters when the target wants only the later part of a short block. With
    // 10000 data bytes and 4096-byte blocks, the third slot starts at 8192 and has 1808 bytes; for
    // a view of 3096 bytes at offset 1000, only 10000 - 8192 - 1000 = 808 can be copied. At offset
    // 2000 the sum is negative and is raised to 0.
    const int64_t bytes_to_copy = std::max<int64_t>(
        0, std::min({view.size(), available, data_length - data_offset - offset_in_block}));

    // Marker positions count delivered bytes, not file or slot offsets, hence `result` as the
    // start. The containment test has to precede the mark lookup. A block already present skips
    // copying, zeroing and CRC verification, but still advances both offsets so that later blocks
    // keep their positions.
    const Range delivered(result, bytes_to_copy);
    const bool present =
        already_present != nullptr &&
        Range(0, already_present->view_range().size()).contains(delivered) &&
        already_present->IsRangeMarked(delivered);
    if (!present) {
      if (bytes_to_copy > 0 && !data_in_place) {
        if (zero_block) {
          view.ZeroRange(Range(0, bytes_to_copy));
        } else {
          KCHECK_AS(data_offset + offset_in_block + bytes_to_copy <= data_length,
                    "rpc_offset + target_block_offset + bytes_to_copy <= rpc_data_length")
              << "rpc_offset " << data_offset << " target_block_offset " << offset_in_block
              << " bytes_to_copy " << bytes_to_copy << " rpc_data_length " << data_length;
          view.CopyRpcIn(Range(0, bytes_to_copy), rpc_data + data_offset + offset_in_block);
        }
      }
      // What the answer does not fill must not keep the old contents of the memory. This also runs
      // for data already in place, but only for files that are not encrypted.
      if (bytes_to_copy != view.size() && !encrypted) {
        view.ZeroRange(Range(bytes_to_copy, view.size() - bytes_to_copy));
      }
      // The CRC covers the whole block as received, whatever part the target wanted, so it is
      // taken from the slot and not from the view. A short slot counts as extended with zeros:
      // 1808 available bytes are followed by 2288 zeros to make 4096.
      if (verify_crc && !md.padding_block()) {
        const uint8_t* slot = available > 0 ? rpc_data + data_offset : nullptr;
        const auto computed = static_cast<int32_t>(
            ComputeCrcUncounted(crc_method, slot, available, block_size_ - available));
        crc_bytes += available;
        if (computed != md.crc()) {
          if (error_text != nullptr) {
            std::ostringstream text;
            text << "CRC mismatch of read data," << " block " << block_no << " block length "
                 << block_size_ << " expected (int32) " << md.crc() << " actual (int32) "
                 << computed << " " << md.ShortDebugString();
            *error_text = text.str();
          }
          // The check follows the copy, so on a mismatch the target may already hold this block's
          // bytes as well as those of the blocks before it.
          return -1;
        }
      }
    }

    data_offset += block_size_;
    // Where lengths are kept, the last slot may hold more than the valid bytes: a full 4096-byte
    // slot with block length 904 adds 904 here.
    result += (last_entry && persistent_length) ? md.block_length() : bytes_to_copy;
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// WriteDataContext

WriteDataContext::WriteDataContext(int32_t block_size, const CacheConfiguration* config,
                                   int64_t data_length, uint32_t zero_block_crc,
                                   WriteFromCacheSource* source, google::protobuf::Arena* arena)
    : block_size_(block_size),
      config_(config),
      data_length_(data_length),
      zero_block_crc_(zero_block_crc),
      arena_(arena),
      source_(source) {
  KCHECK(block_size_ > 0) << block_size_;
  KCHECK(data_length_ >= 0) << data_length_;
  // The count includes the gap before the data: offset 1000 and length 4000 span 5000 bytes, thus
  // two 4096-byte blocks, although the data alone would fit into one. Without a source the offset
  // is 0; such a context can serve `ProcessDeallocate`, which never asks for data.
  const int64_t offset = source_ != nullptr ? source_->GetOffsetInFirstBlock() : 0;
  const int64_t span = offset + data_length_;
  number_of_blocks_ = span == 0 ? 0 : (span + block_size_ - 1) / block_size_;
  if (arena_ == nullptr) {
    owned_arena_ = std::make_unique<google::protobuf::Arena>(StorageMessageArenaOptions());
    arena_ = owned_arena_.get();
  }
  // The list belongs to the arena and is not deleted on its own. If the caller brought the arena,
  // it must stay alive as long as the list is used.
  block_list_ = google::protobuf::Arena::CreateMessage<BlockMetadataList>(arena_);
  block_list_->Reserve(static_cast<int>(number_of_blocks_));
  // No room for a view per block: views of adjacent blocks merge, so a request usually has
  // one, and this vector is freed on the completion's thread.
}

WriteDataContext::~WriteDataContext() = default;

void WriteDataContext::Process(int32_t first_block) {
  KCHECK(source_ != nullptr);
  const int64_t offset_in_first_block = source_->GetOffsetInFirstBlock();
  const bool unaligned_allowed = source_->AllowsUnalignedWrite();
  const bool persistent_length = config_->persistent_block_length();
  // Decided once for the request, so that all its blocks follow the same layout. Where block
  // lengths are kept, a write is never treated as unaligned, since the length field already
  // describes a partial block.
  const bool is_unaligned_write =
      unaligned_allowed && !persistent_length &&
      (offset_in_first_block > 0 || data_length_ % block_size_ > 0);
  if (is_unaligned_write) {
    GetObjectCacheMetrics().storage_unaligned_write.Increment();
  } else {
    KCHECK_AS(offset_in_first_block == 0 || is_unaligned_write || persistent_length,
              "offset_in_first_block == 0 || is_unaligned_write || "
              "config_.persistent_block_length()")
        << "offset in first block " << offset_in_first_block;
  }
  const bool compute_crc = config_->ComputeCrcBeforeWrite();
  const int32_t crc_method = config_->GetCrcMethod();
  int64_t crc_bytes = 0;
  const ScopedCleanup count_crc_bytes([&crc_bytes] { RecordCrcBytes(crc_bytes); });

  BufferView accumulated;
  for (int64_t i = 0; i < number_of_blocks_; ++i) {
    const auto block_no = static_cast<int32_t>(first_block + i);
    BufferView view = source_->GetBlockDataForWrite(block_no);
    // A block without data gets no metadata entry, so the list can be shorter than
    // `number_of_blocks_`.
    if (!view.HasBuffer()) continue;

    const int64_t offset_in_block = i == 0 ? offset_in_first_block : 0;
    // For offset 1000, length 4000 and 4096-byte blocks, the first block carries min(5000, 4096) -
    // 1000 = 3096 bytes and the second min(904, 4096) = 904, together 4000.
    const int64_t bytes_in_block =
        std::min<int64_t>(offset_in_first_block + data_length_ - i * block_size_, block_size_) -
        offset_in_block;
    int64_t crc_length = bytes_in_block;
    int64_t trailing_zeros = 0;
    // Three layouts for a partial block. With kept lengths the full block is sent and checksummed,
    // so the source's view must span it. An aligned write sends only the data, but its CRC counts
    // zeros up to the block end: 904 bytes plus 3192 zeros. An unaligned write checksums exactly
    // the bytes it sends.
    if (persistent_length) {
      crc_length = block_size_;
    } else if (!is_unaligned_write) {
      trailing_zeros = block_size_ - bytes_in_block;
    }
    KCHECK(view.size() >= crc_length)
        << "block " << block_no << " view of " << view.size() << " bytes, sending " << crc_length;

    osd::BlockMetadata* md = block_list_->Add();
    md->set_block_number(block_no);
    if (persistent_length) md->set_block_length(static_cast<int32_t>(bytes_in_block));
    if (is_unaligned_write) md->set_block_offset(static_cast<int32_t>(offset_in_block));
    if (compute_crc) {
      md->set_crc(static_cast<int32_t>(
          ComputeCrcUncounted(crc_method, view.data(), crc_length, trailing_zeros)));
      crc_bytes += crc_length;
    }

    BufferView sent = view.CreateView(Range(0, crc_length));
    // Views are joined only with their direct predecessor, so `data_views_` read in order yields
    // the bytes in the order of the block list. The view still open when the loop ends is appended
    // after it.
    if (!accumulated.HasBuffer() || !accumulated.TryExtend(sent)) {
      if (accumulated.HasBuffer()) data_views_.push_back(std::move(accumulated));
      accumulated = std::move(sent);
    }
    ++blocks_added_;
    if (offset_in_block + bytes_in_block < block_size_) break;
  }
  if (accumulated.HasBuffer()) data_views_.push_back(std::move(accumulated));
}

void WriteDataContext::ProcessDeallocate(int32_t first_block, int64_t bytes_below_eof) {
  for (int64_t i = 0; i < number_of_blocks_; ++i) {
    const int64_t block_no = first_block + i;
    // Only blocks that lie wholly below the given end are listed. With 4096-byte blocks and 10000
    // bytes, block 1 ends at 8192 and is taken, while block 2 would end at 12288 and is left out.
    if ((block_no + 1) * block_size_ > bytes_below_eof) continue;
    osd::BlockMetadata* md = block_list_->Add();
    md->set_block_number(static_cast<int32_t>(block_no));
    md->set_crc(static_cast<int32_t>(zero_block_crc_));
    md->set_deallocated(true);
    ++blocks_added_;
  }
}

// ---------------------------------------------------------------------------------------
// BlockMetadataBuilder

namespace {
uint32_t ZeroBlockCrcFor(int32_t block_size, const CacheConfiguration* config) {
  // Without CRCs, or before the layout named a method, no zero-block CRC is ever sent.
  if (!config->ComputeCrcBeforeWrite() || !IsSupportedCrcMethod(config->GetCrcMethod())) {
    return 0;
  }
  return ComputeZeroCrc(config->GetCrcMethod(), block_size);
}
}  // namespace

// The zero-block CRC is computed once, from the configuration as it is now, and handed to each
// context created later. `config` must not be null, as it is used already in the initializer.
BlockMetadataBuilder::BlockMetadataBuilder(int32_t block_size, const CacheConfiguration* config)
    : block_size_(block_size), config_(config), zero_block_crc_(ZeroBlockCrcFor(block_size, config)) {
  KCHECK(block_size_ > 0) << block_size_;
}

// The caller owns the returned context, but `source` and `arena` are only borrowed and must remain
// valid while it uses them.
std::unique_ptr<WriteDataContext> BlockMetadataBuilder::Create(
    int64_t data_length, WriteFromCacheSource* source, google::protobuf::Arena* arena) const {
  return std::make_unique<WriteDataContext>(block_size_, config_, data_length, zero_block_crc_,
                                            source, arena);
}

// ---------------------------------------------------------------------------------------
// DirectReadTarget

DirectReadTarget::DirectReadTarget(int32_t block_size, int64_t range_begin,
                                   const BufferView* target)
    : block_size_(block_size), range_begin_(range_begin), target_(target) {
  KCHECK(block_size_ > 0) << block_size_;
  KCHECK(target_ != nullptr);
}

// Maps a file block onto the target range. With 4096-byte blocks, a range from 5000 and 6000 bytes
// long, block 1 gets offset 904 and target bytes 0 to 3192, block 2 gets offset 0 and the
// remaining 2808, and block 3 gets no buffer. Block numbers are widened before multiplying,
// because byte offsets may exceed 32 bits.
BufferView DirectReadTarget::GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) {
  const int64_t block_begin = int64_t{block_no} * block_size_;
  const int64_t block_end = block_begin + block_size_;
  const int64_t target_size = target_->size();
  if (range_begin_ >= block_end || range_begin_ + target_size < block_begin) return BufferView();
  if (block_no == range_begin_ / block_size_) {
    *offset_in_block = range_begin_ - block_begin;
    return target_->CreateView(Range(0, std::min(target_size, block_end - range_begin_)));
  }
  *offset_in_block = 0;
  return target_->CreateView(
      Range(block_begin - range_begin_,
            std::min<int64_t>(block_size_, range_begin_ + target_size - block_begin)));
}

// ---------------------------------------------------------------------------------------
// DirectWriteSource

DirectWriteSource::DirectWriteSource(int32_t block_size, int32_t first_block_no,
                                     int64_t offset_in_first_block, int64_t data_length,
                                     const char* data, bool no_data)
    : block_size_(block_size),
      first_block_no_(first_block_no),
      offset_in_first_block_(offset_in_first_block),
      data_length_(data_length) {
  KCHECK(offset_in_first_block >= 0) << offset_in_first_block;
  KCHECK(block_size_ > 0) << block_size_;
  KCHECK(data_length_ >= 0) << data_length_;
  // The buffer only wraps the caller's memory; writes never go through it.
  if (!no_data && data_length_ > 0) {
    data_ = BufferView::ForceWrap(const_cast<char*>(data), data_length_);
  }
}

// The wrapped memory starts at the first data byte, not at the block start, so positions are
// shifted back by the first offset. For offset 1000 and length 4000 with 4096-byte blocks, the
// first block yields bytes 0 to 3096 and the second 3096 to 4000, matching the sizes
// `WriteDataContext::Process` computes. Blocks behind the data yield no buffer, while one before
// the first is an assertion.
BufferView DirectWriteSource::GetBlockDataForWrite(int32_t block_no) {
  KCHECK(block_no >= first_block_no_) << block_no << " < " << first_block_no_;
  if (!data_.HasBuffer()) return BufferView();
  const int64_t block_start = int64_t{block_no - first_block_no_} * block_size_;
  const int64_t begin = std::max(block_start, offset_in_first_block_) - offset_in_first_block_;
  const int64_t end = std::min(block_start + block_size_, offset_in_first_block_ + data_length_) -
                      offset_in_first_block_;
  if (end <= begin) return BufferView();
  return data_.CreateView(Range(begin, end - begin));
}

bool DirectWriteSource::AllowsUnalignedWrite() { return kEnableUnalignedDirectIo.Get(); }

}  // namespace kelvane
