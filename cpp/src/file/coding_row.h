// `CodingRow`: the unit in which a coded segment buffers, encodes and writes back its data:
// object r of every stripe file (k data objects, m parity objects). While the row lives it
// pins one cached object per stripe, records which block rows of which data stripes were
// written, loads what a partial write needs, encodes the parity and writes the row back.
//
// Block-level striping: in row r, block j of data stripe i holds the row's bytes from
// (j·k + i)·block_size. Object-level striping: data stripe i holds the row's bytes from
// i·object_size.
//
// When stripes are missing, outdated or unreadable, a row rebuilds their blocks from the
// others (Reed-Solomon decode, one block row at a time): into the cache as volatile data for
// readers, as dirty data for repairs (then written back), or into a caller's buffer.
//
// Created, looked up and destroyed only by the `CodingRowManager`; used through
// `CodingRowHolder` and `CodingRowReadReference`. Thread-safe as stated per method. Lock
// order: the manager's mutexes, `row_mutex_`, then `state_mutex_` or
// `referenced_objects_mutex_`; no row is locked while one of its inner mutexes is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/access_pattern.h"
#include "base/range.h"
#include "cache/block_marker.h"
#include "ec/ec_io_response.h"
#include "ec/reed_solomon_encoder.h"
#include "net/buffer_view.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace kelvane {

class CachedObject;
class CodedSegment;
class CodingRowManager;
class EcRepairMemoryHolder;
class EcStateHolder;
class Executor;
class FileStripe;
class ReadResultView;

// Pools of the rows, created on first use and never destroyed: "encode_and_writeback" (64
// threads: encode-and-write-back tasks), "ec_coding_rows" (`threads.coding_rows`: per-stripe
// steps of rows) and "ec_encoder" (hardware threads − 2, at least 2: encodes of block rows).
Executor* EncodeAndWritebackExecutor();
Executor* CodingRowsExecutor();
Executor* EcEncoderExecutor();

// The bytes of each stripe's object of row `object_no` that a row of a block-striped segment
// with file size `file_size` reserves and fills: whole block rows up to the file's end (0
// for a row that starts at or beyond it).
int64_t GetBytesInObject(int64_t file_size, int64_t object_size, int32_t block_size,
                         int32_t data_blocks, int64_t object_no);

class CodingRow {
 public:
  // `manager`, `ec_state_holder` and `segment` outlive the row. Throws std::out_of_range for
  // more than 64 data blocks and std::length_error for negative counts.
  CodingRow(CodingRowManager* manager, EcStateHolder* ec_state_holder, CodedSegment* segment,
            int64_t object_no, int32_t num_block_rows, int32_t data_blocks, int32_t code_blocks,
            int32_t block_size, bool block_striping, std::string owner_name);
  // Fatal while referenced or written back; releases the cached objects (mode 0).
  ~CodingRow();
  CodingRow(const CodingRow&) = delete;
  CodingRow& operator=(const CodingRow&) = delete;

  // ---- Cached objects ----
  // Pins object `object_no_` in every stripe's cache with `bytes_per_object` bytes the caller
  // reserved from the cache allocator. The cache's block-level hint is set for every stripe
  // when `all_stripes_flagged`, else only for parity stripes of encrypted caches.
  void AcquireCachedObjects(int64_t bytes_per_object, bool all_stripes_flagged,
                            std::optional<int64_t> truncate_epoch, AccessPattern access_pattern);
  // Hands a set epoch to every pinned object; nothing when unset. Takes
  // referenced_objects_mutex_.
  void SetExpectedTruncateEpoch(std::optional<int64_t> truncate_epoch);
  // Mode 0: unpin, keep cached (dropped when still dirty); 1: also drop when clean; 2: drop.
  // Takes referenced_objects_mutex_.
  void ReleaseCachedObjects(int32_t mode);
  // The pinned object of `stripe` (null after release). Takes referenced_objects_mutex_.
  CachedObject* GetCachedObject(int32_t stripe);

