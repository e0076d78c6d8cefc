// The recovery of a coding row: loading the blocks the decode needs, the decode itself (one
// block row at a time), rebuilding missing blocks for readers and into callers' buffers, and
// the erasure lists of repairs.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "cache/read_result.h"
#include "ec/ec_state_holder.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/ec_encode_memory_holder.h"
#include "file/file_options.h"
#include "io/file_stripe.h"
#include "metrics/memory_bandwidth_monitor.h"
#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

namespace {

bool Contains(const std::vector<int32_t>& stripes, int32_t stripe) {
  return std::find(stripes.begin(), stripes.end(), stripe) != stripes.end();
}

std::string JoinStripes(const std::vector<int32_t>& stripes) {
  std::string text;
  for (int32_t stripe : stripes) {
    if (!text.empty()) text += ',';
    text += std::to_string(stripe);
  }
  return text;
}

// The stripes a decode of one block row treats as erased: with `exact` the listed ones
// (sorted); otherwise every listed one plus the lowest others, m in all when there is room.
std::vector<int32_t> ErasuresToRepair(bool exact, const std::vector<int32_t>& erasures,
                                      int32_t num_stripes, int32_t code_blocks) {
  // Whatever the branch, the result is ascending and free of duplicates as long as the input is.
  // RecoverBlockRow relies on that order when it inserts one more stripe with upper_bound.
  std::vector<int32_t> result;
  if (exact) {
    result = erasures;
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    return result;
  }
  // Tracks the listed stripes not reached yet, so that the fill-up never takes a place one of them
  // needs. With 6 stripes, m = 2 and erasures {4}: stripe 0 is added since 0 + 1 < 2, stripes 1 to
  // 3 are not since 1 + 1 = 2, then 4 follows, giving {0, 4}. A duplicate in the list would keep
  // this count too high.
  int32_t remaining = static_cast<int32_t>(erasures.size());
  for (int32_t s = 0; s < num_stripes; ++s) {
    if (Contains(erasures, s)) {
      result.push_back(s);
      --remaining;
    } else if (static_cast<int32_t>(result.size()) + remaining < code_blocks) {
      result.push_back(s);
    }
  }
  return result;
}

// Outcome of one block row's attempt.
enum class BlockRowAttempt { kDone, kRedoInLegacyForm, kRedoWithoutStripes };

}  // namespace

// Gives a whole-block buffer to build a stripe's block in. For an encrypted stripe the view
// carries the encryption of that object number and block row, so zeros written through it become
// the encrypted zero block the code word was computed over. The legacy form differs in one input:
// object number 0 in place of the row's own. Unencrypted stripes ignore the flag.
BufferView CodingRow::CreateBlockBuffer(int32_t stripe_no, int32_t block_row,
                                        bool legacy_zero_block) {
  BufferPool* pool = ScopedGlobalBufferPool::GetBufferPool();
  if (!IsStripeEncrypted(stripe_no)) return pool->AllocateView(block_size_);
  ObjectCacheIO* cache = segment_->GetStripeCache(stripe_no);
  return pool->AllocateViewWithOperations(
      block_size_, cache->CreateEncryptDecryptBufferOperations(
                       legacy_zero_block ? 0 : object_no_, block_row, /*start_offset=*/0));
}

