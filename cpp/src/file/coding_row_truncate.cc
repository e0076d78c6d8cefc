// The coding row's part of a truncate: the parity of the row that holds the new end of the
// segment, recomputed as if every byte after it were zero (into the parity objects, or written
// with the truncate for encrypted stripes), and the write-backs of a truncate: the rewritten
// parities, and the object commit ids of the row moved forward without data.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/cached_object.h"
#include "cache/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "ec/ec_retry_loop.h"
#include "ec/ec_state_holder.h"
#include "ec/ec_writeback_operation.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/ec_encode_memory_holder.h"
#include "metrics/memory_bandwidth_monitor.h"
#include "net/buffer_view.h"
#include "pbrpc/RPC.pb.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// The outcome of a failed encrypted write-truncate by the storage service's error type.
EcIOResponse WriteTruncateOutcome(int32_t error_type) {
  // Separates a stripe that is gone from one that has fallen behind, since the two call for
  // different handling. An error type not named here becomes the general FAILED.
  switch (error_type) {
    case pbrpc::ENTITY_NOT_FOUND:
      return EcIOResponse::STRIPE_LOST;
    case pbrpc::OUT_OF_QUOTA:
      return EcIOResponse::OUT_OF_QUOTA;
    case pbrpc::CONCURRENT_MODIFICATION:
    case pbrpc::LOST_LOCK:
    case pbrpc::UNGRACEFULLY_CLOSED:
      return EcIOResponse::STRIPE_OUTDATED;
    case pbrpc::COMMIT_ID_MISMATCH:
      return EcIOResponse::COMMIT_ID_MISMATCH;
    default:
      return EcIOResponse::FAILED;
  }
}

}  // namespace

// Works from cached data blocks alone, so the blocks up to the new end must be loaded before the
// call. It leaves the new parity in the parity objects without sending it, and reports failure by
// exception. Encrypted stripes are refused.
void CodingRow::RewriteParitiesForObjectLevelTruncate(int32_t eof_stripe,
                                                      int64_t bytes_on_eof_stripe) {
  const std::string& file_name = segment_->GetFileName();
  if (IsStripeEncrypted(eof_stripe)) {
    throw PosixErrorException(EOPNOTSUPP, "Encrypted EC object-level striping unsupported");
  }
  KCHECK_AS(bytes_on_eof_stripe <= object_size(), "bytes_on_eof_stripe <= segment_->object_size()")
      << file_name << " " << bytes_on_eof_stripe;
  KCHECK_AS(!block_striping_, "!segment_->is_block_level_striping()") << file_name;
  ScopedRpcRetryMode retry_mode(kRetryOnlyRedirect, true);
  // In object-level striping stripe 0 is filled first. If the end lies on it, only its used block
  // rows need parity: 10000 bytes in blocks of 4096 give (10000 + 4095) / 4096 = 3. If the end
  // lies on a later stripe, stripe 0 is full and all block rows count.
  const int32_t block_rows =
      eof_stripe == 0
          ? static_cast<int32_t>((bytes_on_eof_stripe + block_size_ - 1) / block_size_)
          : num_block_rows_;
  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  // The holders are filled here; the encodes run on "ec_encoder", one task per block row.
  std::vector<std::unique_ptr<EcRepairMemoryHolder>> holders;
  for (int32_t r = 0; r < block_rows; ++r) {
    auto holder =
        std::make_unique<EcRepairMemoryHolder>(file_name, data_blocks_, code_blocks_, block_size_);
    const int64_t begin = static_cast<int64_t>(r) * block_size_;
    for (int32_t s = 0; s < data_blocks_; ++s) {
      char* target = holder->GetData(s);
      MemoryBandwidthMonitor::RecordWrite(static_cast<uint64_t>(block_size_));
      int64_t copy = 0;
      // Stripes before the end are full, the end stripe is cut at the new end, and later ones give
      // nothing. With 10000 bytes on the end stripe and 4096-byte blocks, row 2 begins at 8192 and
      // copies 1808 bytes; the memset below clears the other 2288.
      if (s < eof_stripe) {
        copy = block_size_;
      } else if (s == eof_stripe && begin < bytes_on_eof_stripe) {
        copy = std::min<int64_t>(bytes_on_eof_stripe - begin, block_size_);
      }
      if (copy > 0) {
        CachedObject* object = objects[static_cast<size_t>(s)];
        // The preload said the block was loaded: a block missing now is the peers' fault,
        // and the attempt fails instead of the process.
        if (object == nullptr || !object->IsBlockPresent(r)) {
          throw KelvaneException("Expected stripe " + std::to_string(s) +
                                 " has preloaded data for block row " + std::to_string(r) +
                                 " on coding row " + std::to_string(object_no_) + " on file " +
                                 file_name);
        }
        const BufferView block = object->GetBlockBuffer(r);
        // A cached block may be shorter than the wanted part; what it lacks is cleared as zeros.
        copy = std::min<int64_t>(copy, block.size());
        std::memcpy(target, block.data(), static_cast<size_t>(copy));
      }
      std::memset(target + copy, 0, static_cast<size_t>(block_size_ - copy));
    }
    for (int32_t p = data_blocks_; p < num_stripes_; ++p) {
      // The holder's parity entries point into the cached objects, so the encoder writes its
      // result there and no copy follows.
      holder->SetData(p, objects[static_cast<size_t>(p)]->PrepareParityBlock(r));
    }
    holders.push_back(std::move(holder));
  }
  TaskGroup group(EcEncoderExecutor(), GetCurrentOperationContext());
  for (const std::unique_ptr<EcRepairMemoryHolder>& holder : holders) {
    // The tasks use the holders through raw pointers. `holders` no longer grows at this point and
    // outlives the Join below, which waits for the encodes before the method returns.
    EcRepairMemoryHolder* table = holder.get();
    group.Add("ReedSolomonEncoder::Encode",
              [this, table] { encoder_.Encode(table->data(), table->parity()); });
  }
  group.Join();
}

