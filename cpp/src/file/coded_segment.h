// `CodedSegment`: the segment of an erasure-coded file: k data stripes and m parity stripes,
// data stripes first. Besides what every segment has (BaseSegment), it owns the stripes'
// erasure-coding state (`EcStateHolder`), the lease on all stripes (`EcLeaseHolder`) and the
// open coding rows (`CodingRowManager`); it fetches the stripes' states from the devices,
// derives and repairs the segment size from the stripes' answers and reports its health.
// Writes go through coding rows after the segment was prepared (lease on all stripes,
// repairs, periodic write-back); written rows are flushed (encoded, written back) and
// committed by Sync, Flush, write-through writes and the coding-row manager's asynchronous
// triggers. Reads take each piece from the data stripe that holds it and rebuild pieces of
// unusable stripes from their coding row; a segment an interrupted writer left behind is
// restored to one commit before it is written. A truncate cuts every stripe under a new commit
// id after the row the new end cuts has its parity rewritten. Maintenance catches outdated
// stripes up, rebuilds lost or replaced stripes from the others, rebuilds single rows,
// converts rows of the legacy zero-block encryption and answers the rebuild state.
//
// Owned by the file layer's FileSegment; `Close` runs before destruction. Thread-safe.
// The one lock order of a segment, outermost first: `truncate_mutex_`, `flush_mutex_`,
// `segment_mutex_` (methods ending in `Unmutexed` expect it held), the coding-row manager's
// `access_mutex_` and `mutex_`, a row's `row_mutex_` and inner mutexes, the lease holder's
// mutexes, the state holder's mutex, the base's record mutex (`mutex_`), the open-file
// table's lock. Paths that hold rows never take `flush_mutex_` or `segment_mutex_`: rows
// record written stripes through the state holder's own mutex, and a write-through write
// releases its row before it takes `flush_mutex_`. The preparations take `flush_mutex_`
// and `segment_mutex_` for each attempt only and wait between attempts without them. The
// maintenance flag
// (`repair_in_progress_`) is read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/kelvane_exception.h"
#include "ec/ec_io_response.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_state_holder.h"
#include "file/coding_row_holder.h"
#include "file/coding_row_manager.h"
#include "io/base_segment.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace kelvane {

class Executor;
class FileSizeUpdater;
class OpenFileInfo;
class RpcControl;

// Process-wide pools, created on first use and never destroyed: "ec_stripes" (every
// operation on all stripes of a coded segment) and "ec_stripes_async" (asynchronous
// flush-and-commits).
Executor* EcStripesExecutor();
Executor* EcAsyncStripesExecutor();

// Fills the response with the file's size and truncate epoch as the metadata service knows
// them; throws PosixErrorException or KelvaneException when they cannot be had.
using FileSizeRetriever = std::function<void(pbrpc::OSDWriteResponse*)>;

class CodedSegment : public BaseSegment {
 public:
  // `segment_index` is the segment's place in the file's layout: it keys the segment's
  // lease and state texts in the open-file record. `file_size_updater` and
  // `open_file_info` may be null; `object_completion` (segment object numbers) may be empty.
  // Throws KelvaneException "EC with object level striping is not available yet" for object
  // level striping while the option `object_level_ec` is off. The geometry (segment length a
  // multiple of k x object size, object size a multiple of the block size) is the caller's to
  // check; a broken one is fatal.
  CodedSegment(const std::string& owner_name, const BaseFileFactory& factory,
               FileSizeUpdater* file_size_updater, std::string file_name, int32_t segment_index,
               int64_t segment_offset, int64_t segment_max_length, int64_t object_size,
               int32_t block_size, int32_t replication_factor, int64_t max_open_coding_rows,
               int32_t required_code_stripe_writes, const pbrpc::DistributionSchema& schema,
               bool writeable, std::shared_ptr<OpenFileInfo> open_file_info, int32_t ec_version,
               std::function<void(int64_t)> object_completion,
               FileSizeRetriever file_size_retriever);
  // Fatal while an asynchronous flush-and-commit is queued or running.
  ~CodedSegment() override;

