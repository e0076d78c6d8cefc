// `CredentialsHolder`: the current file access capability and file layout of one open file,
// shared by all its segments and stripes. It takes them from open answers, segment answers and
// renewals and keeps only what is newer (by access-mode rank, layout version and expiry); it
// hands the capability and the stripe's replica set to every storage request; it starts a
// renewal through the volume's callback when a storage service reports an outdated replica
// set or an invalid capability, or when an open brings a capability about to expire; and it
// fails the requests of a file that is gone (deleted volume, deleted or unknown file).
//
// Capabilities and layouts appear in logs and exception texts only with their secrets masked
// (signature, segment keys). Data from the services never ends the process: a capability
// without access mode or with an unknown one raises KelvaneException, and equal layout
// versions that disagree keep the current layout and are logged.
//
// Locks: the reader-writer lock guards capability, layout and file state (requests read it
// shared). The layout callback has its own mutex and is called outside the reader-writer lock.
// The renewal callback is called under the writer lock and must only start the renewal.
// Thread-safe. The destructor waits for renewals in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "util/shared_message.h"

namespace kelvane {

class OpenFileInfo;

// Rank of an access mode: READ_ONLY 1, READ_WRITE 2, READ_WRITE_NO_EXTEND 2,
// READ_ONLY_FROZEN 4, READ_ONLY_REOPEN_ON_WRITE 3. Throws KelvaneException for a mode outside
// 1 to 5 ("Unknown file access mode: " + the number).
int32_t AccessModeToValue(pbrpc::FileAccessCapability::Mode mode);
// 0 for equal ranks, 1 when rank(b) < rank(a), -1 otherwise.
int32_t CompareAccessModes(pbrpc::FileAccessCapability::Mode a,
                           pbrpc::FileAccessCapability::Mode b);

class CredentialsHolder {
 public:
  using TriggerRenewalCallback = std::function<void(const pbrpc::FileAccessCapability&)>;
  using LayoutUpdateCallback = std::function<void(const pbrpc::FileLayout&)>;

  // `trigger_new_cb` starts an asynchronous renewal of the given capability; every triggered
  // renewal must end with UpdateCredentials(..., true) or RenewalFinished. May be empty.
  explicit CredentialsHolder(TriggerRenewalCallback trigger_new_cb);
  // Waits until no renewal is in flight.
  virtual ~CredentialsHolder();
  CredentialsHolder(const CredentialsHolder&) = delete;
  CredentialsHolder& operator=(const CredentialsHolder&) = delete;

  // ---- Reading ----
  virtual void GetFileAccessCapability(pbrpc::FileAccessCapability* out);
  // The current capability shared instead of copied: it is replaced, never changed, so it
  // stays as it is while the caller holds it.
  std::shared_ptr<const pbrpc::FileAccessCapability> GetSharedFileAccessCapability();
  virtual pbrpc::FileAccessCapability::Mode GetAccessMode();
  // The replica set of the stripe; `out` stays unchanged (logged) when the layout lacks the
  // segment or stripe (a renewed layout may have dropped it).
  virtual void GetReplicaSet(int64_t segment_start_offset, int32_t stripe_no,
                             pbrpc::ReplicaSet* out);
  // The same shared instead of copied, as part of the current layout (replaced, never
  // changed); null (logged) when the layout lacks the segment or stripe.
  std::shared_ptr<const pbrpc::ReplicaSet> GetSharedReplicaSet(int64_t segment_start_offset,
                                                               int32_t stripe_no);
  void GetCapabilityAndLayout(pbrpc::FileAccessCapability* capability,
                              pbrpc::FileLayout* layout);
  // Capability and replica set for one storage request; false with `error` filled
  // (ENTITY_NOT_FOUND for a deleted volume, ERRNO/ENOENT for a file gone, ERRNO/EIO for a
  // stripe the current layout lacks).
  bool GetCredentialsForRequest(int64_t segment_start_offset, int32_t stripe_no,
                                pbrpc::FileAccessCapability* capability,
                                pbrpc::ReplicaSet* replica_set,
                                pbrpc::RPCHeader::ErrorResponse* error);
  // The same with the current capability and the replica set in the current layout shared
  // instead of copied: both are replaced, never changed, so they stay as they are while
  // `capability` and `replica_set` hold them.
  bool GetSharedCredentialsForRequest(
      int64_t segment_start_offset, int32_t stripe_no,
      std::shared_ptr<const pbrpc::FileAccessCapability>* capability,
      std::shared_ptr<const pbrpc::ReplicaSet>* replica_set,
      pbrpc::RPCHeader::ErrorResponse* error);
  int64_t GetLayoutVersion();
  bool IsFileGone();
  std::string GetExternalUrl();
  std::string GetGlobalFileId();
  std::shared_ptr<OpenFileInfo> GetOpenFileInfo();