// Variant for stripes without encryption. The placeholder arguments and the null `responses` are
// used only on the path for encrypted parity stripes, so the parity must be unencrypted as well.
bool CodingRow::RewriteParitiesForBlockLevelTruncate(int32_t eof_stripe,
                                                     int64_t bytes_on_eof_stripe) {
  KCHECK_AS(!IsStripeEncrypted(eof_stripe), "!IsStripeEncrypted(eof_stripe)")
      << segment_->GetFileName();
  return RewriteParitiesForBlockLevelTruncate(eof_stripe, bytes_on_eof_stripe,
                                              /*truncate_arg=*/-1, /*commit_id=*/-1,
                                              /*flag=*/false, std::string(), nullptr);
}

// Recomputes the parity of the one block row that holds the new end: the data blocks are collected
// in `holder`, encoded, and the parities are then cached or sent. False means that this attempt
// cannot go on. True does not mean that each encrypted parity was stored: that is told by
// `responses` alone.
bool CodingRow::RewriteParitiesForBlockLevelTruncate(int32_t eof_stripe,
                                                     int64_t bytes_on_eof_stripe,
                                                     int64_t truncate_arg, int64_t commit_id,
                                                     bool flag, const std::string& lease_name,
                                                     std::vector<EcIOResponse>* responses) {
  const std::string& file_name = segment_->GetFileName();
  ScopedRpcRetryMode retry_mode(kRetryOnlyRedirect, true);
  // The row of the last byte, not of the byte after it: with 4096-byte blocks, 4096 bytes end in
  // row 0 and 4097 in row 1.
  const int32_t eof_block_row =
      bytes_on_eof_stripe == 0 ? 0 : static_cast<int32_t>((bytes_on_eof_stripe - 1) / block_size_);
  const int64_t offset = static_cast<int64_t>(eof_block_row) * block_size_;
  // An end on a block boundary means a full last block, not one of length 0: 8192 gives 4096,
  // while 4097 gives 1.
  const int64_t eof_length =
      bytes_on_eof_stripe % block_size_ == 0 ? block_size_ : bytes_on_eof_stripe % block_size_;
  EcRepairMemoryHolder holder(file_name, data_blocks_, code_blocks_, block_size_);
  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  auto abort = [&] {
    KLOG_ERROR << "Aborting RewriteParitiesForBlockLevelTruncate,"
               << " not enough stripes for RecoverTruncate on file " << file_name << " "
               << ec_state_holder_->ShortDebugString();
    return false;
  };
  // CreateBlockBuffer takes the stripe and the block row, so for an encrypted stripe the zeros are
  // stored as ciphertext of that place. Copying data() then takes the stored form, which is what
  // the parity is computed over.
  auto zero_block = [&](int32_t stripe) {
    BufferView zero = CreateBlockBuffer(stripe, eof_block_row, false);
    zero.ZeroRange(Range(0, block_size_));
    MemoryBandwidthMonitor::RecordWrite(static_cast<uint64_t>(block_size_));
    std::memcpy(holder.GetData(stripe), zero.data(), static_cast<size_t>(block_size_));
  };
  // The stored block of an up-to-date stripe, read raw; false when the read failed (logged,
  // a stripe the device lost marked so). `*padding`: the stripe holds nothing there.
  bool eof_padding = false;
  auto read_stored = [&](int32_t stripe, bool* padding) {
    CachedObject* object = objects[static_cast<size_t>(stripe)];
    try {
      KCHECK(object != nullptr) << file_name << " " << stripe;
      int64_t read_bytes = 0;
      const BufferView block = object->ReadRaw(Range(offset, block_size_), &read_bytes, padding);
      if (*padding && IsStripeEncrypted(stripe)) {
        // An encrypted block that holds nothing codes as the encryption of zeros at its place.
        zero_block(stripe);
        return true;
      }
      char* target = holder.GetData(stripe);
      const int64_t copied = std::min<int64_t>(block.size(), block_size_);
      std::memcpy(target, block.data(), static_cast<size_t>(copied));
      std::memset(target + copied, 0, static_cast<size_t>(block_size_ - copied));
      return true;
    } catch (const ErrorResponseException& e) {
      const bool lost = e.error_type() == pbrpc::ENTITY_NOT_FOUND;
      KLOG_INFO << "Exception during read of stripe: " << stripe << " of file " << file_name
                << (lost ? " stripe lost " : " -> Retry. ")
                << ec_state_holder_->ShortDebugString();
      // Marking the stripe lost changes the answer of the CanWrite checks that follow a failed
      // read. Other failures leave the state as it is.
      if (lost) ec_state_holder_->MarkLost(stripe);
    } catch (const KelvaneException& e) {
      KLOG_INFO << "Exception during read of stripe: " << stripe << " of file " << file_name
                << " -> Retry. " << ec_state_holder_->ShortDebugString() << " " << e.what();
    }
    return false;
  };

  // Each block before the end stripe is needed in full. An up-to-date stripe is read directly; one
  // that is outdated or fails to read is recovered from the others, provided that enough stripes
  // for a write remain.
  for (int32_t s = 0; s < eof_stripe; ++s) {
    bool padding = false;
    if (ec_state_holder_->IsStripeUpToDate(s) && read_stored(s, &padding)) continue;
    if (!ec_state_holder_->CanWrite()) return abort();
    const int64_t recovered = RecoverToBuffer(s, offset, block_size_, holder.GetData(s));
    // Part of a ciphertext block could not be completed with zeros, so an encrypted stripe must
    // come back whole or not at all.
    KCHECK_AS(!IsStripeEncrypted(s) || recovered == block_size_ || recovered <= 0,
              "!IsStripeEncrypted(stripe_no) || (recovered == block_size_ || recovered <= 0)")
        << IsStripeEncrypted(s) << " - " << recovered;
    if (recovered < 0) return false;
    // Nothing recovered means that the stripe holds no data here, and a shorter result ends inside
    // the block. The first needs the zero block of the stripe, which may be ciphertext; the second
    // needs only its tail cleared.
    if (recovered == 0) {
      zero_block(s);
    } else if (recovered < block_size_) {
      std::memset(holder.GetData(s) + recovered, 0, static_cast<size_t>(block_size_ - recovered));
    }
  }
  KCHECK_AS(eof_length > 0, "length_of_eof_block > 0") << file_name;
  {
    const int32_t s = eof_stripe;
    const bool persistent = segment_->GetStripeCache(s)->GetCacheConfiguration()->persistent_block_length();
    if (!(ec_state_holder_->IsStripeUpToDate(s) && read_stored(s, &eof_padding))) {
      // A read that failed may already have set the flag. Left set, it would keep a recovered
      // encrypted block from being cut at the new end.
      eof_padding = false;
      if (!ec_state_holder_->CanWrite()) return abort();
      // The recovery may fill less than a block, so the rest has to be zero beforehand.
      std::memset(holder.GetData(s), 0, static_cast<size_t>(block_size_));
      // A stripe with persistent block length is recovered in whole blocks, as the check below
      // demands, and cut afterwards. For the others the bytes up to the new end are enough.
      const int64_t wanted = persistent ? block_size_ : eof_length;
      const int64_t recovered = RecoverToBuffer(s, offset, wanted, holder.GetData(s));
      if (recovered < 0) return false;
      KCHECK_AS(!persistent || recovered % block_size_ == 0,
                "!HasStripePersistentBlockLength(eof_stripe) || recovered % block_size_ == 0")
          << persistent << "-" << recovered;
      if (recovered == 0) zero_block(s);
    }
    // Plain bytes behind the new end are simply cleared; for a full last block the length is 0 and
    // nothing changes.
    if (!IsStripeEncrypted(s)) {
      std::memset(holder.GetData(s) + eof_length, 0, static_cast<size_t>(block_size_ - eof_length));
    } else if (eof_length < block_size_ && !eof_padding) {
      // The block is the ciphertext of the whole block, and the truncate of the stripe stores
      // it with zeros behind the new end: decrypted, cut and encrypted again at its place.
      BufferView cipher = CreateBlockBuffer(s, eof_block_row, false);
      // data() gives access to the stored bytes, so the ciphertext goes in as it is, while CopyOut
      // and CopyIn below pass through the cipher of this stripe and block row.
      std::memcpy(cipher.data(), holder.GetData(s), static_cast<size_t>(block_size_));
      std::vector<char> plain(static_cast<size_t>(block_size_));
      cipher.CopyOut(Range(0, block_size_), plain.data());
      std::memset(plain.data() + eof_length, 0, static_cast<size_t>(block_size_ - eof_length));
      cipher.CopyIn(Range(0, block_size_), plain.data());
      std::memcpy(holder.GetData(s), cipher.data(), static_cast<size_t>(block_size_));
    }
  }
  // A last check before anything is changed: up to here no parity has been written or sent by this
  // method, so giving up leaves the old parity in place.
  if (!ec_state_holder_->CanWrite()) return abort();
  // Data stripes behind the end are coded as zeros without being read, since the truncate removes
  // what they hold in this block row.
  for (int32_t s = eof_stripe + 1; s < data_blocks_; ++s) zero_block(s);
  encoder_.Encode(holder.data(), holder.parity());

  for (int32_t p = data_blocks_; p < num_stripes_; ++p) {
    try {
      if (!IsStripeEncrypted(p)) {
        // Unencrypted parity only becomes dirty data in the cached object here;
        // WriteBackParitiesForTruncate can then bring it to the device.
        objects[static_cast<size_t>(p)]->Write(offset, block_size_, holder.GetData(p),
                                               /*deallocate=*/false);
      } else if (ec_state_holder_->IsStripeHealthyOrUnused(p)) {
        // Encrypted parity bypasses that write-back: block and truncate go out in one request, and
        // its outcome lands in `responses` instead of being thrown.
        WriteTruncateEncryptedStripe(p, eof_block_row, &holder, flag, commit_id, truncate_arg,
                                     lease_name, responses);
      } else {
        // No request is sent to a stripe that is not healthy; the caller sees it as outdated.
        KCHECK_AS(responses != nullptr, "responses != nullptr") << file_name;
        (*responses)[static_cast<size_t>(p)] = EcIOResponse::STRIPE_OUTDATED;
      }
    } catch (const KelvaneException& e) {
      // The cache refused a block of ours: this attempt fails and the retry goes again.
      KLOG_ERROR << "Writing to CachedObject must not fail for EC. " << "Error: " << e.what()
                 << " (parity stripe " << p << " of " << file_name << ")";
      return false;
    }
  }
  return true;
}