  // ---- Sizes ----
  // Sets every stripe's size for `segment_size` at `truncate_epoch` and the segment's record;
  // tells the listener. Never reports corrected stripe sizes: both flags are cleared.
  void InitializeFileSize(int64_t segment_size, int64_t truncate_epoch, bool fix,
                          bool* wrong_size_found, bool* second_flag) override;
  // The segment is new and empty: every stripe UNUSED at commit id 0, sizes known.
  void MarkFileSizeKnown() override;
  void UpdateFileSizeFromStorage() override {}
  // MarkFileSizeKnown, then every stripe's file learns that it was just created.
  void SetFileHasJustBeenCreated() override;
  // The newer of the segment's record and the metadata service's (clipped to the segment).
  // Throws PosixErrorException (the service's errno, or EAGAIN for other failures).
  SegmentFileSizeRecord GetLatestFileSize();
  // Applies the stripes' answers gathered while the lease was taken (one slot per stripe):
  // sizes from healthy data stripes, lagging truncate epochs demoted, the metadata size
  // (once per lease) when a data stripe is unusable. Expects segment_mutex_ held.
  void ApplyFileSizeUpdates(const WriteResponses& responses);
  // Truncates every answered stripe whose size or epoch differs to `size` at `epoch` with
  // `commit_id`, then sets the segment's record. Throws PosixErrorException EPERM for
  // encrypted files and KelvaneException when a stripe cannot be truncated. Expects
  // segment_mutex_ held.
  void TruncateStripesForRestore(int64_t size, int64_t epoch, int64_t commit_id,
                                 const WriteResponses& responses);
  // Adopts `record` when it is newer than the segment's and gives every stripe's cache the
  // stripe size for it. Takes the record mutex.
  void ApplyLatestFileSize(const SegmentFileSizeRecord& record);
  // Up-to-date stripes whose object commit ids or local size do not match `size`.
  std::vector<int32_t> GetIncompleteStripes(int64_t size);
  void SetSegmentFileSizeAndNotify(int64_t size, int64_t epoch);
  void PropagateFileSizeRecord();
  // One stripe's erasure-coded truncate under the lease; the outcome goes to `*result`.
  void TruncateStripeOnStorage(int32_t stripe, int64_t stripe_length, int64_t epoch,
                               int64_t commit_id, bool repair_overwrite, EcIOResponse* result);

  // ---- Stripe states ----
  // Every stripe's getEcState in parallel; replaces the held states (merge with checks).
  // Throws what the state holder's Update throws. Expects segment_mutex_ held.
  void UpdateEcStateUnmutexed();
  // Takes segment_mutex_, then UpdateEcStateUnmutexed.
  void UpdateEcState() override;
  // Fresh states of `stripes` merged into the held ones. Takes segment_mutex_; throws
  // std::out_of_range for a stripe number outside the segment before anything is sent.
  void RefreshEcState(const std::vector<int32_t>& stripes);
  // One asynchronous getEcState; `*out` is filled before `callback` runs (once).
  void RetrieveEcStateFromStorage(int32_t stripe, StripeState* out,
                                  std::function<void()> callback);
  // One synchronous getFileSize: state, size answer and the ungracefully-closed flag.
  void RetrieveStripeFileSizeAndEcState(int32_t stripe,
                                        std::optional<pbrpc::OSDWriteResponse>* response,
                                        StripeState* out, int32_t* ungracefully_closed);
  // All stripes' sizes and states in parallel; installs the states and demotes healthy
  // stripes with a lagging truncate epoch. Both vectors have k + m slots.
  void RetrieveFileSizeAndEcStateFromStorage(WriteResponses* responses,
                                             std::vector<int32_t>* ungracefully_closed);
  // Every stripe UNUSED at commit id 0; the stripes' cached sizes emptied.
  void InitializeEmptyEcState();
  // The state dump; loads the state first when none is held.
  std::string GetEcStateString() override;
  // {"redundancy": "EC<k>+<m>", "segment_start_offset", "segment_length", "status",
  // "details"}; loads the state first when none is held.
  nlohmann::json GetHealth() override;