  // ---- Write marks (state_mutex_) ----
  // Records a write of data stripe `stripe` over block rows first..last. Throws
  // std::out_of_range ("bitset::test") for a stripe above 63 and a non-empty range before
  // anything changes.
  void MarkBlockRowsWritten(int32_t stripe, int32_t first_block_row, int32_t last_block_row,
                            bool ends_on_block_boundary = true);
  // Every block row holds all k data stripes and the last stripe was written to the row's end.
  bool IsComplete();
  bool IsDirty();
  bool IsEncoded();
  bool IsBlockRowWritten(int32_t block_row);
  // Clears the marks and the loaded block rows; drops the data stripes' block snapshots.
  void ClearWriteMarks();
  int32_t complete_block_rows();

  bool IsDoingWriteback() const { return doing_writeback_.load(); }
  bool HasReferences() { return references_.HasReferences(); }
  int32_t GetReferences() { return references_.GetReferences(); }
  int64_t GetObjectNo() const { return object_no_; }
  int64_t GetLastReleaseMs() const { return last_release_ms_.load(); }
  // Stamps the release time (realtime coarse ms), then drops one reference.
  void Unreference();
  void Reference() { references_.Increase(); }
  void LockRow() { row_mutex_.acquire(); }
  bool TryLockRow() { return row_mutex_.try_acquire(); }
  // May run on another thread than the one that locked the row: a write-back task takes
  // the row over from the thread that started it.
  void UnlockRow() { row_mutex_.release(); }

  // ---- Geometry (file sizes are segment-relative) ----
  int64_t GetDataBytesOnRow(int64_t file_size) const;
  int64_t GetNumBytesOnRowForStripe(int64_t file_size, int32_t stripe) const;
  // (bytes of file data in the row, per listed block row the bytes of each of the n stripes).
  std::pair<int64_t, std::vector<std::vector<int64_t>>> GetBlockRowLayout(
      int64_t file_size) const;

  // ---- Loading for writes (the caller holds the row) ----
  // Loads the block rows a write of `range_in_row` (offset from the row's first byte) needs
  // and returns those it loaded. Throws what the retry loop gives up with.
  std::vector<int32_t> LoadBlockRowsIfRequired(int64_t file_size, const Range& range_in_row);
  // LoadBlockRowsIfRequired; with fast overwrites on, the old content of the loaded block
  // rows' present data blocks is kept as snapshots for an in-place parity update.
  void LoadBlockRowsForWrite(int64_t file_size, const Range& range_in_row);
  // Loads block rows first..last of the data stripes through the EC retry loop.
  void PreloadBlockRows(int64_t file_size, int32_t first_block_row, int32_t last_block_row);

  bool IsStripeEncrypted(int32_t stripe) const;
  bool IsStripeInBaseFileMode3Or4(int32_t stripe) const;

  // ---- Encode and write-back (the caller holds the row unless said) ----
  // Locks the row unless `row_locked`, encodes and writes back a dirty row under a lease
  // reference (taken unless `lease_held`), and always ends with the manager's ReleaseRow.
  // Throws what taking the lease, the encode or the write-back throws (after the release).
  void EncodeAndWriteback(bool trigger_commit, bool row_locked, bool lease_held);
  // The encode and write-back itself; expects the row lock and a lease reference held.
  void EncodeAndWritebackUnLocked();
  // Rewrites the row's data blocks that hold the legacy encrypted zero block (zeros encrypted
  // at object 0) as zeros, marks one present block of every block row with absent data blocks,
  // and encodes and writes back when anything changed (the answer). `size` is the segment's
  // data size. Expects the row lock and a lease reference held.
  bool ConvertEcEncryption(int64_t size);
  // The stripe filter of Encode that takes every data block as it is now.
  static constexpr int32_t kEncodeAllStripes = -1;
  // Computes the parity blocks of every written block row, in chunks that this thread and
  // helper tasks on "ec_encoder" take in turn (this thread waits only for chunks a helper
  // took); a data block missing from the cache counts as zeros. With a data stripe as filter, only that
  // stripe's blocks are taken as they are now; every other data stripe whose new data have
  // not been sent codes with its content before the pending writes (its snapshot, or zeros
  // where it held nothing). Fatal for a filter that is no data stripe.
  void Encode(int32_t stripe_filter = kEncodeAllStripes);
  // The in-place update of a row holding stored data: for each dirty data stripe in turn,
  // encodes against the others' old content and writes that stripe and all parity stripes
  // under the next object commit id (the other data stripes only move their commit id);
  // then FinishWriteback. Throws what the retry loop gives up with.
  void EncodeAndWritebackPerStripe();
  // Writes the encoded row to its stripes under a new object commit id; then FinishWriteback.
  void WriteBackRow();
  // Cleans the objects of failed stripes, passes the size record up when a stripe failed,
  // clears the marks and records the row as written on the current commit id.
  void FinishWriteback(const std::set<int32_t>& successful_stripes);