// Sends one parity block together with the truncate of its stripe. Errors of the storage service
// are turned into the stripe's entry in `responses`, so one failing stripe does not keep the
// caller from going on to the next. The vector must have an entry for each data and code stripe,
// as it is indexed by stripe number.
void CodingRow::WriteTruncateEncryptedStripe(int32_t stripe, int32_t eof_block_row,
                                             EcRepairMemoryHolder* holder, bool flag,
                                             int64_t commit_id, int64_t truncate_arg,
                                             const std::string& lease_name,
                                             std::vector<EcIOResponse>* responses) {
  KCHECK_AS(responses != nullptr &&
                static_cast<int32_t>(responses->size()) == data_blocks_ + code_blocks_,
            "responses && responses->size() == data_blocks_ + code_blocks_")
      << segment_->GetFileName();
  EcIOResponse& response = (*responses)[static_cast<size_t>(stripe)];
  // A caller that passes the same vector again on a retry does not repeat the stripes that were
  // already written.
  if (response == EcIOResponse::SUCCESS) return;
  CachedObject* object = GetCachedObject(stripe);
  // The new block does not go through this object, so its state for the block row is reset before
  // the request.
  if (object != nullptr) object->ResetLocked({eof_block_row});
  // The stripe ends behind the whole parity block, wherever the end of the data lies inside it.
  // With objects of 65536 bytes, blocks of 4096, object 2 and block row 3 this gives 131072 +
  // 12288 + 4096 = 147456.
  const int64_t new_length = object_no_ * object_size() +
                             static_cast<int64_t>(eof_block_row) * block_size_ + block_size_;
  BufferView block = BufferView::CreateOwned(block_size_);
  block.CopyIn(Range(0, block_size_), holder->GetData(stripe));
  osd::TruncateEcOptions options;
  options.set_repair_overwrite(flag);
  options.set_ec_commit_id(commit_id);
  try {
    segment_->GetStripeCache(stripe)->WriteTruncateEncryptedEc(
        object_no_, eof_block_row, block, new_length, truncate_arg, /*block_version=*/-1,
        &options, &lease_name);
    // Recorded only after the request has returned without an exception, so a failed one leaves
    // the stripe's known length and commit id untouched.
    ec_state_holder_->ReflectStripeTruncate(stripe, new_length, commit_id);
    response = EcIOResponse::SUCCESS;
  } catch (const ErrorResponseException& e) {
    // The more specific exception is caught first because it carries the error type; the handler
    // after it can only report a general failure.
    response = WriteTruncateOutcome(e.error_type());
  } catch (const KelvaneException& e) {
    KLOG_INFO << "Write-truncate of parity stripe " << stripe << " of " << segment_->GetFileName()
              << " failed: " << e.what();
    response = EcIOResponse::FAILED;
  }
}

