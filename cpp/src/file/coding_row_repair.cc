// The repair of a coding row: rebuilt blocks written into the stripes' cached objects as
// dirty data (RepairRow), the search for the stripes that agree when an interrupted writer
// left several versions of the row (RebuildRow), and the write-back of repaired stripes.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/cached_object.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_state_holder.h"
#include "ec/ec_writeback_operation.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/ec_encode_memory_holder.h"
#include "file/file_options.h"
#include "metrics/memory_bandwidth_monitor.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Brings the stripes of one coding row back to a single version and then to the devices.
// RebuildRow finds the stripes whose blocks fit together, by decoding the others from them and
// comparing the result with what is stored, and passes the rest as erasures to RepairRow.
// RepairRow decodes into the cached objects and returns the stripes it wrote, the kind of set
// WriteBackAfterRepair takes. Only that last step records the commit id of a written stripe in the
// state holder, and it discards the cached data of stripes that were not written.
bool Listed(const std::vector<int32_t>& stripes, int32_t stripe) {
  return std::find(stripes.begin(), stripes.end(), stripe) != stripes.end();
}

// Comma-separated list for the error texts, in the container's own order: {0, 3} gives "0,3", and
// an empty container gives an empty string.
template <typename Stripes>
std::string Joined(const Stripes& stripes) {
  std::string text;
  for (int32_t stripe : stripes) {
    if (!text.empty()) text += ',';
    text += std::to_string(stripe);
  }
  return text;
}

// Calls `visit` with every subset of `from` (ascending) of `count` elements, in lexicographic
// order, until it answers false.
template <typename Visit>
void ForEachSubset(const std::vector<int32_t>& from, size_t count, const Visit& visit) {
  // Asking for more elements than there are gives no visit at all, while a count of 0 gives one
  // visit with the empty subset.
  if (count > from.size()) return;
  std::vector<size_t> index(count);
  for (size_t i = 0; i < count; ++i) index[i] = i;
  for (;;) {
    std::vector<int32_t> subset(count);
    for (size_t i = 0; i < count; ++i) subset[i] = from[index[i]];
    if (!visit(subset)) return;
    // Position i can rise to from.size() - count + i at most, or the later positions would run out
    // of elements; the scan from the right skips positions already there. With four elements and
    // count 2, {0, 3} has its last index at the limit 3, so i stops at 1, index[0] becomes 1 and
    // index[1] restarts at 2.
    size_t i = count;
    while (i > 0 && index[i - 1] == from.size() - count + (i - 1)) --i;
    if (i == 0) return;
    ++index[i - 1];
    for (size_t j = i; j < count; ++j) index[j] = index[j - 1] + 1;
  }
}

}  // namespace

// Runs RecoverBlocks over all block rows of this row with verification on and stores each
// delivered block through the callback. The callback shares `copy` and `repaired` without a lock,
// so it relies on being called for one block at a time.
std::unordered_set<int32_t> CodingRow::RepairRow(int64_t file_size,
                                                 const std::vector<int32_t>& stripes_to_repair,
                                                 const std::vector<int32_t>& erasures) {
  std::unordered_set<int32_t> repaired;
  const auto layout = GetBlockRowLayout(file_size);
  const int32_t block_rows = static_cast<int32_t>(layout.second.size());
  // Without file data in this row there is nothing to decode, and the last block row passed below
  // would be -1.
  if (block_rows == 0) return repaired;
  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  std::vector<char> copy(static_cast<size_t>(block_size_));
  RecoverBlocks(file_size, stripes_to_repair, erasures, 0, block_rows - 1, /*verify=*/true,
                [&](int32_t stripe, int32_t block_row, bool is_padding_block, char* data,
                    int64_t length) {
                  // A stripe that gets nothing but padding or empty blocks stays out of the
                  // result, and so has no write-back.
                  if (is_padding_block || length == 0) return;
                  // A stripe to repair that was read (not decoded) is delivered with its own
                  // cached block: copied first, as it is written over itself.
                  if (!Listed(erasures, stripe)) {
                    // The whole block is copied whatever `length` says, so `data` must point to
                    // block_size_ readable bytes.
                    std::memcpy(copy.data(), data, copy.size());
                    data = copy.data();
                  }
                  objects[static_cast<size_t>(stripe)]->WriteRaw(block_row, data, length,
                                                                 /*is_volatile=*/false,
                                                                 /*is_padding=*/false);
                  repaired.insert(stripe);
                });
  return repaired;
}