  // ---- Recovery (coding_row_recovery.cc; the caller holds the row) ----
  // (stripe, block row, whether the block stands for a padding block, block_size_ bytes valid
  // during the call, bytes of file data in the block).
  using RecoveredBlockCallback =
      std::function<void(int32_t, int32_t, bool, char*, int64_t)>;
  // Decodes block rows first..last with `erasures` (and the lowest other stripes, up to m)
  // treated as erased and hands each block of `stripes_to_recover` to `callback`, in block
  // row order. Survivors are read from the cached objects (loaded by the caller); a survivor
  // missing there counts as erased. With `verify`, readable stripes decoded along are checked
  // against their stored blocks. An encrypted row is checked for its zero-block form (legacy
  // rows warn once and are decoded in legacy form). Throws EcErrorException EPERM
  // CONSISTENCY_CHECK_SEGMENT_INCONSISTENT for a code word matching neither form or failing
  // verification (counted in inconsistent_erasure_coding), EAGAIN
  // TOO_MANY_STRIPES_UNAVAILABLE when more than m stripes cannot be used. Fatal for a row not
  // encoded or more than m erasures passed in.
  void RecoverBlocks(int64_t file_size, const std::vector<int32_t>& stripes_to_recover,
                     const std::vector<int32_t>& erasures, int32_t first_block_row,
                     int32_t last_block_row, bool verify, const RecoveredBlockCallback& callback);
  // Rebuilds the blocks first..last of `stripes` into their cached objects as volatile (not
  // dirty) data.
  void RecoverToVolatile(int64_t file_size, const std::vector<int32_t>& stripes,
                         int32_t first_block_row, int32_t last_block_row);
  // Recovers [offset, offset + length) (inside one block) of stripe `stripe_no`'s object into
  // `buffer`, reading the other stripes' blocks itself; an encrypted stripe delivers its whole
  // block. Returns the bytes, 0 when the stripe holds no data there, -1 with more than m
  // stripes unreadable.
  int64_t RecoverToBuffer(int32_t stripe_no, int64_t offset, int64_t length, char* buffer);
  // `stripes_to_recover` joined with the stripes the state does not count as usable. Throws
  // EcErrorException EIO TOO_MANY_STRIPES_LOST, or EAGAIN TOO_MANY_STRIPES_UNAVAILABLE when
  // unknown stripes may still come back, once an appended stripe makes it longer than m.
  std::vector<int32_t> GetEffectiveErasures(const std::vector<int32_t>& stripes_to_recover);
  // A pooled block for the block row of the stripe; for an encrypted stripe with encrypting
  // operations at this row's position (object 0 with `legacy_zero_block`), so that zero-filling
  // it gives the encrypted zero block.
  BufferView CreateBlockBuffer(int32_t stripe_no, int32_t block_row, bool legacy_zero_block);