// Decodes the block rows one after another and hands the wanted blocks to the callback as each row
// succeeds. A throw in a later block row therefore leaves the earlier ones already delivered. The
// row must be encoded first, since parities that lag behind the data would rebuild wrong blocks.
void CodingRow::RecoverBlocks(int64_t file_size, const std::vector<int32_t>& stripes_to_recover,
                              const std::vector<int32_t>& erasures, int32_t first_block_row,
                              int32_t last_block_row, bool verify,
                              const RecoveredBlockCallback& callback) {
  KCHECK_AS(IsEncoded(), "IsEncoded()") << segment_->GetFileName();
  GetErasureCodingMetrics().recover_row_count.Increment();
  // Stripe 0 answers for the whole row here: one flag decides how all its stripes are treated.
  const bool encrypted = IsStripeEncrypted(0);
  // An encrypted row whose erasures are just the stripes to rebuild is decoded without extra
  // stripes. When fewer than m are erased, that leaves room for the zero block check in
  // RecoverBlockRow.
  const bool exact = encrypted && stripes_to_recover == erasures;
  const std::vector<int32_t> to_repair =
      ErasuresToRepair(exact, erasures, num_stripes_, code_blocks_);
  KCHECK_AS(static_cast<int32_t>(to_repair.size()) <= code_blocks_,
            "erasures_to_repair.size() <= code_blocks_")
      << JoinStripes(to_repair);
  // Taken once for the row, because it depends on the file size and the stripe but not on the
  // block row.
  std::vector<int64_t> bytes_on_row(static_cast<size_t>(num_stripes_));
  for (int32_t s = 0; s < num_stripes_; ++s) {
    bytes_on_row[static_cast<size_t>(s)] = GetNumBytesOnRowForStripe(file_size, s);
  }
  if (first_block_row > last_block_row) return;
  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  // Declared outside the loop, so once one block row proves to use the legacy form, the later ones
  // start with it and do not fail a first attempt each.
  bool legacy = false;
  for (int32_t block_row = first_block_row; block_row <= last_block_row; ++block_row) {
    // Starts empty for every block row: a stripe whose block is missing here may still serve as a
    // source in the next one.
    std::vector<int32_t> unusable;
    std::vector<int32_t> block_row_erasures = to_repair;
    // The loop ends because a retry either switches to the legacy form, which happens once, or
    // adds stripes that the next attempt no longer reads. The second kind runs out when more than
    // m stripes are wanted.
    for (;;) {
      std::vector<int32_t> newly_unusable;
      if (RecoverBlockRow(block_row, encrypted, verify, &legacy, block_row_erasures, erasures,
                          stripes_to_recover, bytes_on_row, objects, callback, &newly_unusable)) {
        break;
      }
      if (newly_unusable.empty()) continue;  // redone in the legacy form
      // The stripes that cannot be used join the erasures of this block row.
      unusable.insert(unusable.end(), newly_unusable.begin(), newly_unusable.end());
      // Rebuilt from the original erasures, not from the last attempt's list, so stripes that were
      // decoded along as fill-up can become inputs again. With 6 stripes and m = 2, the attempt
      // {0, 4} that finds stripe 1 unusable is followed by {1, 4}, which now reads stripe 0.
      std::vector<int32_t> wanted = erasures;
      wanted.insert(wanted.end(), unusable.begin(), unusable.end());
      std::sort(wanted.begin(), wanted.end());
      wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
      if (static_cast<int32_t>(wanted.size()) > code_blocks_) {
        // EAGAIN marks this as possibly temporary. EnsureBlockRowsRecovered turns that errno into
        // a plain false and lets others through.
        throw EcErrorException(
            EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
            "Cannot recover block " + std::to_string(block_row) + " of row " +
                std::to_string(object_no_) + " of file " + segment_->GetFileName() +
                ": the stripes " + JoinStripes(wanted) +
                " cannot be used. Make sure all devices are available an try again. " +
                ec_state_holder_->ShortDebugString());
      }
      block_row_erasures = ErasuresToRepair(exact, wanted, num_stripes_, code_blocks_);
    }
  }
}

