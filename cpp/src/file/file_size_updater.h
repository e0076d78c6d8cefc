// `FileSizeUpdater`: reports one open file's size, modification time and erasure-coding
// catch-up state to the metadata service (`MRCService::update_file_size`). It keeps only the
// latest state, sends at most one update at a time, marks itself dirty again when an update
// fails so that a later call resends it, and after each successful update runs the file
// layer's callback so that the cached size and time are refreshed.
//
// The waiter of an update sees every failure of that update: an ERRNO error with its errno,
// any other failure (transport, retries given up) as EIO; only ENOENT (the file is gone) is
// silent and stops the resending.
//
// Always owned by a shared pointer (a call in flight holds a strong reference). Thread-safe:
// one mutex guards the state; Touch, the new mtime and the dirty flag are atomics. The
// cached-size callback runs under the updater's mutex and must not call back into it.
// The completion of an update that Flush or ConfirmFreeze sent runs on a thread that waits
// for it (they wait at once); that of any other update on the RPC callback pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_set>

#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "threads/executor.h"
#include "threads/mutex.h"

namespace kelvane {

class CredentialsHolder;
class RpcControl;
namespace pbrpc {
class MRCService;
}  // namespace pbrpc

using FileSizeRecord = pbrpc::UpdateFileSizeRequest::FileSizeRecord;

// The record of an open answer: the stat's size and truncate epoch (0 when a sub-message is
// absent) and every allocated-size record of the answer.
FileSizeRecord MakeFileSizeRecordFromOpenResponse(const pbrpc::openResponse& open_response);

class FileSizeUpdater : public std::enable_shared_from_this<FileSizeUpdater> {
 public:
  // (file id, the updated size as a write response, new mtime in ns or 0).
  using UpdateCachedFileSizeCallback =
      std::function<void(uint64_t file_id, const pbrpc::OSDWriteResponse& response,
                         int64_t new_mtime_ns)>;

  // `mrc_service` is not owned and must outlive the updater; `update_cached_filesize_cb` is
  // required (fatal when empty: the file layer always passes one).
  FileSizeUpdater(pbrpc::MRCService* mrc_service,
                  UpdateCachedFileSizeCallback update_cached_filesize_cb);
  // Waits until no update is in flight.
  virtual ~FileSizeUpdater();
  FileSizeUpdater(const FileSizeUpdater&) = delete;
  FileSizeUpdater& operator=(const FileSizeUpdater&) = delete;

  // The file's credentials (not owned): access mode gate, the capability of each attempt,
  // the layout version of catch-ups. Set by the owner right after construction.
  void SetCredentialsUpdater(CredentialsHolder* credentials);

  // Absorbs a size record (ignored without size or truncate epoch): the first one is taken
  // over without marking dirty; later ones when newer, or for their allocated sizes.
  virtual void SetFileSizeRecord(const FileSizeRecord& record, int64_t mtime_ns);
  // New mtime := global time now; dirty. Lock-free; the write path calls it.
  virtual void Touch();
  // SendUpdate(wait, false), then WaitForUpdateAndCheckError.
  virtual void Flush(bool wait);
  // SendUpdate(true, true), then WaitForUpdateAndCheckError.
  virtual void ConfirmFreeze();
  // Starts one update when dirty, not closing and writable (or confirming a freeze). With an
  // update in flight: waits for it when `wait`, else returns leaving the updater dirty. Never
  // waits for the new update's answer.
  virtual void SendUpdate(bool wait, bool confirm_freeze);
  // Waits while an update is in flight; then throws PosixErrorException "Update file size on
  // metadata service failed" when the last update failed (its errno; EIO for failures other
  // than ERRNO), except for ENOENT.
  virtual void WaitForUpdateAndCheckError();

  FileSizeRecord GetFileSizeRecord();
  // True when the record differs from the one the service is known to hold (the open's, or
  // the last one it accepted): a new mtime alone does not count.
  bool HasUnreportedFileSizeRecord();
  int64_t GetNewMtimeNs() const { return new_mtime_ns_.load(); }
  // Does not mark dirty.
  void SetNewMtimeNs(int64_t mtime_ns) { new_mtime_ns_.store(mtime_ns); }
  // The last read-through limit the service returned; -1 when none.
  int64_t GetReadThroughLimit();
  void AddSegmentToCatchUp(int64_t segment_offset);
  // Only under the layout version the credentials currently hold.
  void MarkSegmentCaughtUp(int64_t segment_offset, int64_t layout_version);
  void MarkEcFileRestored();
  void SetEcVersion(int32_t ec_version);
  // For good: nothing is sent afterwards. Waits until no update is in flight.
  void BlockUpdatesAndWait();
  // Waits until no update is in flight, then forgets the record, the restore flag and the
  // last error (a new open answer follows).
  void Reset();

 private:
  // Hands a completion to the threads that wait for it: one of them runs it.
  class WaiterExecutor : public Executor {
   public:
    explicit WaiterExecutor(FileSizeUpdater* updater) : updater_(updater) {}
    void Add(const char* name, std::function<void()> task) override;

   private:
    FileSizeUpdater* const updater_;
  };

  // SendUpdate; `waited` when the caller waits for the update right after (its completion
  // then runs on a waiting thread).
  void SendUpdateInternal(bool wait, bool confirm_freeze, bool waited);
  // Waits on update_done_ while an update is in flight; `lock` holds mutex_.
  void WaitWhileInProgressUnmutexed(MutexLock* lock);
  // One wait on update_done_, or, when a completion is handed over, runs it (without mutex_).
  void WaitForUpdateDoneUnmutexed(MutexLock* lock);
  // Fills the capability of each attempt (the channel's per-request hook).
  void PrepareRequest(google::protobuf::Message* message);
  // One update in flight (defined in the .cc file).
  struct Call;
  void CallFinished(std::unique_ptr<Call> call);

  pbrpc::MRCService* const mrc_service_;
  std::atomic<int64_t> new_mtime_ns_{0};
  std::atomic<bool> dirty_{false};
  const UpdateCachedFileSizeCallback update_cached_filesize_cb_;
  CredentialsHolder* credentials_updater_ = nullptr;
  Mutex mutex_;
  FileSizeRecord current_record_;                       // guarded by mutex_
  FileSizeRecord reported_record_;                      // guarded by mutex_
  int64_t read_through_limit_ = -1;                     // guarded by mutex_
  bool update_in_progress_ = false;                     // guarded by mutex_
  bool restored_ec_file_ = false;                       // guarded by mutex_
  std::unordered_set<int64_t> segments_to_catch_up_;    // guarded by mutex_
  std::unordered_set<int64_t> caught_up_segments_;      // guarded by mutex_
  int32_t ec_version_ = 0;                              // guarded by mutex_
  bool ec_version_set_ = false;                         // guarded by mutex_
  int64_t caught_up_layout_version_ = 0;                // guarded by mutex_
  int32_t last_error_errno_ = 9999;                     // guarded by mutex_; 9999: none
  ConditionVariable update_done_;
  bool closing_ = false;                                // guarded by mutex_
  WaiterExecutor waiter_executor_{this};
  // The completion handed to the waiters; guarded by mutex_.
  std::function<void()> handed_completion_;
  // The thread inside the send of a waited update: a completion it delivers itself while it
  // holds mutex_ is kept without taking mutex_ again.
  std::atomic<std::thread::id> sending_thread_{};
};

}  // namespace kelvane