  // ---- Loading for recovery and repair (coding_row_recovery.cc) ----
  // Loads [offset, offset + length) of the objects of the healthy or unused stripes in
  // [first_stripe, end_stripe) in parallel; appends every stripe of the range not loaded to
  // `erasures` (marking outdated and lost answers in the state).
  void LoadStripesToCache(int64_t offset, int64_t length, int32_t first_stripe,
                          int32_t end_stripe, std::vector<int32_t>* erasures);
  // Makes block rows first..last readable from the cached objects (data stripes first when
  // `data_first`), rebuilding up to m unreadable stripes; false with more.
  bool EnsureBlockRowsRecovered(int64_t size, int32_t first_block_row, int32_t last_block_row,
                                bool data_first);
  // EnsureBlockRowsRecovered for the block of `offset`, then ReadBlockOfRecoveredRow.
  // Returns `length`, or -1 when the block cannot be recovered.
  int64_t ReadRecoveredBlock(int32_t stripe, int64_t offset, int64_t length, int64_t size,
                             ReadResultView* view);
  // Delivers [offset, offset + length) (at most a block) of the stripe's cached object, whose
  // block rows were recovered, into `view` (zeros where the object holds nothing). Returns
  // `length`, or -1 (logged, counted) when the object cannot serve it.
  int64_t ReadBlockOfRecoveredRow(int32_t stripe, int64_t offset, int64_t length,
                                  ReadResultView* view);
  // Loads the row's bytes of every stripe outside `erasures` for a segment of `size` bytes;
  // appends the stripes that failed. Throws PosixErrorException ENOENT for a deleted file,
  // EcErrorException EIO TOO_MANY_STRIPES_NOT_HEALTHY or EAGAIN TOO_MANY_STRIPES_UNAVAILABLE
  // with fewer than k stripes loaded.
  void LoadForRepair(int64_t size, const std::vector<FileStripe*>& stripe_files,
                     std::vector<int32_t>* erasures);
  // Rebuild and catch-up: effective erasures, load, repair, write back; returns the repaired
  // stripes whose write-back failed.
  std::vector<int32_t> RecoverRow(const std::vector<int32_t>& stripes_to_repair,
                                  const std::vector<int32_t>& other_stripes, int64_t size,
                                  int64_t commit_id, const std::vector<FileStripe*>& stripe_files);
  // The restore of a row: RebuildRow when more than m stripes are to be restored, else
  // RepairRow; then the write-back.
  std::vector<int32_t> RecoverRowForRestore(const std::vector<int32_t>& stripes_to_repair,
                                            const std::vector<int32_t>& other_stripes,
                                            int64_t size, int64_t commit_id,
                                            const std::vector<FileStripe*>& stripe_files);

  // ---- Truncation (coding_row_truncate.cc; the caller holds the row and a lease reference) ----
  // Object-level striping: recomputes, into the parity objects (dirty), the parity blocks of a
  // row whose data now end `bytes_on_eof_stripe` bytes into data stripe `eof_stripe`, from the
  // preloaded blocks of the data stripes before it and zeros after the end. Throws
  // PosixErrorException EOPNOTSUPP "Encrypted EC object-level striping unsupported" for an
  // encrypted stripe and KelvaneException when a preloaded block is missing.
  void RewriteParitiesForObjectLevelTruncate(int32_t eof_stripe, int64_t bytes_on_eof_stripe);
  // Block-level striping: recomputes the parity blocks of the block row that holds the new end
  // (stored blocks of up-to-date stripes, rebuilt blocks of the others, zeros after the end):
  // into the parity objects (dirty) for plain stripes; encrypted parity stripes are written
  // and truncated at once with `truncate_arg` and `commit_id` (their outcomes in `responses`,
  // k + m slots; a stripe already SUCCESS is not written again). False when this attempt
  // cannot succeed (too few writable stripes, a block that cannot be rebuilt, a parity block
  // the cache refused): the caller refreshes the state and tries again.
  bool RewriteParitiesForBlockLevelTruncate(int32_t eof_stripe, int64_t bytes_on_eof_stripe,
                                            int64_t truncate_arg, int64_t commit_id, bool flag,
                                            const std::string& lease_name,
                                            std::vector<EcIOResponse>* responses);
  // The same for a file without encryption (fatal for an encrypted eof stripe).
  bool RewriteParitiesForBlockLevelTruncate(int32_t eof_stripe, int64_t bytes_on_eof_stripe);
  // Writes the rewritten parity objects of the UNUSED or HEALTHY parity stripes under
  // `new_object_commit_id`; the parity stripes that were not written lose their cached blocks.
  // Throws what the retry loop gives up with.
  void WriteBackParitiesForTruncate(int64_t new_object_commit_id);
  // Moves the row's object commit id of `stripes` to `new_object_commit_id` without data (a
  // stripe without one counts as done). Throws what the retry loop gives up with.
  void WriteBackObjectCommitIds(const std::unordered_set<int32_t>& stripes,
                                int64_t new_object_commit_id);