  // ---- Preparation for writes and reads ----
  // "Prepare for write" in the EC retry loop: returns a reference on the lease on all
  // stripes, with the segment repaired and the periodic write-back started. Each attempt
  // takes flush_mutex_ and segment_mutex_ (the caller holds neither, nor a row); the waits
  // between attempts hold neither. Throws what the retry loop gives up with (EIO after the
  // interactive attempts), EcErrorException EIO TOO_MANY_STRIPES_LOST, what the restore throws, and what the lease acquisition and the repairs throw; the lease
  // is released on every failure.
  EcLeaseReference EnsureWriteable();
  // One attempt: true with `*lease` filled when the segment is writeable, false when it is
  // blocked (lease released). Expects flush_mutex_ and segment_mutex_ held.
  bool EnsureAvailableDevices(EcLeaseReference* lease);
  // "Prepare for read" in the EC retry loop; answers whether the segment was prepared for
  // writing. Each attempt takes segment_mutex_ (the caller holds none of the segment's
  // locks). Throws EcErrorException EIO "File was opened read-only" (a read-only handle on a
  // segment that needs a restore), EAGAIN "Not enough data devices available for reading on
  // file ..." (with `throw_if_unreadable`), and EIO TOO_MANY_STRIPES_LOST.
  bool EnsureReadable(bool throw_if_unreadable);
  // One attempt of EnsureReadable with segment_mutex_ held through `lock`; the lock is given
  // up and taken again after flush_mutex_ for a repair: one attempt of the write preparation
  // in one lease round (a segment unreadable for a read-write handle).
  bool EnsureReadableUnmutexed(MutexLock* lock, bool throw_if_unreadable);
  // Commits again, at the current commit id, the ungracefully closed stripes that are
  // otherwise sound and whose objects agree with their rows' versions (also when every
  // stripe was closed so). Expects segment_mutex_ held.
  void FixUngracefullyClosedStripes();
  bool prepared_for_write();

  // ---- Reads (coded_segment_read.cc) ----
  // "Read" in the EC retry loop: ReadOnce until it succeeds; then `callback` (may be empty)
  // with the bytes. Throws EcErrorException EIO TOO_MANY_STRIPES_UNAVAILABLE "Reading from
  // segment ..." (counted in aborted_reads) when more than m stripes are outdated or lost,
  // and what the retry loop and the preparation give up with. Takes no lock across a piece.
  int64_t Read(int64_t object_no, const Range& range, ReadResultView* result, bool odirect,
               IoCallback callback, AccessPattern pattern, BlockMarkerView* read_blocks) override;
  // One attempt: the bytes of `range` of segment object `object_no` below the segment's size
  // (the rest of the view zero-filled), or -1 after a stripe failed and its piece could not
  // be rebuilt. A readable segment is answered without segment_mutex_; otherwise the read
  // preparation takes it. Holds the row's read handle (a read reference or the locked row)
  // while it reads.
  int64_t ReadOnce(int64_t object_no, const Range& range, ReadResultView* result, bool odirect,
                   AccessPattern pattern);
  // One piece of an up-to-date stripe into `result` at `offset_in_read`: its bytes, a short
  // answer counted (and zero-filled) up to the segment's size, or -1 when the stripe failed
  // (HandleReadError applied). Under RPC retry mode only-redirect.
  int64_t ReadStripePiece(int32_t stripe, const Range& piece, bool odirect,
                          ReadResultView* result, int64_t offset_in_read, AccessPattern pattern,
                          int64_t segment_size, int64_t stripe_object_no,
                          int64_t expected_object_commit_id, int64_t piece_start);
  // Logs "Failed to read file ..." at level 6 and marks the stripe OUTDATED or LOST by the
  // error's class. Takes the state holder's mutex only.
  void HandleReadError(int32_t stripe, const ErrorResponseException& error);
  // Throws KelvaneException "EC underlays not implemented yet".
  int64_t ReadDirtyAndDiscard(int64_t object_no, const Range& range, ReadResultView* result,
                              BlockMarkerView* read_blocks, bool discard) override;
  // Prefetches the objects of the row of `object_no` on every up-to-date data stripe;
  // `callback` gets the total once all ended. Returns the objects to the row's end.
  int32_t Prefetch(int64_t object_no, IoCallback callback) override;
  // The base's range prefetch on a readable segment; every failure is recorded as the
  // prefetch's error, nothing leaves it.
  void Prefetch(PrefetchOperation::Range range) override;