// Makes one attempt at a block row. True means the blocks were delivered. False with stripes in
// `unusable` asks for a retry without them, and false with `unusable` empty asks for a retry in
// the legacy form, with `*legacy` already set. The callback runs only in an attempt that succeeds,
// so a retry never delivers a block twice.
bool CodingRow::RecoverBlockRow(int32_t block_row, bool encrypted, bool verify, bool* legacy,
                                std::vector<int32_t> erasures_to_repair,
                                const std::vector<int32_t>& erasures,
                                const std::vector<int32_t>& stripes_to_recover,
                                const std::vector<int64_t>& bytes_on_row,
                                const std::vector<CachedObject*>& objects,
                                const RecoveredBlockCallback& callback,
                                std::vector<int32_t>* unusable) {
  const std::string& file_name = segment_->GetFileName();
  const int64_t block_begin = static_cast<int64_t>(block_row) * block_size_;
  // The file's bytes of each stripe inside this block. With blocks of 4096 bytes and 10000 bytes
  // on the row, block row 2 begins at 8192 and gets 1808, and block row 3 begins at 12288 and
  // keeps 0.
  std::vector<int64_t> bytes_in_block(static_cast<size_t>(num_stripes_), 0);
  for (int32_t s = 0; s < num_stripes_; ++s) {
    const int64_t on_row = bytes_on_row[static_cast<size_t>(s)];
    if (on_row > block_begin) {
      bytes_in_block[static_cast<size_t>(s)] = std::min<int64_t>(block_size_, on_row - block_begin);
    }
  }
  // The holder keeps the input buffers alive through the decode, as it works on raw pointers to
  // them.
  EcRepairMemoryHolder holder(file_name, data_blocks_, code_blocks_, erasures_to_repair,
                              block_size_);
  int32_t zero_data_stripe = -1;
  std::vector<int32_t> stripes_with_data;
  std::vector<int32_t> padding_parities;
  for (int32_t s = 0; s < num_stripes_; ++s) {
    if (Contains(erasures_to_repair, s)) continue;
    // The file has no bytes here, so nothing is read from the cache: the input is the zero block
    // the encode would have used, in the form currently assumed.
    if (bytes_in_block[static_cast<size_t>(s)] < 1) {
      BufferView zero = CreateBlockBuffer(s, block_row, *legacy);
      zero.ZeroRange(Range(0, block_size_));
      // The pointer is taken before the buffer is moved into the holder on the next line; the
      // other order would read a moved-from view.
      holder.SetData(s, reinterpret_cast<char*>(zero.data()));
      holder.AddOwnedBuffer(std::move(zero));
      // The last empty data stripe wins. Parities come after the data stripes, so one without
      // bytes sets this back to -1 and turns the zero block check off.
      if (encrypted) zero_data_stripe = s < data_blocks_ ? s : -1;
      continue;
    }
    CachedObject* object = objects[static_cast<size_t>(s)];
    BufferView block;
    bool padding = false;
    // A block that is absent and one whose read throws end the same way, with an empty view that
    // the check below turns into an erasure.
    if (object != nullptr && object->IsBlockPresent(block_row)) {
      try {
        int64_t read_bytes = 0;
        block = object->ReadRaw(Range(block_begin, block_size_), &read_bytes, &padding);
      } catch (const KelvaneException& e) {
        KLOG_ERROR << "Reading block " << block_row << " of row " << object_no_ << " of stripe "
                   << s << " of " << file_name << " from the cache failed: " << e.what();
        block = BufferView();
      }
    }
    if (!block.HasBuffer()) {
      // The load said the stripe was there: the peer's answers broke that promise.
      KLOG_ERROR << "Preloading existing data for recoverToVolatile" << " failed on file "
                 << file_name << ": block " << block_row << " of row " << object_no_
                 << " of stripe " << s << " is missing. Treating the stripe as erased.";
      GetErasureCodingMetrics().broken_recovery_inputs.Increment();
      unusable->push_back(s);
      // Goes on to the remaining stripes instead of returning, so that one retry can leave out all
      // the unusable ones together.
      continue;
    }
    if (block.size() < block_size_) {
      // An object may end inside its last block: the decoder reads whole blocks.
      BufferView padded = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(block_size_);
      padded.ZeroRange(Range(0, block_size_));
      std::memcpy(padded.data(), block.data(), static_cast<size_t>(block.size()));
      block = std::move(padded);
    }
    holder.SetData(s, reinterpret_cast<char*>(block.data()));
    holder.AddOwnedBuffer(std::move(block));
    // A padding block of a data stripe goes into neither list. It says nothing about whether the
    // block row holds data.
    if (!padding) {
      stripes_with_data.push_back(s);
    } else if (s >= data_blocks_) {
      padding_parities.push_back(s);
    }
  }
  // With an input missing the decode would work on an incomplete code word, so the attempt ends
  // before it.
  if (!unusable->empty()) return false;
  if (encrypted && !padding_parities.empty() && !stripes_with_data.empty()) {
    // Padding parity beside data cannot be part of an encrypted code word.
    KLOG_ERROR << "File " << file_name << " object " << object_no_ << " block row " << block_row
               << ": parity stripes " << JoinStripes(padding_parities)
               << " hold padding blocks beside data of stripes " << JoinStripes(stripes_with_data)
               << ". Treating them as erased. Run EC consistency check on file.";
    GetErasureCodingMetrics().broken_recovery_inputs.Increment();
    *unusable = padding_parities;
    return false;
  }

  bool zero_fill = false;
  // The check costs one more erasure, so it needs fewer than m already. It can run only for
  // encrypted rows, since zero_data_stripe stays -1 otherwise.
  if (zero_data_stripe >= 0 && static_cast<int32_t>(erasures_to_repair.size()) < code_blocks_) {
    // The decode also recomputes a data stripe without data: its block must come out as the
    // encrypted zero block, which tells the form the row was encoded with.
    std::vector<int32_t> erased = erasures_to_repair;
    erased.insert(std::upper_bound(erased.begin(), erased.end(), zero_data_stripe),
                  zero_data_stripe);
    encoder_.Repair(erased, holder.data(), holder.parity());
    // Built anew for the comparison, because the decode has put its own result in place of the
    // zero block given as input.
    BufferView expected = CreateBlockBuffer(zero_data_stripe, block_row, *legacy);
    expected.ZeroRange(Range(0, block_size_));
    // A match shows that the assumed form is the one the parities were computed with. The stripes
    // really erased were decoded by the same call, so no second decode follows.
    if (std::memcmp(holder.GetData(zero_data_stripe), expected.data(),
                    static_cast<size_t>(block_size_)) == 0) {
      zero_fill = !padding_parities.empty();
    } else if (*legacy) {
      // Neither form reproduces the zero block, so the row's blocks do not belong to one code
      // word. Decoded blocks would be wrong, and another attempt has nothing left to change.
      const std::string text = "File " + file_name + " has inconsistent erasure code. Failed to "
                               "verify block " + std::to_string(block_row) + " of " + "object " +
                               std::to_string(object_no_) + " of stripe " +
                               std::to_string(zero_data_stripe) + ".";
      KLOG_ERROR << text;
      GetErasureCodingMetrics().inconsistent_erasure_coding.Increment();
      throw EcErrorException(EPERM, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
                             text);
    } else {
      KLOG_WARNING << "File " << file_name << " uses "
                   << "legacy erasure code zero block encryption. "
                   << "Run EC consistency check on file.";
      *legacy = true;
      // `unusable` is empty here, which is how RecoverBlocks recognises a redo in the legacy form
      // with the same erasures.
      return false;
    }
  } else if (encrypted && !padding_parities.empty()) {
    // Padding parity beside data was turned away above, so no input holds data and the decode is
    // skipped: the blocks are filled in directly below.
    zero_fill = true;
  } else {
    encoder_.Repair(erasures_to_repair, holder.data(), holder.parity());
  }
  bool is_padding_block = false;
  if (zero_fill) {
    // A padding parity block: the block row holds no data; its blocks read as the encrypted
    // zero blocks of their positions.
    for (int32_t s : erasures_to_repair) {
      // The buffer is made per stripe, because the encrypted zero block depends on the stripe it
      // belongs to.
      BufferView zero = CreateBlockBuffer(s, block_row, false);
      zero.ZeroRange(Range(0, block_size_));
      holder.SetData(s, reinterpret_cast<char*>(zero.data()));
      holder.AddOwnedBuffer(std::move(zero));
    }
    is_padding_block = true;
  }
  // Comes before the callbacks, so a mismatch throws before any block of this block row is handed
  // out.
  if (verify) {
    VerifyRecoveredBlocks(&holder, erasures_to_repair, erasures, bytes_in_block, block_row,
                          objects);
  }
  for (int32_t s : stripes_to_recover) {
    // The pointer is valid only during the call, since the holder goes away when this method
    // returns. The length can be 0 for a stripe that has no file bytes in this block.
    callback(s, block_row, is_padding_block, holder.GetData(s),
             bytes_in_block[static_cast<size_t>(s)]);
  }
  return true;
}