  // ---- Repair (coding_row_repair.cc; the caller holds the row) ----
  // Decodes every block row with data (verified), writes the blocks of `stripes_to_repair`
  // into their cached objects as dirty data; returns the stripes that got a block with data.
  std::unordered_set<int32_t> RepairRow(int64_t file_size,
                                        const std::vector<int32_t>& stripes_to_repair,
                                        const std::vector<int32_t>& erasures);
  // A row whose stripes hold different versions: finds k stripes that agree with the others
  // (at most one disagreement, none with a stripe unavailable) and repairs from them. Throws
  // EcErrorException (TOO_MANY_STRIPES_UNAVAILABLE EPERM or EAGAIN; INCOMPLETE_REPAIR EIO
  // "... cannot be recovered. Please delete. ...").
  std::unordered_set<int32_t> RebuildRow(int64_t commit_id, int64_t file_size,
                                         const std::vector<int32_t>& stripes_to_repair,
                                         const std::vector<int32_t>& unavailable);
  // Writes the repaired stripes back under `commit_id` (one attempt); returns the ones that
  // failed, their cached data dropped. When the attempt or the reading of its results throws,
  // every repaired stripe counts as failed. Throws EcErrorException INCOMPLETE_REPAIR (EPERM
  // for good, EAGAIN while stripes may come back) when a stripe of `must_succeed` failed, and
  // the attempt's PosixErrorException ENOENT for a deleted file.
  std::vector<int32_t> WriteBackAfterRepair(int64_t commit_id,
                                            const std::unordered_set<int32_t>& repaired,
                                            const std::vector<int32_t>& stripes_to_repair,
                                            const std::vector<int32_t>& must_succeed,
                                            const std::vector<int32_t>& effective_erasures);

 private:
  // One block row's attempt of RecoverBlocks; false when it must be redone: in legacy form
  // (`*legacy` set), or without the survivors it lists in `*unusable`.
  bool RecoverBlockRow(int32_t block_row, bool encrypted, bool verify, bool* legacy,
                       std::vector<int32_t> erasures_to_repair,
                       const std::vector<int32_t>& erasures,
                       const std::vector<int32_t>& stripes_to_recover,
                       const std::vector<int64_t>& bytes_on_row,
                       const std::vector<CachedObject*>& objects,
                       const RecoveredBlockCallback& callback, std::vector<int32_t>* unusable);
  // One write-truncate of an encrypted parity stripe with its block of `holder`; the outcome
  // goes to responses[stripe] (nothing thrown).
  void WriteTruncateEncryptedStripe(int32_t stripe, int32_t eof_block_row,
                                    EcRepairMemoryHolder* holder, bool flag, int64_t commit_id,
                                    int64_t truncate_arg, const std::string& lease_name,
                                    std::vector<EcIOResponse>* responses);
  // Compares the decoded blocks of readable stripes decoded along with their stored ones.
  void VerifyRecoveredBlocks(EcRepairMemoryHolder* holder,
                             const std::vector<int32_t>& erasures_to_repair,
                             const std::vector<int32_t>& erasures,
                             const std::vector<int64_t>& bytes_in_block, int32_t block_row,
                             const std::vector<CachedObject*>& objects);