// Writes the parity blocks that a block-level or object-level rewrite left dirty in the cached
// objects, and has to run after it. Stripes that are not healthy or unused are not attempted.
void CodingRow::WriteBackParitiesForTruncate(int64_t new_object_commit_id) {
  std::set<int32_t> parity_stripes;
  for (int32_t s = data_blocks_; s < num_stripes_; ++s) {
    if (ec_state_holder_->IsStripeHealthyOrUnused(s)) parity_stripes.insert(s);
  }
  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  // The callback captures copies of these values instead of `this`, so it reads no field of the
  // row while stripes are recorded.
  EcStateHolder* state = ec_state_holder_;
  const int64_t object_no = object_no_;
  // Written stripes are recorded through the state holder's own mutex: the row is held.
  EcWritebackOperation writeback(
      segment_->GetFileName(), CodingRowsExecutor(), ec_state_holder_, segment_->lease_holder(),
      parity_stripes,
      [state, object_no, new_object_commit_id](int32_t stripe) {
        state->ReflectWrite(stripe, object_no, new_object_commit_id);
      },
      /*stripes_to_update_commit_id=*/{}, &objects, object_no_,
      ec_state_holder_->GetNumRequiredParityWrites(), new_object_commit_id,
      /*repair_overwrite=*/false, owner_name_);
  // The loop can succeed with the required number of parity writes, which may be fewer than were
  // attempted; that is why the result is checked stripe by stripe below.
  EcRetryLoop(segment_->GetFileName()).Run(writeback);
  const std::set<int32_t> successful = writeback.GetSuccessfulStripes();
  for (int32_t s : parity_stripes) {
    if (successful.contains(s)) continue;
    CachedObject* object = objects[static_cast<size_t>(s)];
    // No unwritten parity block stays dirty in the cache.
    if (object != nullptr) object->DiscardDataAndSnapshots(/*keep_data=*/false);
  }
}

// Moves the commit id of this row's object forward on stripes whose data stays as it is. The set
// of stripes to write is empty and the given ones go in as commit id updates, with all of them
// required. As no block is made dirty here, there is nothing to discard afterwards.
void CodingRow::WriteBackObjectCommitIds(const std::unordered_set<int32_t>& stripes,
                                         int64_t new_object_commit_id) {
  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  EcStateHolder* state = ec_state_holder_;
  const int64_t object_no = object_no_;
  EcWritebackOperation writeback(
      segment_->GetFileName(), CodingRowsExecutor(), ec_state_holder_, segment_->lease_holder(),
      /*stripes_to_write=*/{},
      [state, object_no, new_object_commit_id](int32_t stripe) {
        state->ReflectWrite(stripe, object_no, new_object_commit_id);
      },
      std::set<int32_t>(stripes.begin(), stripes.end()), &objects, object_no_,
      static_cast<int32_t>(stripes.size()), new_object_commit_id, /*repair_overwrite=*/false,
      owner_name_);
  EcRetryLoop(segment_->GetFileName()).Run(writeback);
}

}  // namespace kelvane