// Uses the stripes that were decoded without being in the caller's erasures as a test of the whole
// decode. With erasures {4} repaired as {0, 4}, the decoded block of stripe 0 is compared with the
// cached one. If the two lists are equal, nothing is compared.
void CodingRow::VerifyRecoveredBlocks(EcRepairMemoryHolder* holder,
                                      const std::vector<int32_t>& erasures_to_repair,
                                      const std::vector<int32_t>& erasures,
                                      const std::vector<int64_t>& bytes_in_block,
                                      int32_t block_row,
                                      const std::vector<CachedObject*>& objects) {
  for (int32_t h : erasures_to_repair) {
    if (Contains(erasures, h)) continue;
    const int64_t bytes = bytes_in_block[static_cast<size_t>(h)];
    CachedObject* object = objects[static_cast<size_t>(h)];
    // A stripe decoded along but never loaded has nothing to compare with.
    if (bytes < 1 || object == nullptr || !object->IsBlockPresent(block_row)) continue;
    const BufferView stored = object->GetBlockBuffer(block_row);
    // Bytes past the stripe's end or past the stored block are left out, as the cached object may
    // stop inside its last block.
    const int64_t compared = std::min<int64_t>(bytes, stored.size());
    if (std::memcmp(holder->GetData(h), stored.data(), static_cast<size_t>(compared)) == 0) {
      continue;
    }
    const std::string text = "File " + segment_->GetFileName() + " has inconsistent " +
                             "erasure code. Failed to verify block " + std::to_string(block_row) +
                             " of " + "object " + std::to_string(object_no_) + " of stripe " +
                             std::to_string(h) + ". Run EC consistency check on file.";
    KLOG_ERROR << text;
    GetErasureCodingMetrics().inconsistent_erasure_coding.Increment();
    throw EcErrorException(EPERM, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT, text);
  }
}

// Rebuilds the blocks into the row's cached objects, as volatile ones. The same list is passed as
// stripes to recover and as erasures, which gives an encrypted row the exact decode.
void CodingRow::RecoverToVolatile(int64_t file_size, const std::vector<int32_t>& stripes,
                                  int32_t first_block_row, int32_t last_block_row) {
  TraceScope trace("CodingRow::RecoverToVolatile::begin", "CodingRow::RecoverToVolatile::end");
  if (stripes.empty()) return;
  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  for (int32_t block_row = first_block_row; block_row <= last_block_row; ++block_row) {
    // All target blocks are prepared before the decode starts, because the callback writes into
    // them as soon as the first block row is done.
    for (int32_t s : stripes) objects[static_cast<size_t>(s)]->PrepareVolatileBlock(block_row);
  }
  RecoverBlocks(file_size, stripes, stripes, first_block_row, last_block_row, /*verify=*/false,
                [&objects](int32_t stripe, int32_t block_row, bool is_padding_block, char* data,
                           int64_t length) {
                  objects[static_cast<size_t>(stripe)]->WriteRaw(block_row, data, length,
                                                                 /*is_volatile=*/true,
                                                                 is_padding_block);
                });
}