  // Whether any stripe holds an object of this row. A row marked written before its first
  // write-back (the idle write-back marks it) has nothing stored to keep consistent: it is
  // written whole, not stripe by stripe.
  bool HoldsStoredData();
  // The preload step: true when block rows first..last of every data stripe are in the cache.
  // Data stripes that are not UNUSED or HEALTHY are not read and count as failed.
  bool PreloadStep(int64_t file_size, int32_t first_block_row, int32_t last_block_row);
  std::vector<int32_t> LoadBlockRowsBlockStriped(int64_t file_size, int64_t bytes_in_row,
                                                 const Range& range_in_row);
  std::vector<int32_t> LoadBlockRowsObjectStriped(int64_t file_size, const Range& range_in_row);
  // Under state_mutex_: the block rows with written data stripes.
  std::vector<int32_t> WrittenBlockRows();
  // Encode with `unsent_stripes`: the data stripes (bits) whose new data are not on their
  // devices yet.
  void EncodeStripes(int32_t stripe_filter, uint64_t unsent_stripes);
  // The n blocks of block row `block_row` an encode codes from and into, data stripes first,
  // into `blocks`; `keep` gets the views that keep them alive. `old_content`: data stripes
  // (bits) that code with their content before the pending writes; `snapshots`: those of
  // them with a snapshot of this block row.
  void GatherBlockRow(int32_t block_row, const std::vector<CachedObject*>& objects,
                      uint64_t old_content, uint64_t snapshots, char** blocks,
                      std::vector<BufferView>* keep);
  // Codes the parity blocks of one block row from its gathered blocks.
  void EncodeBlockRow(int32_t block_row, char* const* blocks);
  // A block that reads as zeros on data stripe `stripe` in block row `block_row`, as the
  // stripe's cache holds it: zeros, or for an encrypted stripe the encryption of zeros at
  // that block (at object 0 with the legacy option).
  BufferView ZeroBlock(int32_t stripe, int32_t block_row);
  // A copy of the pinned objects, taken under referenced_objects_mutex_.
  std::vector<CachedObject*> ObjectsSnapshot();
  int64_t object_size() const { return static_cast<int64_t>(num_block_rows_) * block_size_; }
  int64_t row_start() const { return object_no_ * data_bytes_in_coding_row_; }

  ReferenceCount references_;
  CodingRowManager* const coding_row_manager_;
  EcStateHolder* const ec_state_holder_;
  CodedSegment* const segment_;
  const int64_t object_no_;
  const int32_t num_block_rows_;
  const int32_t data_blocks_;
  const int32_t code_blocks_;
  const int32_t num_stripes_;
  const int32_t block_size_;
  const bool block_striping_;
  const int64_t data_bytes_in_coding_row_;
  const int64_t data_bytes_per_block_row_;
  uint64_t full_block_row_mask_ = 0;
  std::atomic<int64_t> last_release_ms_{0};

  Mutex state_mutex_;
  int32_t complete_block_rows_ = 0;      // guarded by state_mutex_
  bool dirty_ = false;                   // guarded by state_mutex_
  bool encoded_ = true;                  // guarded by state_mutex_
  bool row_end_written_ = false;         // guarded by state_mutex_
  std::vector<uint64_t> written_stripes_;  // guarded by state_mutex_; per block row
  // Per block row the data stripes with a block snapshot. Guarded by state_mutex_.
  std::vector<uint64_t> snapshotted_stripes_;
  std::atomic<bool> doing_writeback_{false};
  bool nothing_to_load_ = false;         // guarded by row_mutex_
  BlockMarker loaded_block_rows_;        // guarded by row_mutex_ (cleared under state_mutex_)
  const std::string owner_name_;

  Mutex referenced_objects_mutex_;
  std::vector<CachedObject*> referenced_objects_;  // guarded by referenced_objects_mutex_

  // A semaphore, not a mutex: the lock passes between threads with the row's write-back.
  std::binary_semaphore row_mutex_{1};
  ReedSolomonEncoder encoder_;
};

}  // namespace kelvane