  // ---- Restore (coded_segment_restore.cc) ----
  // Takes the lease (fast) and restores the segment when its state asks for it, else applies
  // the stripes' sizes. Expects flush_mutex_ and segment_mutex_ held. Throws what the lease,
  // the restore and the lost check throw; other failures become EcErrorException EIO
  // INCOMPLETE_REPAIR "File <file> cannot be restored: ...".
  EcLeaseReference EnsureRepairable();
  // Takes flush_mutex_ and segment_mutex_, runs EnsureRepairable in interactive retry mode;
  // ENOENT and EAGAIN pass, EIO becomes "Error during restore file ...", others "Unexpected
  // error for file ..." (both EcErrorException EPERM INCOMPLETE_REPAIR).
  EcLeaseReference EnsureRepairableLocked();
  // Brings every stripe back to one commit after an interrupted writer: rows rolled forward or
  // back, stripes truncated to the restore size, all available stripes committed, the file
  // size updater told. Expects flush_mutex_, segment_mutex_ and the lease held; opens rows
  // without waiting for a flush-and-commit (none can run while flush_mutex_ is held).
  void RestoreUnmutexed(const WriteResponses& answers);
  // Buffers the range in the row's data stripe objects, block by block; a direct or
  // synchronous write (by the first stripe's policy) is written back and committed before it
  // returns. Throws ErrorResponseException NOT_IMPLEMENTED for `deallocate`, EINTR when the
  // operation is interrupted between blocks, and what the preparation and a write-through
  // flush-and-commit throw. Takes no lock of the segment across the row.
  void Write(int64_t object_no, const Range& range, const char* data, bool sync, bool odirect,
             IoCallback callback, bool deallocate, std::optional<int64_t> expected_truncate_epoch,
             AccessPattern pattern) override;
  // Flush-and-commit, then syncFile on the stripes when anything was written, is uncommitted
  // or was committed since the last syncFile.
  void Sync() override;
  // Flush-and-commit; with no open row and nothing to commit it takes no lease and sends
  // nothing.
  void Flush() override;
  // Freezes every UNUSED or HEALTHY stripe at the current commit id. Throws EcErrorException
  // EIO "Cannot freeze <file>: uncommitted writes" while a commit is pending.
  void Freeze() override;
  // ---- Truncation (coded_segment_truncate.cc) ----
  // Cuts every stripe to its length for `new_segment_size` under the current commit id + 1 at
  // `truncate_epoch`, after the parity of the row the new end cuts was rewritten; stripes that
  // could not be cut end OUTDATED; commits and records the size. Waits (interruptibly, EINTR
  // "Operation interrupted <file>") while too few stripes answer. Throws EcErrorException EIO
  // TOO_MANY_STRIPES_NOT_HEALTHY "Cannot truncate ..." when waiting cannot help, EIO
  // TOO_MANY_STRIPES_UNAVAILABLE "Cannot Truncate file ..." after more than 3 passes in
  // interactive mode, PosixErrorException EOPNOTSUPP for an encrypted object-level striped
  // segment, and what the lease, the preparation and the commit throw. Takes truncate_mutex_
  // for the whole call, flush_mutex_ and segment_mutex_ only for the preparations and the
  // commit, and rows only without segment_mutex_.
  void Truncate(int64_t new_segment_size, int64_t truncate_epoch) override;
  // The parity rewrite of a truncate from `current_size` to `new_size` at `commit_id`, given
  // every stripe's new length; encrypted parity stripes are written and truncated at once with
  // `truncate_arg` (the truncate epoch), their outcomes in `responses`. Holds one row at a time.
  void RewriteParitiesForTruncate(int64_t current_size, int64_t new_size, bool encrypted,
                                  int64_t commit_id, int64_t truncate_arg,
                                  const std::vector<int64_t>& stripe_sizes,
                                  std::vector<EcIOResponse>* responses);
  // Rewrites the parity of block-striped row `row` in the EC retry loop until it succeeds
  // (refreshing the stripe states between attempts) and writes plain parities back at
  // `commit_id`. Takes the row; the caller holds a lease reference and no segment lock.
  void RewriteParitiesForBlockLevelTruncate(int32_t eof_stripe, int64_t row,
                                            int64_t bytes_on_eof_stripe, int64_t commit_id,
                                            bool encrypted, int64_t truncate_arg,
                                            std::vector<EcIOResponse>* responses);
  // Encrypted files: reads the block row before the one holding the new last byte of a size
  // `new_size` and writes it back (through Read and Write); nothing otherwise.
  void RewriteBlockRowBeforeTruncate(int64_t new_size);
  // ---- Catch-up (coded_segment_catchup.cc) ----
  // Takes a lease reference (EnsureRepairableLocked), flushes and commits our rows, then runs
  // CatchUpUnmutexed under flush_mutex_ and segment_mutex_. Returns at once when another
  // client holds the lease (LEASE_LOCKED); TOO_MANY_STRIPES_UNAVAILABLE with m or fewer lost
  // stripes leaves as EAGAIN; other failures propagate (EPERM ones logged).
  void CatchUp(const std::vector<int32_t>& stripes) override;
  // Brings the OUTDATED stripes to the current commit: sizes and states read again, stripes
  // too long cut, stripes of another truncate epoch and disabled ones reset, the rows they
  // miss rebuilt, the repaired stripes committed, the file-size updater told once none is outdated. `stripes`
  // must be up to date afterwards: EcErrorException EAGAIN CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE
  // before anything is sent when one is LOST or UNKNOWN, CATCHUP_DID_NOT_YIELD_HEALTHY at
  // the end; what VerifyCanRead, the row rebuild and the commit throw. `quiet` drops the
  // completion line. Expects flush_mutex_, segment_mutex_ and a lease reference held.
  void CatchUpUnmutexed(const std::vector<int32_t>& stripes, bool quiet);
  // ---- Stripe rebuild (coded_segment_rebuild.cc) ----
  // Empties the stripes of `stripe_mask` (bit s: stripe s) on their storage services and
  // refills them from the others (catch-up): stripes that hold no object commit ids together,
  // then every other stripe alone. Throws PosixErrorException EINVAL for bits outside the
  // segment, EcErrorException EIO TOO_MANY_STRIPES_UNAVAILABLE for more stripes than m,
  // PosixErrorException EPERM "Trying to write on a read-only file handle." for a segment that
  // is not writeable, and what RebuildStripesUnmutexed and the lease throw. Takes
  // flush_mutex_, then segment_mutex_, for the whole rebuild.
  void RebuildStripes(int64_t stripe_mask) override;
  // The rebuild of `stripes` (not empty): nothing for a segment never committed and empty
  // (EPERM TOO_MANY_STRIPES_LOST when it is not empty); the outdated stripes caught up first
  // when the others cannot carry the rebuild (EPERM or EAGAIN TOO_MANY_STRIPES_NOT_HEALTHY
  // when still not); each stripe reset (REBUILD_SPECIFIC_STRIPE_NOT_AVAILABLE EPERM, ENOENT or
  // EAGAIN when one cannot be), then caught up. Expects flush_mutex_, segment_mutex_ and a
  // lease reference held.
  void RebuildStripesUnmutexed(const std::vector<int32_t>& stripes, bool quiet);
  // ---- Consistency check (coded_segment_consistency.cc) ----
  // The explicit check with repair: a lease reference (EnsureRepairableLocked), our rows
  // written back, then PerformConsistencyCheck under flush_mutex_ and segment_mutex_ in
  // interactive retry mode with the size refreshed. Always throws: EcErrorException EAGAIN
  // TOO_MANY_STRIPES_NOT_HEALTHY "Skipping consistency check for ..." (before any lock of the
  // segment) while a stripe is LOST or UNKNOWN, else what PerformConsistencyCheck throws; every
  // outcome but a skip and an EAGAIN is logged as a warning.
  void CheckConsistencyAndRepair(int64_t modification_time,
                                 const std::vector<int64_t>& replica_set_versions) override;
  // Checks every row of the segment's size and rebuilds the inconsistent stripes when there
  // are no more than m. Always throws an EcErrorException whose code is the verdict:
  // CONSISTENCY_CHECK_SEGMENT_REPAIRED, _INCONSISTENT (more than m, or the repair failed),
  // _UNDECIDED or _SKIPPED (empty, not regenerated, too few regenerated stripes on a segment
  // committed once or not modified since `modification_time`); other codes: the check did not
  // run. PosixErrorException EIO when `replica_set_versions` (one per stripe, from the layout)
  // has not k + m entries. Expects flush_mutex_, segment_mutex_ and a lease reference held.
  void PerformConsistencyCheck(int64_t modification_time,
                               const std::vector<int64_t>& replica_set_versions);
  // The corrupt stripes of the listed rows as the devices hold them (the stripes' caches are
  // dropped first), with the up-to-date stripes whose length or object count does not fit the
  // size (reset for rebuild). Empty for an empty segment. Throws EcErrorException
  // CONSISTENCY_CHECK_SEGMENT_UNDECIDED with no more HEALTHY stripes than data stripes in use,
  // and what CheckRow throws. Expects segment_mutex_ held and no row of ours dirty; opens one
  // row at a time (`size_rows` is the row-sizing wish of the caller; repair rows are sized to
  // the row).
  std::set<int32_t> CheckRows(const std::vector<int64_t>& rows, bool size_rows);
  // With "enable_ec_consistency_check_on_first_access" every row, with
  // "enable_ec_consistency_check_of_sparse_files" the rows missing a data stripe's object
  // commit id, are checked; each corrupt stripe is logged and disabled until it is rebuilt
  // (DisableCorruptStripe). Runs once per segment: after a verdict later calls do nothing.
  // Throws KelvaneException for an inconsistent verdict and unexpected errors (the next
  // access checks again); an undecided or skipped one lets the access go on. Expects
  // segment_mutex_ held.
  void MaybeDoConsistencyCheckOnFirstAccess();
  // ---- Maintenance of rows and of the segment (coded_segment_maintenance.cc) ----
  // Rebuilds row `row`'s objects of the stripes of `stripe_mask` from the others (nothing for
  // a row never written) after the lease and a restore, and commits the rewritten stripes at
  // the current commit id. Throws PosixErrorException EPERM
  // "File needs catchup" while a stripe is OUTDATED, EINVAL for a mask outside the segment,
  // EAGAIN TOO_MANY_STRIPES_UNAVAILABLE while no more than m stripes are lost, and what the
  // lease and the rebuild throw. Takes flush_mutex_, then segment_mutex_, for the whole call.
  void RebuildObject(int64_t row, int64_t stripe_mask) override;
  // Converts the written rows of an encrypted segment of at least one row's bytes that hold
  // legacy encrypted zero blocks and commits; 1 when any row changed, else 0 (nothing
  // committed). Takes flush_mutex_ for the whole call, segment_mutex_ for the commit.
  int64_t ConvertEcEncryption() override;
  // Fills the `kelvane.jni.EcRebuildState` `state`: the UNUSED or HEALTHY stripes ascending,
  // k as the required number, has_unavailable_stripes while a stripe is UNKNOWN. Restores the
  // segment when it holds the lease; answers from fresh states when another client holds it.
  void GetRebuildState(google::protobuf::Message* state) override;
  // After the lease and a restore, hands the segment's size record up to its file; nothing
  // while another client holds the lease.
  void ValidateFileSize() override;
  // Closes the coding rows, then every stripe's cache; gives the lease back.
  void Close() override;
  // Drops every open row with its unwritten data once no row is referenced, after a running
  // flush-and-commit ended (the data can no longer be written, say the lock was lost). Takes
  // flush_mutex_.
  void DiscardUnwrittenData() override;
  // Throws KelvaneException "!file_is_readonly_ has failed: File <id> is read-only and cannot
  // be opened with write permissions" on a segment reset for emergency reading.
  bool EnableWrites() override;
  Range GetBlockAlignedRange(int64_t, int64_t) override { return Range(0, segment_max_length_); }
  bool IsErasureCoded() override { return true; }
  // True at once while a restore, catch-up, rebuild or conversion runs; else the base's.
  bool MarkFileSizeDirty() override;