// Rebuilds part of one block straight into the caller's buffer, without storing the result in the
// cache. Returns the number of bytes, 0 when the range lies past the stripe's data, and -1 when
// the sources do not suffice. Unlike RecoverBlocks it does not retry with other stripes after a
// decode problem.
int64_t CodingRow::RecoverToBuffer(int32_t stripe_no, int64_t offset, int64_t length,
                                   char* buffer) {
  TraceScope trace("CodingRow::RecoverToBuffer::begin", "CodingRow::RecoverToBuffer::end");
  const std::string& file_name = segment_->GetFileName();
  KCHECK_AS(buffer != nullptr, "buffer != nullptr") << file_name;
  GetErasureCodingMetrics().recover_to_buffer_count.Increment();
  const int64_t size = segment_->GetFileSizeRecord().logical_size_in_bytes();
  if (size == 0) return 0;
  const int32_t data_stripes = ec_state_holder_->GetNumDataStripesForSize(size);
  // A small file does not reach all data stripes, and a stripe beyond those has nothing to return.
  // Parity numbers are turned away here as well.
  if (stripe_no >= data_stripes) return 0;
  const int64_t on_stripe = GetNumBytesOnRowForStripe(size, stripe_no);
  if (offset >= on_stripe) return 0;
  // Cut to the bytes that exist: with 10000 bytes on the stripe, offset 9000 and length 4096 leave
  // 1000.
  if (offset + length > on_stripe) length = on_stripe - offset;
  const int32_t start_block = static_cast<int32_t>(offset / block_size_);
  const int64_t position = offset % block_size_;
  const int64_t end = offset + length;
  KCHECK_AS(length <= block_size_, "effective_bytes_to_recover <= block_size_")
      << file_name << " " << length;
  // Uses the last byte rather than the end, so a range that stops on a block boundary still counts
  // as one block: offset 0 and length 4096 give 4095 / 4096 = 0.
  KCHECK_AS((end - 1) / block_size_ == start_block, "end_block == start_block")
      << file_name << " " << offset << " " << length;
  if (IsStripeEncrypted(stripe_no)) length = block_size_;

  EcRepairMemoryHolder holder(file_name, data_blocks_, code_blocks_, block_size_);
  const std::vector<int32_t> candidates =
      ec_state_holder_->GetRecoverySourceStripes(data_stripes, {stripe_no});
  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  std::vector<int32_t> erased;
  std::vector<int32_t> stripes_with_data;
  std::vector<int32_t> padding_parities;
  {
    ScopedRpcRetryMode retry_mode(kRetryOnlyRedirect);
    // Counts down from k; once enough inputs are there, the remaining stripes are erased without
    // being read. With k = 4, m = 2, a file on 2 data stripes and candidates {1, 4, 5} for stripe
    // 0: 0 is erased, 1 is read, 2 and 3 are zero blocks, 4 is read, and 5 is erased.
    int32_t needed = data_blocks_;
    for (int32_t z = 0; z < num_stripes_; ++z) {
      if (needed == 0) {
        erased.push_back(z);
        continue;
      }
      // Data stripes the file does not reach are known to be zero, so they count as inputs without
      // a read.
      if (z >= data_stripes && z < data_blocks_) {
        BufferView zero = CreateBlockBuffer(z, start_block, false);
        zero.ZeroRange(Range(0, block_size_));
        holder.SetData(z, reinterpret_cast<char*>(zero.data()));
        holder.AddOwnedBuffer(std::move(zero));
        --needed;
        continue;
      }
      if (!Contains(candidates, z)) {
        erased.push_back(z);
        continue;
      }
      CachedObject* object = objects[static_cast<size_t>(z)];
      KCHECK_AS(object != nullptr, "referenced_objects_[stripe_no] != nullptr")
          << file_name << " " << z;
      try {
        int64_t read_bytes = 0;
        bool padding = false;
        const BufferView block = object->ReadRaw(
            Range(static_cast<int64_t>(start_block) * block_size_, block_size_), &read_bytes,
            &padding);
        // A block may be shorter than the block size, and the rest must be zero for the decode.
        // Clearing also removes whatever the buffer held.
        std::memset(holder.GetData(z), 0, static_cast<size_t>(block_size_));
        std::memcpy(holder.GetData(z), block.data(),
                    static_cast<size_t>(std::min<int64_t>(block.size(), block_size_)));
        if (!padding) {
          stripes_with_data.push_back(z);
        } else if (z >= data_blocks_) {
          padding_parities.push_back(z);
        }
        // Reached only after the copy, so a failed read does not use up a place and the next
        // candidate is tried instead.
        --needed;
      } catch (const ErrorResponseException& e) {
        segment_->HandleReadError(z, e);
        erased.push_back(z);
      } catch (const KelvaneException& e) {
        // Wrapped in an error response, so that both kinds of failure reach the segment through
        // the same handler.
        segment_->HandleReadError(z, ErrorResponseException(
                                         pbrpc::NOT_IMPLEMENTED,
                                         ErrorResponseException::kNoErrno, e.what()));
        erased.push_back(z);
      }
    }
  }
  if (IsStripeEncrypted(0) && !padding_parities.empty()) {
    // Padding parity and no data at all: the block row is empty, so the answer is the encrypted
    // zero block of the wanted stripe and no decode is needed.
    if (stripes_with_data.empty()) {
      BufferView zero = CreateBlockBuffer(stripe_no, start_block, false);
      zero.ZeroRange(Range(0, block_size_));
      std::memcpy(buffer, zero.data() + position, static_cast<size_t>(length));
      return length;
    }
    // Padding parity beside data: that parity cannot be used.
    KLOG_ERROR << "File " << file_name << " object " << object_no_ << " block " << start_block
               << ": padding parity blocks beside data of stripes "
               << JoinStripes(stripes_with_data) << ". Run EC consistency check on file.";
    GetErasureCodingMetrics().broken_recovery_inputs.Increment();
    return -1;
  }
  // Holds when fewer than k inputs were found. A loop that got all k leaves exactly m stripes
  // erased.
  if (static_cast<int32_t>(erased.size()) > code_blocks_) {
    KLOG_ERROR << "RecoverToBuffer failed on row " << object_no_ << " of file " << file_name
               << " Asked to restore " << erased.size() << " stripes, but code can only tolerate "
               << "up to " << code_blocks_ << " " << ec_state_holder_->ShortDebugString();
    return -1;
  }
  std::sort(erased.begin(), erased.end());
  encoder_.Repair(erased, holder.data(), holder.parity());
  MemoryBandwidthMonitor::RecordCopy(length);
  std::memcpy(buffer, holder.GetData(stripe_no) + position, static_cast<size_t>(length));
  return length;
}