  // ---- Updating ----
  // Throws KelvaneException for an answer that lacks a part (see ValidateOpenResponse).
  void UpdateFromOpenResponse(const pbrpc::openResponse& open_response);
  // The same for an answer that stays as it is while `shared_response` holds it: its layout
  // is kept without a copy.
  void UpdateFromOpenResponse(const std::shared_ptr<const pbrpc::openResponse>& shared_response);
  void ResetFromOpenResponse(const pbrpc::openResponse& open_response);
  bool AbsorbOpenResponse(const pbrpc::openResponse& open_response);
  bool ResetCapabilityFromOpenResponse(const pbrpc::openResponse& open_response);
  void UpdateFromSegmentResponse(const pbrpc::GetOrCreateSegmentResponse& response);
  // A renewal's result; `renewal_triggered` ends the renewal this holder counted.
  void UpdateCredentials(const pbrpc::FileAccessCapability& capability,
                         const pbrpc::FileLayout& layout, bool renewal_triggered);
  void SetRenewalError(pbrpc::RenewedCredentialsError error);
  void MarkVolumeDeleted();
  void RenewalFinished();
  void SetExternalLocation(const std::string& url, int64_t expiration_ms);
  void SetOpenFileInfo(std::shared_ptr<OpenFileInfo> info);
  void SetLayoutUpdateCallback(LayoutUpdateCallback callback);
  // No new renewals; waits for those in flight, then drops the renewal callback.
  void StopRenewals();
  // A storage service answered REPLICA_SET_OUTDATED or CAPABILITY_INVALID to a request that
  // carried `replica_set_version`: starts one renewal unless one is in flight or the request
  // used another replica set than the current one.
  virtual void TriggerRenewal(pbrpc::ErrorType error_type, int64_t segment_start_offset,
                              int32_t stripe_no, int64_t replica_set_version);

  // Throws KelvaneException at the first missing part of an open answer.
  static void ValidateOpenResponse(const pbrpc::openResponse& open_response);

 private:
  void GetFileAccessCapabilityUnmutexed(pbrpc::FileAccessCapability* out);
  // GetCredentialsForRequest's checks and the replica set in layout_; null with `error`
  // filled. The caller takes the capability.
  const pbrpc::ReplicaSet* CheckAndFindReplicaSetUnmutexed(int64_t segment_start_offset,
                                                           int32_t stripe_no,
                                                           pbrpc::RPCHeader::ErrorResponse* error);
  // The replica set in layout_; null (logged) when the layout lacks the segment or stripe.
  const pbrpc::ReplicaSet* FindReplicaSetUnmutexed(int64_t segment_start_offset, int32_t stripe_no);
  // False (logged, `out` unchanged) when the layout lacks the segment or stripe.
  bool GetReplicaSetUnmutexed(int64_t segment_start_offset, int32_t stripe_no,
                              pbrpc::ReplicaSet* out);
  bool UpdateCapabilityUnmutexed(const pbrpc::FileAccessCapability& capability);
  bool MaybeUpdateFileLayout(const pbrpc::FileLayout& update, bool log_not_newer);
  void CheckCapabilityAndLayout(const pbrpc::FileAccessCapability& received_capability,
                                const pbrpc::FileLayout& received_layout);
  // `shared_response` is null or holds `open_response`.
  void UpdateFromOpenResponse(const pbrpc::openResponse& open_response,
                              const std::shared_ptr<const pbrpc::openResponse>& shared_response);
  void UpdateFromOpenResponseUnmutexed(
      const pbrpc::openResponse& open_response,
      const std::shared_ptr<const pbrpc::openResponse>& shared_response);
  bool AbsorbOpenResponseUnmutexed(const pbrpc::openResponse& open_response);
  void MaybeRenewSoonExpiringCapability(const pbrpc::FileAccessCapability& capability);
  void UpdateOpenFileInfoUnmutexed();

  ReaderWriterMutex lock_;
  // Guarded by lock_; never null, and replaced instead of changed: the open answer's own
  // layout is kept as it is.
  std::shared_ptr<const pbrpc::FileLayout> layout_ =
      UnownedDefaultInstance<pbrpc::FileLayout>();
  // Guarded by lock_; never null, and replaced instead of changed, as the layout: an open
  // answer's own capability is kept as it is.
  std::shared_ptr<const pbrpc::FileAccessCapability> capability_ =
      UnownedDefaultInstance<pbrpc::FileAccessCapability>();
  bool volume_deleted_ = false;              // guarded by lock_
  int32_t renewal_error_ = 0;                // guarded by lock_
  std::string external_url_;                 // guarded by lock_
  int64_t external_url_expiration_ms_ = 0;   // guarded by lock_
  std::shared_ptr<OpenFileInfo> open_file_info_;  // guarded by lock_

  Mutex mutex_;
  LayoutUpdateCallback layout_update_cb_;    // guarded by mutex_

  TriggerRenewalCallback trigger_new_cb_;    // guarded by lock_ (writer)
  ReferenceCount renewals_in_flight_;
  std::atomic<bool> renewals_stopped_{false};
};

}  // namespace kelvane