  // ---- Commit, sync and flush ----
  // Waits while a flush-and-commit runs. Takes flush_mutex_.
  void WaitForFlushAndCommit();
  bool flush_and_commit_in_progress() const { return flush_and_commit_in_progress_.load(); }
  // Writes back every open row and commits when needed, with `lock` holding flush_mutex_.
  // A row in `holder` is released dirty first. `release_leases` unlocks the stripes at the
  // end.
  // Throws EcErrorException EIO TOO_MANY_STRIPES_NOT_HEALTHY "Cannot commit <file> as too
  // many stripes are outdated." and what the write-backs and the commit throw.
  void FlushAndCommitUnmutexed(MutexLock* lock, bool release_leases,
                               CodingRowHolder* holder);
  // Takes flush_mutex_; leases released at the end.
  void FlushAndCommit();
  // The task "CodedSegment::AsyncFlushAndCommit" on "ec_stripes_async"; the caller raised
  // async_flush_and_commits_in_flight(), which the task gives back as its very last step.
  // Failures are logged.
  void AsyncFlushAndCommit();
  ReferenceCount* async_flush_and_commits_in_flight() { return &async_flush_and_commits_in_flight_; }
  // Commits all stripes at the highest object commit id. Expects segment_mutex_ held; fatal
  // with too few healthy stripes (callers check first).
  void CommitEcStateUnmutexed(bool repair_overwrite, bool all_objects_restored);
  // Takes segment_mutex_, commits, tells the file-size updater.
  void CommitEcState();
  // commitEcState on `stripes` (nothing for none); the successes are reflected.
  void CommitStripes(const std::set<int32_t>& stripes, int64_t commit_id, int32_t required,
                     bool repair_overwrite, bool all_objects_restored);
  void UpdateFileSizeUpdaterAfterCommit();
  // syncFile on every usable stripe. Takes segment_mutex_.
  void SyncStripes();
  // When the lease has been unused long enough and nothing waits for a commit, gives it back
  // in a task on "ec_stripes_async". Only try-locks segment_mutex_.
  void ReleaseUnusedLease();
  // Every stripe's state fetched and merged without segment_mutex_ (rows may hold their lock).
  void RefreshEcStateOutsideSegmentMutex();
  bool block_striping() const { return IsBlockLevelStriping(); }