// Adds the stripes already known to be unusable to those being repaired. The limit is tested when
// a stripe is added, so a list that is too long on entry but gains nothing passes through
// unchanged.
std::vector<int32_t> CodingRow::GetEffectiveErasures(
    const std::vector<int32_t>& stripes_to_recover) {
  std::vector<int32_t> result = stripes_to_recover;
  for (int32_t u : ec_state_holder_->GetUnusableStripes()) {
    if (Contains(result, u)) continue;
    result.push_back(u);
    if (static_cast<int32_t>(result.size()) <= code_blocks_) continue;
    const int32_t unknown = ec_state_holder_->GetNumUnknownStripes();
    const std::string state = ec_state_holder_->ShortDebugString();
    const std::string head = "Aborting RecoverRow of row " + std::to_string(object_no_) +
                             " on file " + segment_->GetFileName() +
                             " Too many effective erasures for repair. ";
    // Stripes in an unknown state may come back, so they decide between the two errors. With m = 2
    // and 3 erasures, one unknown gives 3 - 1 = 2 and the retryable EAGAIN; with none unknown, the
    // 3 exceed 2 and EIO reports a loss.
    if (static_cast<int32_t>(result.size()) - unknown > code_blocks_) {
      KLOG_ERROR << head << state;
      throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_LOST, head + state);
    }
    const std::string text = head + "Make sure all devices are available an try again. " + state;
    KLOG_ERROR << text;
    throw EcErrorException(EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, text);
  }
  return result;
}

// Loads a range of the stripes [first_stripe, end_stripe) in parallel and appends those that did
// not load to `erasures`. It appends without looking for duplicates, so repeated calls on one list
// must cover separate stripes.
void CodingRow::LoadStripesToCache(int64_t offset, int64_t length, int32_t first_stripe,
                                   int32_t end_stripe, std::vector<int32_t>* erasures) {
  ScopedRpcRetryMode retry_mode(kRetryOnlyRedirect, false);
  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  // Each task writes its own element, so no lock is needed. The vector must outlive the group, and
  // its values may be read only after Join.
  std::vector<int32_t> responses(static_cast<size_t>(num_stripes_), 0);
  const Range range(offset, length);
  {
    TaskGroup group(CodingRowsExecutor(), GetCurrentOperationContext());
    for (int32_t s = first_stripe; s < end_stripe; ++s) {
      CachedObject* object = objects[static_cast<size_t>(s)];
      // A skipped stripe keeps response 0, which is not 2, so it ends up among the erasures below.
      if (object == nullptr || !ec_state_holder_->IsStripeHealthyOrUnused(s)) continue;
      group.Add("CachedObject::LoadToCache",
                [object, range, slot = &responses[static_cast<size_t>(s)]] {
                  object->LoadToCache(range, /*for_read_modify_write=*/false, slot);
                });
    }
    group.Join();
  }
  for (int32_t s = first_stripe; s < end_stripe; ++s) {
    const int32_t response = responses[static_cast<size_t>(s)];
    if (response == 2) continue;
    erasures->push_back(s);
    // The segment's state learns of the failure here, on the calling thread and after all loads
    // are finished.
    if (response == 3) ec_state_holder_->MarkOutdated(s);
    if (response == 7) ec_state_holder_->MarkLost(s);
  }
}

// Brings the block rows into the cache, by loading them and, where stripes are missing, by
// decoding. False means that too few stripes can be used at present; errors other than EAGAIN are
// thrown.
bool CodingRow::EnsureBlockRowsRecovered(int64_t size, int32_t first_block_row,
                                         int32_t last_block_row, bool data_first) {
  if (!IsEncoded()) {
    // The cached parities must match the cached data before they rebuild anything.
    Encode();
    MutexLock lock(&state_mutex_);
    encoded_ = true;
  }
  const int64_t offset = static_cast<int64_t>(first_block_row) * block_size_;
  // Both ends are included: with blocks of 4096 bytes, rows 2 to 3 give offset 8192 and length
  // 8192.
  const int64_t length = static_cast<int64_t>(last_block_row - first_block_row + 1) * block_size_;
  std::vector<int32_t> erasures;
  int32_t first = 0;
  // Tries the data stripes alone first, which spares the parity loads when they are all there. If
  // one is missing, the second load covers just the parities, and its failures join the same list.
  if (data_first) {
    LoadStripesToCache(offset, length, 0, data_blocks_, &erasures);
    if (erasures.empty()) return true;
    first = data_blocks_;
  }
  LoadStripesToCache(offset, length, first, num_stripes_, &erasures);
  if (erasures.empty()) return true;
  std::sort(erasures.begin(), erasures.end());
  if (static_cast<int32_t>(erasures.size()) > code_blocks_) {
    KLOG_WARNING << "Cannot recover block rows " << first_block_row << " to " << last_block_row
                 << " of row " << object_no_ << " of " << segment_->GetFileName()
                 << ": stripes " << JoinStripes(erasures) << " cannot be loaded "
                 << ec_state_holder_->ShortDebugString();
    return false;
  }
  try {
    // Missing parities are rebuilt together with missing data, since the list holds both.
    RecoverToVolatile(size, erasures, first_block_row, last_block_row);
  } catch (const EcErrorException& e) {
    if (e.posix_errno() != EAGAIN) throw;
    // More stripes than the load saw cannot be used: like too many erasures.
    KLOG_WARNING << e.what();
    return false;
  }
  return true;
}