// Expects the caller to have loaded the blocks of the available stripes, as it reads them straight
// from the cached objects. Returns the stripes rewritten by RepairRow, or an empty set if no
// available stripe is behind `commit_id`; throws if no choice of stripes is consistent enough.
std::unordered_set<int32_t> CodingRow::RebuildRow(int64_t commit_id, int64_t file_size,
                                                  const std::vector<int32_t>& stripes_to_repair,
                                                  const std::vector<int32_t>& unavailable) {
  const std::string& file_name = segment_->GetFileName();
  const int32_t num_unavailable = static_cast<int32_t>(unavailable.size());
  // One stripe more than the decode needs must be there, or no stored block is left to check the
  // decoded one against. With 4 data and 1 code blocks, one unavailable stripe leaves 4 <= 4 and
  // throws; with 4 and 2 it leaves 5 and goes on.
  if (num_unavailable > 1 || num_stripes_ - num_unavailable <= data_blocks_) {
    // If every unavailable stripe is lost for good, waiting cannot help (EPERM); otherwise one may
    // come back (EAGAIN).
    const bool all_lost = ec_state_holder_->GetNumLostStripes() == num_unavailable;
    throw EcErrorException(all_lost ? EPERM : EAGAIN,
                           EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                           "Cannot restore row as too many stripes are unavailable");
  }
  int32_t data_stripes = data_blocks_;
  // Only the last row of the file can use fewer data stripes than data_blocks_.
  if (ec_state_holder_->GetNumCodingRowsForSize(file_size) == object_no_ + 1) {
    data_stripes = ec_state_holder_->GetNumDataStripesInLastRow(file_size);
  }
  const auto layout = GetBlockRowLayout(file_size);
  std::vector<int32_t> current;
  std::vector<int32_t> older;
  for (int32_t s = 0; s < num_stripes_; ++s) {
    if (Listed(unavailable, s)) continue;
    // Data stripes the last row does not reach count as current whatever their commit id, because
    // they code as zero blocks. With 4 data blocks and 2 data stripes in the last row, stripes 2
    // and 3 are taken this way.
    if (ec_state_holder_->GetObjectCommitId(s, object_no_) == commit_id ||
        (s >= data_stripes && s < data_blocks_)) {
      current.push_back(s);
    } else if (ec_state_holder_->IsStripeAvailable(s)) {
      older.push_back(s);
    }
  }
  // No available stripe carries another version, so there is nothing to bring together.
  if (older.empty()) return {};

  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  std::vector<int32_t> best;
  int32_t best_mismatches = std::numeric_limits<int32_t>::max();
  // Tests one choice of older stripes to keep beside the current ones: everything else is decoded
  // from them and compared with its stored block. Answers false to end the search, true to go on
  // to the next choice.
  const auto try_candidate = [&](const std::vector<int32_t>& candidate) {
    std::vector<int32_t> erasures;
    for (int32_t s = 0; s < num_stripes_; ++s) {
      if (!Listed(current, s) && !Listed(candidate, s)) erasures.push_back(s);
    }
    EcRepairMemoryHolder holder(file_name, data_blocks_, code_blocks_, block_size_);
    // With no block rows there is nothing to compare, so the first candidate is taken; RepairRow
    // then returns an empty set for the same layout.
    if (layout.second.empty()) {
      best = erasures;
      return false;
    }
    int32_t mismatches = 0;
    for (size_t b = 0; b < layout.second.size(); ++b) {
      const int32_t block_row = static_cast<int32_t>(b);
      for (int32_t s = 0; s < num_stripes_; ++s) {
        if (Listed(erasures, s)) continue;
        KCHECK_AS(ec_state_holder_->IsStripeAvailable(s),
                  "ec_state_holder_->IsStripeAvailable(stripe_no)")
            << file_name << " " << s;
        MemoryBandwidthMonitor::RecordWrite(static_cast<uint64_t>(block_size_));
        const int64_t bytes = layout.second[b][static_cast<size_t>(s)];
        char* target = holder.GetData(s);
        if (bytes == 0) {
          // No data of this stripe here: its zero block (encrypted at its position).
          BufferView zero = CreateBlockBuffer(s, block_row, false);
          zero.ZeroRange(Range(0, block_size_));
          std::memcpy(target, zero.data(), static_cast<size_t>(block_size_));
          continue;
        }
        const BufferView stored = objects[static_cast<size_t>(s)]->GetBlockBuffer(block_row);
        // An encrypted block takes part as its whole ciphertext, a plain one only up to the end of
        // its file data. Bytes behind that end may be stale and have to be zero for the code to
        // match: of a 4096-byte block with 1000 bytes of data, 1000 are copied and 3096 cleared.
        const int64_t copied = IsStripeEncrypted(s) || bytes == block_size_
                                   ? std::min<int64_t>(stored.size(), block_size_)
                                   : std::min<int64_t>(stored.size(), bytes);
        std::memcpy(target, stored.data(), static_cast<size_t>(copied));
        if (copied < block_size_) {
          std::memset(target + copied, 0, static_cast<size_t>(block_size_ - copied));
        }
      }
      encoder_.Repair(erasures, holder.data(), holder.parity());
      for (int32_t e : erasures) {
        if (Listed(unavailable, e)) continue;
        const int64_t bytes = layout.second[b][static_cast<size_t>(e)];
        if (bytes == 0) continue;
        CachedObject* object = objects[static_cast<size_t>(e)];
        // A missing block counts like a differing one. The counter runs over all block rows, so
        // one stripe that differs in two of them counts twice.
        if (object == nullptr || !object->IsBlockPresent(block_row)) {
          ++mismatches;
          continue;
        }
        const BufferView stored = object->GetBlockBuffer(block_row);
        const int64_t compared = std::min<int64_t>(bytes, stored.size());
        if (std::memcmp(holder.GetData(e), stored.data(), static_cast<size_t>(compared)) != 0) {
          ++mismatches;
        }
      }
      if (num_unavailable + mismatches > 1) return true;  // rejected: the next candidate
    }
    // A candidate with one mismatch is kept while the search goes on for a perfect one; on a tie
    // the earlier candidate stays.
    if (mismatches < best_mismatches) {
      best = erasures;
      best_mismatches = mismatches;
      if (mismatches == 0) return false;
    }
    return true;
  };
  if (static_cast<int32_t>(current.size()) < data_blocks_) {
    // Just enough older stripes are added to reach data_blocks_. With 4 data blocks, 3 current and
    // 3 older stripes, one is missing and up to three candidates are tried.
    const size_t missing = static_cast<size_t>(data_blocks_) - current.size();
    KCHECK_AS(missing <= older.size(),
              "missing_nr_stripes_to_majority <= stripes_with_older_commit_id.size()")
        << file_name << " " << object_no_ << " " << ec_state_holder_->DebugString();
    ForEachSubset(older, missing, try_candidate);
  } else {
    // The current stripes suffice for a decode, so the only candidate adds no older one; the same
    // mismatch limit applies to it.
    try_candidate({});
  }
  // An accepted candidate has at least one erasure, as some older stripe is always left out or a
  // code block's worth of stripes is; an empty `best` therefore means that all were rejected.
  if (!best.empty()) return RepairRow(file_size, stripes_to_repair, best);

  // When no unavailable stripe could still return, including when none is unavailable (0 == 0),
  // further attempts would see the same blocks, so the error is final.
  if (ec_state_holder_->GetNumLostStripes() == num_unavailable) {
    const std::string text = "File " + file_name + " cannot be recovered. Please delete. EC state: " +
                             ec_state_holder_->DebugString();
    KLOG_ERROR << text;
    throw EcErrorException(EIO, EcErrorException::INCOMPLETE_REPAIR, text);
  }
  throw EcErrorException(EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                         "File " + file_name +
                             " currently cannot be recovered as there are unavailable stripes (" +
                             Joined(unavailable) +
                             "). EC state: " + ec_state_holder_->ShortDebugString());
}

