/*
 * Keeps one open file's credentials as two immutable snapshots, the capability and the layout, and
 * decides which incoming answer may replace them. Open answers overwrite the snapshots, while
 * segment answers, absorbed opens and renewals pass through rank, version and expiry comparisons
 * first. Readers take the lock shared and either copy a snapshot or share ownership of it, so a
 * later replacement leaves what they hold untouched. Renewals are counted from trigger to
 * completion. Since completing one needs the writer lock, the code that waits for that count to
 * reach zero does so without holding the lock.
 */
#include "io/credentials_holder.h"

#include <exception>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include <google/protobuf/util/message_differencer.h>

#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "base/string_util.h"
#include "io/segment_options.h"
#include "time/clock.h"
#include "time/time_sync.h"
#include "util/logging.h"
#include "util/open_file_info.h"

namespace kelvane {

namespace {

// Capabilities carry a signature and layouts segment keys: every text of them goes through
// the masking printer.
std::string Masked(const google::protobuf::Message& message) {
  return Trim(rpc::MessageToMaskedText(message, /*single_line=*/true));
}

std::string MaskedLines(const google::protobuf::Message& message) {
  return rpc::MessageToMaskedText(message, /*single_line=*/false);
}

// A failed check on data from outside: logged, then thrown, never fatal.
[[noreturn]] void ThrowCheckFailed(const std::string& condition, const std::string& text) {
  const std::string message = condition + " has failed: " + text;
  KLOG_ERROR << "Throwing as " << message;
  throw KelvaneException(message);
}

// The presence check comes first because protobuf's getter returns the enum's default for an unset
// field, which would silently pass as a real mode and get a rank.
int32_t CapabilityRank(const pbrpc::FileAccessCapability& xcap) {
  if (!xcap.has_access_mode()) {
    ThrowCheckFailed("xcap.has_access_mode()", "File access capability is missing access mode.");
  }
  return AccessModeToValue(xcap.access_mode());
}

int64_t GlobalNowMs() { return TimeSync::GetInstance()->GetGlobalTimeMs(); }

// Collects the devices of all segments and stripes into one set, so a device used by several
// stripes counts once: stripes {1,2} and {2,3} give {1,2,3}.
std::set<int64_t> LayoutDevices(const pbrpc::FileLayout& layout) {
  std::set<int64_t> devices;
  for (const pbrpc::Segment& segment : layout.segment()) {
    for (const pbrpc::ReplicaSet& replica_set : segment.stripe()) {
      devices.insert(replica_set.device_id().begin(), replica_set.device_id().end());
    }
  }
  return devices;
}

// The first way in which two layouts of one version describe different devices, as the
// condition that fails; empty when they agree.
std::string LayoutDisagreement(const pbrpc::FileLayout& local, const pbrpc::FileLayout& update) {
  // Sizes are compared before the elements at each level, because the loops below use the local
  // layout's counts to index into both messages.
  if (local.segment_size() != update.segment_size()) {
    return "layout_.segment_size() == update.segment_size()";
  }
  for (int segment_no = 0; segment_no < local.segment_size(); ++segment_no) {
    const pbrpc::Segment& a = local.segment(segment_no);
    const pbrpc::Segment& b = update.segment(segment_no);
    if (a.stripe_size() != b.stripe_size()) {
      return "layout_.segment(segment_no).stripe_size() == "
             "update.segment(segment_no).stripe_size()";
    }
    for (int stripe_no = 0; stripe_no < a.stripe_size(); ++stripe_no) {
      const pbrpc::ReplicaSet& x = a.stripe(stripe_no);
      const pbrpc::ReplicaSet& y = b.stripe(stripe_no);
      // The sets below fold duplicates, so they alone would call the lists 5,5 and 5 equal;
      // comparing the counts first catches that.
      if (x.device_id_size() != y.device_id_size()) {
        return "layout_.segment(segment_no).stripe(stripe_no).device_id_size() == "
               "update.segment(segment_no).stripe(stripe_no).device_id_size()";
      }
      // Sets make the comparison independent of order: replicas listed as 1,2 and 2,1 agree.
      const std::set<int64_t> devices_in_layout(x.device_id().begin(), x.device_id().end());
      const std::set<int64_t> devices_in_update(y.device_id().begin(), y.device_id().end());
      if (devices_in_layout != devices_in_update) return "devices_in_layout == devices_in_update";
    }
  }
  return "";
}

}  // namespace

// The ranks set precedence in UpdateCapabilityUnmutexed, where a higher one wins whatever the
// expiry. READ_ONLY_FROZEN has the top rank, so that method replaces a frozen capability only with
// another frozen one.
int32_t AccessModeToValue(pbrpc::FileAccessCapability::Mode mode) {
  switch (mode) {
    case pbrpc::FileAccessCapability::READ_ONLY:
      return 1;
    case pbrpc::FileAccessCapability::READ_WRITE:
    case pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND:
      return 2;
    case pbrpc::FileAccessCapability::READ_ONLY_FROZEN:
      return 4;
    case pbrpc::FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE:
      return 3;
  }
  // The mode came from a service: refuse it like a missing one.
  ThrowCheckFailed("false", "Unknown file access mode: " + std::to_string(static_cast<int>(mode)));
}

// Compares ranks, not enum numbers: READ_ONLY against READ_WRITE is 1 against 2 and gives -1,
// while READ_WRITE against READ_WRITE_NO_EXTEND gives 0.
int32_t CompareAccessModes(pbrpc::FileAccessCapability::Mode a,
                           pbrpc::FileAccessCapability::Mode b) {
  const int32_t rank_a = AccessModeToValue(a);
  const int32_t rank_b = AccessModeToValue(b);
  if (rank_a == rank_b) return 0;
  return rank_b < rank_a ? 1 : -1;
}

CredentialsHolder::CredentialsHolder(TriggerRenewalCallback trigger_new_cb)
    : trigger_new_cb_(std::move(trigger_new_cb)) {}

// Blocks until every counted renewal has been matched by a decrease, so a triggered renewal that
// never reports its end would hang destruction here.
CredentialsHolder::~CredentialsHolder() { renewals_in_flight_.WaitForNoReferences(); }

// ---- Reading ----

void CredentialsHolder::GetFileAccessCapability(pbrpc::FileAccessCapability* out) {
  ReaderLock lock(&lock_);
  GetFileAccessCapabilityUnmutexed(out);
}

std::shared_ptr<const pbrpc::FileAccessCapability>
CredentialsHolder::GetSharedFileAccessCapability() {
  ReaderLock lock(&lock_);
  KCHECK(capability_->IsInitialized());
  return capability_;
}

// The caller must hold lock_. The check refuses to hand out a message in which a required protobuf
// field is still unset.
void CredentialsHolder::GetFileAccessCapabilityUnmutexed(pbrpc::FileAccessCapability* out) {
  KCHECK(capability_->IsInitialized());
  *out = *capability_;
}

// Unlike the capability getters this makes no initialization check: before the first open it
// returns the enum's default mode.
pbrpc::FileAccessCapability::Mode CredentialsHolder::GetAccessMode() {
  ReaderLock lock(&lock_);
  return capability_->access_mode();
}

void CredentialsHolder::GetReplicaSet(int64_t segment_start_offset, int32_t stripe_no,
                                      pbrpc::ReplicaSet* out) {
  ReaderLock lock(&lock_);
  GetReplicaSetUnmutexed(segment_start_offset, stripe_no, out);
}

std::shared_ptr<const pbrpc::ReplicaSet> CredentialsHolder::GetSharedReplicaSet(
    int64_t segment_start_offset, int32_t stripe_no) {
  ReaderLock lock(&lock_);
  const pbrpc::ReplicaSet* found = FindReplicaSetUnmutexed(segment_start_offset, stripe_no);
  if (found == nullptr) return nullptr;
  // The aliasing constructor points at the replica set but shares ownership of the whole layout,
  // so the pointer stays valid after layout_ has been replaced.
  return std::shared_ptr<const pbrpc::ReplicaSet>(layout_, found);
}

bool CredentialsHolder::GetReplicaSetUnmutexed(int64_t segment_start_offset, int32_t stripe_no,
                                               pbrpc::ReplicaSet* replica_set) {
  KCHECK(replica_set != nullptr);
  const pbrpc::ReplicaSet* found = FindReplicaSetUnmutexed(segment_start_offset, stripe_no);
  if (found == nullptr) return false;
  *replica_set = *found;
  return true;
}

const pbrpc::ReplicaSet* CredentialsHolder::FindReplicaSetUnmutexed(int64_t segment_start_offset,
                                                                    int32_t stripe_no) {
  // The layout is the metadata service's: a renewed one may lack a segment or stripe that an
  // open segment still asks for. That fails the request, never the process.
  for (const pbrpc::Segment& segment : layout_->segment()) {
    // Segments are matched by their exact start offset, not by range: with segments at 0 and 100,
    // a request for offset 10 finds nothing.
    if (segment.start_offset() != segment_start_offset) continue;
    // Protobuf's indexed access does not handle an index out of range, so both ends are checked
    // first. With 4 stripes, numbers 0 to 3 pass, and 4 is refused because 4 <= 4.
    if (stripe_no < 0 || segment.stripe_size() <= stripe_no) {
      KLOG_ERROR << "Cannot handle request for stripe no " << stripe_no
                 << " in segment with offset " << segment_start_offset
                 << " which is not present in the current file layout: " << Masked(*layout_);
      return nullptr;
    }
    return &segment.stripe(stripe_no);
  }
  KLOG_ERROR << "The file layout has no segment at offset " << segment_start_offset << ": "
             << Masked(*layout_);
  return nullptr;
}

// Both copies are made under one lock, so no update can slip in between them as it could with two
// separate getter calls.
void CredentialsHolder::GetCapabilityAndLayout(pbrpc::FileAccessCapability* capability,
                                               pbrpc::FileLayout* layout) {
  ReaderLock lock(&lock_);
  *capability = *capability_;
  *layout = *layout_;
}

bool CredentialsHolder::GetCredentialsForRequest(int64_t segment_start_offset,
                                                 int32_t stripe_no,
                                                 pbrpc::FileAccessCapability* capability,
                                                 pbrpc::ReplicaSet* replica_set,
                                                 pbrpc::RPCHeader::ErrorResponse* error) {
  ReaderLock lock(&lock_);
  // The replica set lookup and the capability copy share one reader lock, so the request carries a
  // pair that was current at the same moment. On failure neither output is touched.
  const pbrpc::ReplicaSet* found =
      CheckAndFindReplicaSetUnmutexed(segment_start_offset, stripe_no, error);
  if (found == nullptr) return false;
  *replica_set = *found;
  GetFileAccessCapabilityUnmutexed(capability);
  return true;
}

bool CredentialsHolder::GetSharedCredentialsForRequest(
    int64_t segment_start_offset, int32_t stripe_no,
    std::shared_ptr<const pbrpc::FileAccessCapability>* capability,
    std::shared_ptr<const pbrpc::ReplicaSet>* replica_set, pbrpc::RPCHeader::ErrorResponse* error) {
  ReaderLock lock(&lock_);
  const pbrpc::ReplicaSet* found =
      CheckAndFindReplicaSetUnmutexed(segment_start_offset, stripe_no, error);
  if (found == nullptr) return false;
  // Checked here because this path hands out the pointer directly and does not go through
  // GetFileAccessCapabilityUnmutexed.
  KCHECK(capability_->IsInitialized());
  *capability = capability_;
  // Part of the layout, which is replaced and never changed: the layout lives on with it.
  *replica_set = std::shared_ptr<const pbrpc::ReplicaSet>(layout_, found);
  return true;
}

const pbrpc::ReplicaSet* CredentialsHolder::CheckAndFindReplicaSetUnmutexed(
    int64_t segment_start_offset, int32_t stripe_no, pbrpc::RPCHeader::ErrorResponse* error) {
  // The checks run from the widest cause to the narrowest: a deleted volume is reported as such
  // even if the file is also unknown or its stripe is missing.
  if (volume_deleted_) {
    error->set_error_type(pbrpc::ENTITY_NOT_FOUND);
    error->set_error_message("Failing IO to " + capability_->global_file_id() +
                             " as volume has been deleted.");
    return nullptr;
  }
  // Only these two renewal errors fail a request here; with another one recorded, the lookup goes
  // on with the credentials held.
  if (renewal_error_ == pbrpc::INVALID_GLOBAL_FILE_ID || renewal_error_ == pbrpc::DELETED_FILE) {
    error->set_error_type(pbrpc::ERRNO);
    error->set_posix_errno(pbrpc::POSIX_ERROR_ENOENT);
    error->set_error_message("File unknown " + capability_->global_file_id());
    return nullptr;
  }
  const pbrpc::ReplicaSet* found = FindReplicaSetUnmutexed(segment_start_offset, stripe_no);
  if (found == nullptr) {
    error->set_error_type(pbrpc::ERRNO);
    error->set_posix_errno(pbrpc::POSIX_ERROR_EIO);
    error->set_error_message("Cannot handle request for stripe no " + std::to_string(stripe_no) +
                             " in segment with offset " + std::to_string(segment_start_offset) +
                             " which is not present in the current file layout of " +
                             capability_->global_file_id());
    return nullptr;
  }
  return found;
}

int64_t CredentialsHolder::GetLayoutVersion() {
  ReaderLock lock(&lock_);
  return layout_->version();
}

// Broader than the test applied to requests: a nonzero renewal error of whatever kind counts here,
// not just an unknown or deleted file.
bool CredentialsHolder::IsFileGone() {
  ReaderLock lock(&lock_);
  return renewal_error_ != 0 || volume_deleted_;
}

std::string CredentialsHolder::GetExternalUrl() {
  ReaderLock lock(&lock_);
  return external_url_;
}

std::string CredentialsHolder::GetGlobalFileId() {
  ReaderLock lock(&lock_);
  return capability_->global_file_id();
}

std::shared_ptr<OpenFileInfo> CredentialsHolder::GetOpenFileInfo() {
  ReaderLock lock(&lock_);
  return open_file_info_;
}

// ---- Updating ----

void CredentialsHolder::ValidateOpenResponse(const pbrpc::openResponse& open_response) {
  // Goes from the outer message inwards, because a getter on an unset submessage returns an empty
  // default. Without this order, a missing descriptor would be reported as a missing capability.
  if (!open_response.has_file_storage_descriptor()) {
    ThrowCheckFailed("open_response.has_file_storage_descriptor()",
                     "Open response is missing file storage descriptor");
  }
  const pbrpc::FileStorageDescriptor& file_storage_descriptor =
      open_response.file_storage_descriptor();
  if (!file_storage_descriptor.has_access_capability()) {
    ThrowCheckFailed("file_storage_descriptor.has_access_capability()",
                     "File storage descriptor is missing access capability");
  }
  if (!file_storage_descriptor.access_capability().has_access_mode()) {
    ThrowCheckFailed("file_storage_descriptor.access_capability().has_access_mode()",
                     "File access capability is missing a access mode");
  }
  // The data of a file at an external location is not in segments: no layout needed.
  if (open_response.has_external_location()) return;
  if (!file_storage_descriptor.has_file_layout()) {
    ThrowCheckFailed("file_storage_descriptor.has_file_layout()",
                     "File storage descriptor is missing file layout");
  }
  if (!file_storage_descriptor.file_layout().has_version()) {
    ThrowCheckFailed("file_storage_descriptor.file_layout().has_version()",
                     "File storage descriptor is missing file layout version");
  }
}

// Passing null as the shared answer makes the private overload copy the capability and layout, so
// the caller may discard the answer afterwards.
void CredentialsHolder::UpdateFromOpenResponse(const pbrpc::openResponse& open_response) {
  UpdateFromOpenResponse(open_response, nullptr);
}

void CredentialsHolder::UpdateFromOpenResponse(
    const std::shared_ptr<const pbrpc::openResponse>& shared_response) {
  KCHECK(shared_response != nullptr);
  UpdateFromOpenResponse(*shared_response, shared_response);
}

void CredentialsHolder::UpdateFromOpenResponse(
    const pbrpc::openResponse& open_response,
    const std::shared_ptr<const pbrpc::openResponse>& shared_response) {
  // Validation runs before the lock is taken and before any member changes, so an incomplete
  // answer throws and leaves the previous credentials in force.
  ValidateOpenResponse(open_response);
  {
    // The lock's scope must end before the renewal step below. That step takes the writer lock
    // itself and then waits for a renewal whose result needs the same lock, so holding it here
    // would deadlock.
    WriterLock lock(&lock_);
    UpdateFromOpenResponseUnmutexed(open_response, shared_response);
  }
  MaybeRenewSoonExpiringCapability(open_response.file_storage_descriptor().access_capability());
}

void CredentialsHolder::ResetFromOpenResponse(const pbrpc::openResponse& open_response) {
  ValidateOpenResponse(open_response);
  {
    WriterLock lock(&lock_);
    // Dropping the old layout first matters in two ways: the consistency check finds no earlier
    // devices to compare with the new capability, and an answer with an external location, which
    // stores no layout, leaves the file without segments.
    layout_ = UnownedDefaultInstance<pbrpc::FileLayout>();
    UpdateFromOpenResponseUnmutexed(open_response, nullptr);
  }
  MaybeRenewSoonExpiringCapability(open_response.file_storage_descriptor().access_capability());
}

// Takes only what is newer than the state held, and starts no renewal for a capability close to
// expiry. The result tells whether the capability was taken as the first one or with a higher
// rank.
bool CredentialsHolder::AbsorbOpenResponse(const pbrpc::openResponse& open_response) {
  ValidateOpenResponse(open_response);
  WriterLock lock(&lock_);
  return AbsorbOpenResponseUnmutexed(open_response);
}

bool CredentialsHolder::ResetCapabilityFromOpenResponse(const pbrpc::openResponse& open_response) {
  ValidateOpenResponse(open_response);
  WriterLock lock(&lock_);
  // With the default instance in place there is no access mode to compare against, so the rank and
  // expiry rules cannot reject the new capability. The layout is kept and still gives way only to
  // a higher version.
  capability_ = UnownedDefaultInstance<pbrpc::FileAccessCapability>();
  return AbsorbOpenResponseUnmutexed(open_response);
}

void CredentialsHolder::UpdateFromSegmentResponse(
    const pbrpc::GetOrCreateSegmentResponse& response) {
  WriterLock lock(&lock_);
  // The layout goes first, so a capability refused with an exception does not cost the file a
  // newer layout from the same answer.
  if (response.has_file_layout()) MaybeUpdateFileLayout(response.file_layout(), false);
  UpdateCapabilityUnmutexed(response.access_capability());
}

void CredentialsHolder::UpdateCredentials(const pbrpc::FileAccessCapability& capability,
                                          const pbrpc::FileLayout& layout,
                                          bool renewal_triggered) {
  bool updated = false;
  // A refused capability must not leave the renewal counted, nor the file without a layout
  // that was already taken.
  std::exception_ptr failure;
  {
    WriterLock lock(&lock_);
    // The version test keeps out a layout message that was never filled in; it would otherwise be
    // compared with the current one and could be counted as outdated. `updated` is true only when
    // layout_ was really replaced.
    updated = layout.version() > 0 && MaybeUpdateFileLayout(layout, renewal_triggered);
    try {
      UpdateCapabilityUnmutexed(capability);
      // Runs after both updates because it compares the effective capability with the effective
      // layout, which may each come from different answers.
      CheckCapabilityAndLayout(capability, layout);
    } catch (const KelvaneException&) {
      // Held back rather than left to propagate, so that the count is decreased and the layout
      // callback runs before the caller sees the exception.
      failure = std::current_exception();
    }
  }
  // Done after the writer lock is released. Calls not started by this holder must pass false, or
  // the count would drop for a renewal that was never counted.
  if (renewal_triggered) renewals_in_flight_.Decrease();
  if (updated) {
    // Only mutex_ is held during the call, so the callback may read this holder. It must not call
    // SetLayoutUpdateCallback, which takes the same mutex.
    MutexLock lock(&mutex_);
    if (layout_update_cb_) layout_update_cb_(layout);
  }
  if (failure) std::rethrow_exception(failure);
}

// Records the error only. The renewal stays counted until RenewalFinished or UpdateCredentials
// ends it, so one of them must still be called.
void CredentialsHolder::SetRenewalError(pbrpc::RenewedCredentialsError error) {
  WriterLock lock(&lock_);
  renewal_error_ = error;
}

void CredentialsHolder::MarkVolumeDeleted() {
  WriterLock lock(&lock_);
  volume_deleted_ = true;
}

void CredentialsHolder::RenewalFinished() { renewals_in_flight_.Decrease(); }

void CredentialsHolder::SetExternalLocation(const std::string& url, int64_t expiration_ms) {
  WriterLock lock(&lock_);
  external_url_ = url;
  external_url_expiration_ms_ = expiration_ms;
  UpdateOpenFileInfoUnmutexed();
}

void CredentialsHolder::SetOpenFileInfo(std::shared_ptr<OpenFileInfo> info) {
  WriterLock lock(&lock_);
  // The swap leaves the previous record in the parameter, which outlives the local lock, so a last
  // reference is not released under lock_. The new record is filled at the next capability or
  // location update.
  open_file_info_.swap(info);
}

void CredentialsHolder::SetLayoutUpdateCallback(LayoutUpdateCallback callback) {
  // A layout callback runs under this mutex, so once this returns the previous callback is no
  // longer running and will not be called again.
  MutexLock lock(&mutex_);
  layout_update_cb_.swap(callback);
}

void CredentialsHolder::StopRenewals() {
  // The order matters: the flag stops new renewals, the wait lets running ones finish, and only
  // then is the callback removed. The wait holds no lock because a finishing renewal needs the
  // writer lock.
  renewals_stopped_.store(true);
  renewals_in_flight_.WaitForNoReferences();
  // Declared outside the block so that the old callback, with whatever it captured, is destroyed
  // after the writer lock has been released.
  TriggerRenewalCallback callback;
  {
    WriterLock lock(&lock_);
    callback.swap(trigger_new_cb_);
  }
}

void CredentialsHolder::TriggerRenewal(pbrpc::ErrorType error_type, int64_t segment_start_offset,
                                       int32_t stripe_no, int64_t replica_set_version) {
  // Increase yields the new count, so only the caller that moves it from 0 to 1 goes on. A second
  // one sees 2, takes its own increment back and leaves. Each early return below must also give
  // the increment back.
  if (renewals_in_flight_.Increase() > 1) {
    KLOG_INFO << "Not triggering renewal as renew is already in flight. "
              << "start_offset " << segment_start_offset << " stripe " << stripe_no;
    renewals_in_flight_.Decrease();
    return;
  }
  WriterLock lock(&lock_);
  pbrpc::ReplicaSet replica_set;
  // The result is not tested: if the stripe is missing, replica_set stays empty and its default
  // version is what the next test compares.
  GetReplicaSetUnmutexed(segment_start_offset, stripe_no, &replica_set);
  if (replica_set_version != replica_set.version()) {
    // The failed request carried another replica set than the current one, which later
    // requests carry anyway.
    renewals_in_flight_.Decrease();
    KLOG_INFO << "Outdated replica set version " << replica_set_version
              << " does not match local one " << replica_set.version() << " no update triggered";
    return;
  }
  // Tested after the increment, so StopRenewals either sees this count and waits for it, or has
  // set the flag before this point is reached.
  if (renewals_stopped_.load()) {
    renewals_in_flight_.Decrease();
    return;
  }
  KLOG_INFO << "File access capability with replica set (version " << replica_set_version
            << ") for file " << capability_->global_file_id() << " is outdated "
            << "(expired " << capability_->global_expiration_timestamp_ms() << ")"
            << ". Trigger renew";
  if (error_type == pbrpc::REPLICA_SET_OUTDATED && capability_->file_deleted()) {
    KLOG_WARNING << "File " << capability_->global_file_id() << " was deleted"
                 << " and replicas have been moved. Unable to proceed";
    // From now on requests fail with ENOENT in CheckAndFindReplicaSetUnmutexed. Control still
    // continues to the renewal below.
    renewal_error_ = pbrpc::DELETED_FILE;
  }
  if (!trigger_new_cb_) {
    // A holder built without renewals (a file opened only to delete its data): the error
    // report comes from a service and must not end the process.
    renewals_in_flight_.Decrease();
    KLOG_WARNING << "No renewal possible for file " << capability_->global_file_id();
    return;
  }
  // The count stays raised on this path and falls when the renewal reports its end. The writer
  // lock is held here, so the callback must not deliver its result, or call other locking methods
  // of this holder, before it returns.
  trigger_new_cb_(*capability_);
}

// ---- Under the writer lock ----

bool CredentialsHolder::UpdateCapabilityUnmutexed(const pbrpc::FileAccessCapability& capability) {
  // An update without a file id is dropped before the ranks are computed, so it cannot raise the
  // exception for a missing mode.
  if (capability.global_file_id().empty()) {
    KLOG_WARNING << "Ignoring incomplete file access capability update: " << Masked(capability)
                 << ", current capability: " << Masked(*capability_);
    GetSegmentMetrics().dropped_invalid_capabilty.Increment();
    return false;
  }
  // `accept` decides whether the capability is stored, `result` what the caller is told. They
  // differ for equal ranks, where a fresher capability is stored but false is returned.
  bool accept = true;
  bool result = true;
  if (capability_->has_access_mode()) {
    const int32_t new_rank = CapabilityRank(capability);
    const int32_t current_rank = CapabilityRank(*capability_);
    if (new_rank == current_rank) {
      // Dropped only if neither value is higher. Holding layout version 5 and expiry 1000, an
      // update with 5 and 2000 is taken, as is one with 6 and 900, but 4 and 1000 is dropped.
      const bool not_newer =
          capability_->file_layout_version() >= capability.file_layout_version() &&
          capability_->global_expiration_timestamp_ms() >=
              capability.global_expiration_timestamp_ms();
      accept = !not_newer;
      result = false;
    } else {
      // With different ranks version and expiry do not count: a READ_ONLY update (1) never
      // replaces READ_WRITE (2), even if it expires later, while READ_ONLY_FROZEN (4) does.
      accept = new_rank > current_rank;
      result = accept;
    }
  }
  if (!accept) {
    // An exact repeat of the current capability is harmless and is kept out of the metrics for
    // outdated ones.
    if (google::protobuf::util::MessageDifferencer::Equals(capability, *capability_)) {
      return false;
    }
    SegmentMetrics& metrics = GetSegmentMetrics();
    metrics.dropped_outdated_capabilty.Increment();
    metrics.dropped_outdated_capabilty_timestamp.Set(Clock::Get()->GetRealtimeCoarseSeconds());
    return false;
  }
  // The times are in milliseconds, so this warns at one minute or less. An already expired
  // capability gives a negative difference and is also only warned about.
  if (capability.global_expiration_timestamp_ms() - GlobalNowMs() <= 60000) {
    KLOG_WARNING << "Received capability that expires soon! Accepting anyway "
                 << Masked(capability);
  }
  // A new object instead of an assignment into the old one, because readers may still hold the
  // previous capability without a lock.
  capability_ = std::make_shared<const pbrpc::FileAccessCapability>(capability);
  UpdateOpenFileInfoUnmutexed();
  return result;
}

// Replaces the layout only for a strictly higher version and returns true only then.
// UpdateCredentials relies on this to call the layout callback just for real changes.
bool CredentialsHolder::MaybeUpdateFileLayout(const pbrpc::FileLayout& update,
                                              bool log_not_newer) {
  if (layout_->version() < update.version()) {
    // The text is built only if it will be logged, and only for an unchanged number of segments.
    // One segment whose single stripe has version 2 on devices 7 and 9 reads [[v:2;7,9]].
    if (Logging::ShouldLogAt(kLogInfo) && layout_->segment_size() == update.segment_size()) {
      std::ostringstream text;
      text << "Learned new replica set for file " << capability_->global_file_id()
           << " v:" << update.version() << " ";
      for (const pbrpc::Segment& segment : update.segment()) {
        text << "[";
        for (const pbrpc::ReplicaSet& replica_set : segment.stripe()) {
          text << "[v:" << replica_set.version() << ";";
          for (int i = 0; i < replica_set.device_id_size(); ++i) {
            if (i > 0) text << ",";
            text << replica_set.device_id(i);
          }
          text << "]";
        }
        text << "]";
      }
      KLOG_INFO << text.str();
    }
    layout_ = std::make_shared<const pbrpc::FileLayout>(update);
    return true;
  }
  if (update.version() < layout_->version()) {
    if (log_not_newer) {
      KLOG_INFO << "Renewed file layout version (" << update.version() << ") for file "
                << capability_->global_file_id() << " is not newer than locally known version ("
                << layout_->version() << ")";
    }
    SegmentMetrics& metrics = GetSegmentMetrics();
    metrics.dropped_outdated_file_layout.Increment();
    metrics.dropped_outdated_file_layout_timestamp.Set(Clock::Get()->GetRealtimeCoarseSeconds());
    return false;
  }
  // One version must describe one set of devices. A service that says otherwise is wrong;
  // keep what requests use now.
  const std::string disagreement = LayoutDisagreement(*layout_, update);
  // With equal versions the local layout stays whether or not the two agree; the comparison only
  // decides if an error is logged.
  if (!disagreement.empty()) {
    KLOG_ERROR << "Keeping the local file layout of " << capability_->global_file_id()
               << ": update of the same version disagrees: " << disagreement << ": "
               << Masked(*layout_) << ", update: " << Masked(update);
  }
  return false;
}

// Purely diagnostic: it logs mismatches and changes no state. The received messages select the
// branch and fill the log text, while the device comparison uses the members.
void CredentialsHolder::CheckCapabilityAndLayout(
    const pbrpc::FileAccessCapability& received_capability,
    const pbrpc::FileLayout& received_layout) {
  if (received_layout.has_version()) {
    const std::set<int64_t> in_layout = LayoutDevices(*layout_);
    const bool same_version = layout_->has_version() && capability_->has_file_layout_version() &&
                              layout_->version() == capability_->file_layout_version();
    // A first open keeps no layout yet: nothing of it to find in the capability.
    if (!same_version && in_layout.empty()) return;
    const std::set<int64_t> in_capability(capability_->allowed_device_id().begin(),
                                          capability_->allowed_device_id().end());
    // A lambda, so that the four messages are turned into text only when a mismatch is actually
    // logged.
    const auto details = [&] {
      return "\nEffective capability: \n" + MaskedLines(*capability_) + "Effective layout: \n" +
             MaskedLines(*layout_) + "Last received capability: \n" +
             MaskedLines(received_capability) + "Last received layout: \n" +
             MaskedLines(received_layout);
    };
    if (same_version) {
      // At the same version the sets must match exactly; at different versions the capability may
      // allow more. With devices {1,2} in the layout and {1,2,3} in the capability, the first case
      // logs an error and the second does not.
      if (in_capability != in_layout) {
        KLOG_ERROR << "Devices in layout and capability for file "
                   << capability_->global_file_id() << " differ despite same "
                   << "layout version: " << details();
      }
      return;
    }
    for (int64_t device : in_layout) {
      if (in_capability.count(device) == 0) {
        KLOG_ERROR << "File access capability and layout do not match for "
                   << capability_->global_file_id() << ": " << details();
        return;
      }
    }
    return;
  }
  // Reached when no versioned layout came along. A capability for version 5 while the local layout
  // is at 4 means that a layout change has not arrived here.
  if (layout_->version() < received_capability.file_layout_version()) {
    KLOG_ERROR << "Received capability for file " << received_capability.global_file_id()
               << " with layout version" << received_capability.file_layout_version()
               << " which is newer than "
               << "version " << layout_->version() << " of the layout known locally. "
               << "Yet, we did not receive a new file layout";
  }
}

void CredentialsHolder::UpdateFromOpenResponseUnmutexed(
    const pbrpc::openResponse& open_response,
    const std::shared_ptr<const pbrpc::openResponse>& shared_response) {
  const pbrpc::FileStorageDescriptor& descriptor = open_response.file_storage_descriptor();
  // Taken without comparing rank or expiry, since an open answer replaces what was held. With a
  // shared answer the pointer aliases into it and keeps the whole answer alive; otherwise the
  // capability is copied.
  capability_ = shared_response != nullptr
                    ? std::shared_ptr<const pbrpc::FileAccessCapability>(
                          shared_response, &descriptor.access_capability())
                    : std::make_shared<const pbrpc::FileAccessCapability>(
                          descriptor.access_capability());
  if (open_response.has_external_location()) {
    external_url_ = open_response.external_location().object_url();
    external_url_expiration_ms_ = open_response.external_location().expiration_timestamp_ms();
  } else {
    // Runs while layout_ is still the previous one, so the new capability is checked against the
    // devices used until now.
    CheckCapabilityAndLayout(descriptor.access_capability(), descriptor.file_layout());
    layout_ =
        shared_response != nullptr
            ? std::shared_ptr<const pbrpc::FileLayout>(shared_response, &descriptor.file_layout())
            : std::make_shared<const pbrpc::FileLayout>(descriptor.file_layout());
  }
  UpdateOpenFileInfoUnmutexed();
}

bool CredentialsHolder::AbsorbOpenResponseUnmutexed(const pbrpc::openResponse& open_response) {
  if (open_response.has_external_location()) return false;
  const pbrpc::FileStorageDescriptor& descriptor = open_response.file_storage_descriptor();
  bool result = false;
  try {
    result = UpdateCapabilityUnmutexed(descriptor.access_capability());
  } catch (const KelvaneException& e) {
    // Adds the capability in force, masked, to the message. The layout step below is skipped in
    // this case, so neither snapshot changes.
    throw KelvaneException(std::string(e.what()) +
                           " local file access capability: " + Masked(*capability_));
  }
  // An equal or older version is ignored silently here, without the metrics and comparison of
  // MaybeUpdateFileLayout, and the layout callback is not called.
  if (layout_->version() < descriptor.file_layout().version()) {
    layout_ = std::make_shared<const pbrpc::FileLayout>(descriptor.file_layout());
  }
  return result;
}

void CredentialsHolder::MaybeRenewSoonExpiringCapability(
    const pbrpc::FileAccessCapability& capability) {
  // Returns if at least 60000 ms remain. With an expiry of 160000, a clock at 100000 gives 159999
  // < 160000 and returns; at 100001 the sides are equal and a renewal starts.
  if (GlobalNowMs() + 59999 < capability.global_expiration_timestamp_ms()) return;
  if (renewals_stopped_.load()) return;
  // Counted before the lock is taken, so that a concurrent StopRenewals waits for this attempt.
  // Unlike TriggerRenewal it goes ahead even if another renewal is in flight.
  renewals_in_flight_.Increase();
  {
    // Checked again under the lock: StopRenewals drops the callback under it.
    WriterLock lock(&lock_);
    if (renewals_stopped_.load() || !trigger_new_cb_) {
      renewals_in_flight_.Decrease();
      return;
    }
    trigger_new_cb_(capability);
  }
  // The open returns with a renewed capability, or once the attempt has ended.
  renewals_in_flight_.WaitForNoReferences();
}

void CredentialsHolder::UpdateOpenFileInfoUnmutexed() {
  // The record is optional. Each method that stores a new capability or external location calls
  // this under the writer lock, so the record receives values that belong together.
  if (!open_file_info_) return;
  // The record strips credentials, query and fragment of the URL itself.
  open_file_info_->SetOpenState(capability_->global_expiration_timestamp_ms(),
                                capability_->access_mode(), layout_, external_url_,
                                external_url_expiration_ms_);
}

}  // namespace kelvane