// Makes sure of the one block that contains `offset`, so the range must not cross a block
// boundary. With blocks of 4096 bytes, offset 4000 and length 200 would pass the length check
// although block 1 was never ensured.
int64_t CodingRow::ReadRecoveredBlock(int32_t stripe, int64_t offset, int64_t length,
                                      int64_t size, ReadResultView* view) {
  KCHECK_AS(length <= block_size_, "range.size() <= block_size_")
      << segment_->GetFileName() << " " << length;
  const int32_t block = static_cast<int32_t>(offset / block_size_);
  if (!EnsureBlockRowsRecovered(size, block, block, /*data_first=*/false)) return -1;
  return ReadBlockOfRecoveredRow(stripe, offset, length, view);
}

// Reads from a block row that was already loaded or recovered. Calling it earlier would be wrong
// without any error, because an absent block is taken for a hole and answered with zeros.
int64_t CodingRow::ReadBlockOfRecoveredRow(int32_t stripe, int64_t offset, int64_t length,
                                           ReadResultView* view) {
  KCHECK_AS(length <= block_size_, "range.size() <= block_size_")
      << segment_->GetFileName() << " " << length;
  CachedObject* object = GetCachedObject(stripe);
  const int32_t block = static_cast<int32_t>(offset / block_size_);
  if (object == nullptr || !object->IsBlockPresent(block)) {
    view->AddZeros(0, length);
    return length;
  }
  try {
    const int64_t bytes =
        object->Read(Range(offset, length), view, /*is_prefetch=*/false, /*already_read=*/nullptr);
    // The stripe may end inside the range. The tail is filled with zeros, so the view covers the
    // full length that is returned.
    if (bytes < length) view->AddZeros(bytes, length - bytes);
    return length;
  } catch (const std::exception& e) {
    // The block was recovered or loaded just now; a read that still fails answers -1 and the
    // read tries again.
    KLOG_ERROR << "Error while read from cache " << segment_->GetFileName()
               << " Error during read from preloaded or dirty coding row. "
               << ec_state_holder_->ShortDebugString() << ", " << e.what();
    GetErasureCodingMetrics().broken_recovery_inputs.Increment();
    return -1;
  }
}