// Makes a single attempt, without a retry loop. Returns the repaired stripes that were not written
// if the caller can do without them, and throws if one of `must_succeed` is among them.
std::vector<int32_t> CodingRow::WriteBackAfterRepair(
    int64_t commit_id, const std::unordered_set<int32_t>& repaired,
    const std::vector<int32_t>& stripes_to_repair, const std::vector<int32_t>& must_succeed,
    const std::vector<int32_t>& effective_erasures) {
  std::vector<int32_t> failed;
  if (repaired.empty()) return failed;
  const std::string& file_name = segment_->GetFileName();
  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  EcStateHolder* state = ec_state_holder_;
  const int64_t object_no = object_no_;
  // The repaired stripes are passed as the required number of writes too, so the operation aims at
  // all of them.
  EcWritebackOperation writeback(
      file_name, CodingRowsExecutor(), ec_state_holder_, segment_->lease_holder(),
      std::set<int32_t>(repaired.begin(), repaired.end()),
      [state, object_no, commit_id](int32_t stripe) {
        state->ReflectWrite(stripe, object_no, commit_id);
      },
      /*stripes_to_update_commit_id=*/{}, &objects, object_no_,
      static_cast<int32_t>(repaired.size()), commit_id, /*repair_overwrite=*/true, owner_name_);
  std::set<int32_t> successful;
  bool attempt_failed = false;
  bool file_deleted = false;
  std::exception_ptr deleted;
  try {
    writeback.Run();
    successful = writeback.GetSuccessfulStripes();
  } catch (const KelvaneException& e) {
    // Nothing tells which stripes were written (an error from the results too): none counts
    // as written, or a restore or catch-up would commit rows that never reached the devices.
    KLOG_ERROR << "Write-back of repaired row " << object_no_ << " of " << file_name
               << " failed: " << e.what();
    attempt_failed = true;
    const auto* posix = dynamic_cast<const PosixErrorException*>(&e);
    if (posix != nullptr && posix->posix_errno() == ENOENT) {
      file_deleted = true;
      deleted = std::current_exception();
    }
  }
  bool must_succeed_failed = false;
  bool must_succeed_lost = false;
  int32_t retryable_failures = 0;
  // The ordered set makes `failed` ascending. After an exception `successful` is empty, so each
  // repaired stripe goes through the clean-up.
  for (int32_t stripe : std::set<int32_t>(repaired.begin(), repaired.end())) {
    if (successful.contains(stripe)) continue;
    failed.push_back(stripe);
    // The unwritten repair leaves no dirty blocks behind.
    CachedObject* object = objects[static_cast<size_t>(stripe)];
    if (object != nullptr) object->DiscardDataAndSnapshots(/*keep_data=*/false);
    if (Listed(must_succeed, stripe)) {
      must_succeed_failed = true;
      if (ec_state_holder_->IsStripeLost(stripe)) must_succeed_lost = true;
    }
    // After a failed attempt the cause per stripe is unknown, so each one counts as worth another
    // try.
    if (attempt_failed || writeback.IsStripeRetryable(stripe)) ++retryable_failures;
  }
  // A deleted file needs no repair: its caller hears of it as such.
  if (file_deleted) std::rethrow_exception(deleted);
  if (!must_succeed_failed) return failed;
  const std::string head = "Not all of the requested stripes (" + Joined(stripes_to_repair) +
                           ") repaired on row " + std::to_string(object_no_) + " of file " +
                           file_name + ". effective erasures (" + Joined(effective_erasures) + ")";
  // Failures that a retry may cure are taken off the erasures. With 2 code blocks and 3 erasures,
  // no retryable failure leaves 3 > 2, which is final; one leaves 2, and the caller is told to try
  // again. A required stripe that is lost is final in either case.
  const bool permanent =
      static_cast<int32_t>(effective_erasures.size()) - retryable_failures > code_blocks_ ||
      must_succeed_lost;
  if (permanent) {
    const std::string text = head + " " + ec_state_holder_->ShortDebugString();
    KLOG_ERROR << text;
    throw EcErrorException(EPERM, EcErrorException::INCOMPLETE_REPAIR, text);
  }
  const std::string text = head + ". Make sure all devices are available an try again. " +
                           ec_state_holder_->ShortDebugString();
  KLOG_ERROR << text;
  throw EcErrorException(EAGAIN, EcErrorException::INCOMPLETE_REPAIR, text);
}

}  // namespace kelvane