  // ---- Bookkeeping handed to rows and operations ----
  // Takes segment_mutex_, then the state holder's ReflectWrite.
  void ReflectWrite(int32_t stripe, int64_t object_no, int64_t object_commit_id);
  void ReflectTruncateOfStripe(int32_t stripe, int64_t stripe_length, int64_t commit_id);
  // Sets the expected object commit id of a read request (fatal before the state is held).
  void PrepareRequest(osd::StorageServiceRequest* request, int32_t stripe);

  // ---- Accessors ----
  EcStateHolder* ec_state_holder() { return &ec_state_holder_; }
  EcLeaseHolder* lease_holder() { return &lease_holder_; }
  CodingRowManager* coding_row_manager() { return &coding_row_manager_; }
  int32_t required_code_stripe_writes() const { return required_code_stripe_writes_; }
  int32_t segment_index() const { return segment_index_; }
  int64_t segment_max_length() const { return segment_max_length_; }
  ObjectCacheIO* GetStripeCache(int32_t stripe) const { return StripeCache(stripe); }
  Mutex* segment_mutex() { return &segment_mutex_; }
  // The maintenance flag; set by restore, catch-up, rebuild and conversion.
  std::atomic<bool>* repair_in_progress() { return &repair_in_progress_; }

 private:
  // The segment size clipped from a file size.
  int64_t ClipFileSize(int64_t file_size) const;
  // `answer` with a size no longer than the stripe's length in a full segment.
  pbrpc::OSDWriteResponse ClipStripeAnswer(int32_t stripe,
                                           const pbrpc::OSDWriteResponse& answer) const;
  // Logs and resets a healthy stripe whose truncate epoch lags behind `expected`.
  void DemoteStripeWithOutdatedTruncateEpoch(int32_t stripe, int64_t epoch, int64_t expected);
  // The completion of RetrieveEcStateFromStorage.
  static void FinishRetrieveEcStateFromStorage(RpcControl* control,
                                               osd::StorageServiceResponse* response,
                                               StripeState* out);
  // Fresh states of `stripes` (all when empty), fetched in parallel.
  std::unique_ptr<StripeStates> FetchStripeStates(const std::vector<int32_t>& stripes);
  // Whether a write with these flags is written through, by the first stripe's policy.
  bool IsWriteThrough(bool sync, bool odirect) const;
  // Whether the state allows writing and enough of the writable stripes are locked by the
  // lease. Takes the lease holder's and the state holder's mutexes in turn.
  bool CanWriteUnderLease();
  // The repairs on a lease this preparation found (restore, sizes, catch-up); false when a
  // restore failed for now (EAGAIN) and the preparation must try again. Expects flush_mutex_
  // and segment_mutex_ held; throws what the restore throws otherwise.
  bool PrepareUnderNewLease(const WriteResponses& answers);
  std::vector<FileStripe*> StripePointers() const;
  // Cuts `stripe` to `size` at `epoch` with target `commit_id`: up to date afterwards it joins
  // `to_commit`; a failure (logged) moves it to `failures`, LOST for ENTITY_NOT_FOUND, else
  // OUTDATED.
  void TruncateOnCatchup(int32_t stripe, int64_t size, int64_t epoch, int64_t commit_id,
                         std::set<int32_t>* to_commit, std::set<int32_t>* failures);
  // The corrupt stripes (fewer than m) of the locked row for a segment of `file_size`.
  // Throws EcErrorException EAGAIN TOO_MANY_STRIPES_UNAVAILABLE "Aborting CheckRow ..." when a
  // stripe that failed is not OUTDATED or no parity stripe is up to date, EPERM
  // TOO_MANY_STRIPES_NOT_HEALTHY with m or more failed stripes, and
  // CONSISTENCY_CHECK_SEGMENT_INCONSISTENT when the corrupt stripes cannot be located or are
  // too many; what the effective erasures and the load throw.
  std::set<int32_t> CheckRow(CodingRow* row, int64_t file_size);
  // resetFileForEcRebuild of `stripe` at `epoch`; the outcome, nothing thrown.
  EcIOResponse ResetStripeForRebuild(int32_t stripe, int64_t epoch);
  // Holding our lease on a writeable segment: resetFileForEcRebuild of `stripe`, so that the
  // devices' states say it must be rebuilt. Otherwise, or when that fails: disabled in the
  // state holder until a catch-up or rebuild resets it on its device. Expects segment_mutex_
  // held.
  void DisableCorruptStripe(int32_t stripe);
  // The stripes of a mask from outside, ascending; PosixErrorException EINVAL for a negative
  // mask or a bit past the segment's stripes.
  std::vector<int32_t> StripesOfMask(int64_t mask) const;
  bool IsFileEncrypted() const;
  // Every stripe's state fetched and merged under the state holder's mutex alone: for paths
  // that hold a row, which never take segment_mutex_.
  void UpdateEcStateHoldingRow();
  void RewriteObjectLevelParitiesForTruncate(int64_t new_size, int64_t current_size,
                                             int32_t eof_stripe, int64_t row,
                                             int64_t bytes_on_eof_stripe, int64_t commit_id);