// Loads every stripe not yet listed in `erasures` and extends the list with those that fail. It
// returns normally only when at least k stripes are loaded; otherwise it throws, with an errno
// that tells a lasting shortage from one that may pass.
void CodingRow::LoadForRepair(int64_t size, const std::vector<FileStripe*>& stripe_files,
                              std::vector<int32_t>* erasures) {
  const std::string& file_name = segment_->GetFileName();
  // Where this row begins in each stripe. With blocks of 4096 bytes, 8 block rows and object 3 it
  // is 98304. The cast comes first so that the product is computed in 64 bits.
  const int64_t row_start_on_object = static_cast<int64_t>(block_size_) * object_no_ * num_block_rows_;
  std::vector<int64_t> bytes(static_cast<size_t>(num_stripes_), 0);
  for (int32_t s = 0; s < num_stripes_; ++s) {
    const int64_t current = stripe_files[static_cast<size_t>(s)]->GetStripeSize(size);
    KCHECK_AS(current >= row_start_on_object, "current_stripe_size >= start_of_coding_row_on_object")
        << file_name << " stripe " << s << " " << current << " " << row_start_on_object;
    // The last row of a stripe may be partly filled or empty, so the load stops at the stripe's
    // end and never goes past one object.
    bytes[static_cast<size_t>(s)] =
        std::min<int64_t>(current - row_start_on_object, object_size());
  }
  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  std::vector<int32_t> responses(static_cast<size_t>(num_stripes_), 0);
  {
    TaskGroup group(CodingRowsExecutor(), GetCurrentOperationContext());
    for (int32_t s = 0; s < num_stripes_; ++s) {
      int32_t* slot = &responses[static_cast<size_t>(s)];
      // A stripe already given up is not asked. Its preset outcome puts it with the erasures
      // below, and `listed` keeps it from being added again.
      if (Contains(*erasures, s)) {
        *slot = 3;
        continue;
      }
      CachedObject* object = objects[static_cast<size_t>(s)];
      // Without a cached object there is nothing to load into. The stripe counts as unreachable,
      // not as lost.
      if (object == nullptr) {
        *slot = 1;
        continue;
      }
      group.Add("CachedObject::LoadToCache",
                [object, slot, range = Range(0, bytes[static_cast<size_t>(s)])] {
                  object->LoadToCache(range, /*for_read_modify_write=*/false, slot);
                });
    }
    group.Join();
  }
  int32_t available = 0;
  int32_t unreachable = 0;
  for (int32_t s = 0; s < num_stripes_; ++s) {
    const int32_t response = responses[static_cast<size_t>(s)];
    const bool listed = Contains(*erasures, s);
    if (response == 2) {
      ++available;
    } else if (response == 3 || response == 7) {
      if (!listed) {
        erasures->push_back(s);
        if (response == 7) ec_state_holder_->MarkLost(s);
      }
    } else if (response == 8) {
      throw PosixErrorException(ENOENT, "File " + file_name + " has been deleted");
    } else {
      ++unreachable;
      // Joins the erasures so that the decode does not read it, but is counted apart, because it
      // may still hold good data.
      if (!listed) erasures->push_back(s);
    }
  }
  // Stripes that did not load are all in the list by now, so k available ones mean at most m
  // erasures.
  if (available >= data_blocks_) return;
  // With k = 4, m = 2 and {1} listed on entry, suppose stripe 3 answers 7 and stripe 5 cannot be
  // reached. Three stripes are available, the list has 3 entries and 3 - 1 = 2 is within m, so
  // EAGAIN follows. Had stripe 5 answered 3, the count would be 3 and the error EIO.
  const int32_t effective = static_cast<int32_t>(erasures->size()) - unreachable;
  const std::string head = "Aborting RecoverRow of row " + std::to_string(object_no_) +
                           " on file " + file_name;
  if (effective > code_blocks_) {
    const std::string text =
        head + " Too many effective erasures for repair. " + ec_state_holder_->ShortDebugString();
    KLOG_ERROR << text;
    throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY, text);
  }
  const std::string text = head +
                           " Too many effective erasures for repair. Make sure all devices are "
                           "available an try again." +
                           ec_state_holder_->ShortDebugString();
  KLOG_ERROR << text;
  throw EcErrorException(EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, text);
}

std::vector<int32_t> CodingRow::RecoverRow(const std::vector<int32_t>& stripes_to_repair,
                                           const std::vector<int32_t>& other_stripes,
                                           int64_t size, int64_t commit_id,
                                           const std::vector<FileStripe*>& stripe_files) {
  ErasureCodingMetrics& metrics = GetErasureCodingMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.recover_coding_row_time_histo);
  TraceScope trace("CodingRow::RecoverRow::begin", "CodingRow::RecoverRow::end");
  metrics.recover_row_count.Increment();
  // Comes before the load, so known unusable stripes are not asked and a hopeless repair stops
  // before any transfer.
  std::vector<int32_t> erasures = GetEffectiveErasures(stripes_to_repair);
  LoadForRepair(size, stripe_files, &erasures);
  // The load appends failed stripes at the end, so the list has to be put in order again before
  // the repair.
  std::sort(erasures.begin(), erasures.end());
  const std::unordered_set<int32_t> repaired = RepairRow(size, stripes_to_repair, erasures);
  return WriteBackAfterRepair(commit_id, repaired, stripes_to_repair, other_stripes, erasures);
}

// Differs from RecoverRow in accepting more than m stripes to repair, and in starting without the
// unusable stripes that GetEffectiveErasures would add.
std::vector<int32_t> CodingRow::RecoverRowForRestore(const std::vector<int32_t>& stripes_to_repair,
                                                     const std::vector<int32_t>& other_stripes,
                                                     int64_t size, int64_t commit_id,
                                                     const std::vector<FileStripe*>& stripe_files) {
  std::vector<int32_t> erasures;
  std::unordered_set<int32_t> repaired;
  // More stripes than the code can rebuild, so they cannot all be treated as erased. The list
  // starts from the stripes that are unavailable instead, which lets stripes due for repair be
  // loaded as sources. With m = 2, repairing {0, 1, 2} while just 2 is unavailable starts with
  // {2}.
  if (static_cast<int32_t>(stripes_to_repair.size()) > code_blocks_) {
    for (int32_t s = 0; s < num_stripes_; ++s) {
      if (!ec_state_holder_->IsStripeAvailable(s)) erasures.push_back(s);
    }
    LoadForRepair(size, stripe_files, &erasures);
    std::sort(erasures.begin(), erasures.end());
    repaired = RebuildRow(commit_id, size, stripes_to_repair, erasures);
  } else {
    erasures = stripes_to_repair;
    LoadForRepair(size, stripe_files, &erasures);
    std::sort(erasures.begin(), erasures.end());
    repaired = RepairRow(size, stripes_to_repair, erasures);
  }
  // Both paths end in the same write-back, which gets the final erasures, including the stripes
  // that failed during the load.
  return WriteBackAfterRepair(commit_id, repaired, stripes_to_repair, other_stripes, erasures);
}

}  // namespace kelvane