  const std::string owner_name_;
  const int32_t segment_index_;
  const int64_t segment_offset_;
  const int64_t segment_max_length_;
  const int64_t max_open_coding_rows_;
  const int32_t required_code_stripe_writes_;
  std::atomic<bool> file_is_readonly_{false};
  EcStateHolder ec_state_holder_;
  EcLeaseHolder lease_holder_;
  CodingRowManager coding_row_manager_;
  FileSizeUpdater* const file_size_updater_;
  const FileSizeRetriever file_size_retriever_;
  // Outermost: held across a truncate of the segment.
  Mutex truncate_mutex_;
  Mutex segment_mutex_;
  // Written under segment_mutex_; read without it by the read path.
  std::atomic<bool> prepared_for_write_{false};
  Mutex flush_mutex_;
  ConditionVariable flush_condition_;  // with flush_mutex_
  std::atomic<bool> flush_and_commit_in_progress_{false};
  ReferenceCount async_flush_and_commits_in_flight_;
  int64_t size_lease_acquired_time_ms_ = 0;  // guarded by segment_mutex_
  std::atomic<bool> repair_in_progress_{false};
  bool first_access_checked_ = false;  // guarded by segment_mutex_
  std::atomic<bool> synced_once_{false};
  // A commit reached the stripes since the last syncFile; changed under flush_mutex_ or by
  // a commit.
  std::atomic<bool> committed_since_sync_{false};
};

}  // namespace kelvane
