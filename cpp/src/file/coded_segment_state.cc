// CodedSegment: the stripes' erasure-coding states from the devices, the state of a new
// segment and the health report.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/cache_configuration.h"
#include "file/coded_segment.h"
#include "rpc/rpc_control.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// The state of a stripe nobody has written: commit id 0, clean.
StripeState UnusedStripeState() {
  StripeState state;
  state.health = StripeHealth::UNUSED;
  state.ec_state.set_commit_id(0);
  state.ec_state.set_dirty(false);
  return state;
}

// A stripe without a configuration is asked at priority 0.
int StripeRequestPriority(const FileStripe& stripe) {
  const CacheConfiguration* config = stripe.GetBaseFile()->config();
  return config != nullptr ? config->GetIoPriority() : 0;
}

}  // namespace

// Sends the request and returns without waiting. The callback runs once *out is filled, perhaps
// before this method returns, so out must stay alive until then and the caller must be ready for
// an immediate call.
void CodedSegment::RetrieveEcStateFromStorage(int32_t stripe, StripeState* out,
                                              std::function<void()> callback) {
  KCHECK(callback) << file_name_;
  const FileStripe& file_stripe = *stripes_.at(static_cast<size_t>(stripe));
  if (file_stripe.GetBaseFile()->HasFileJustBeenCreated()) {
    *out = UnusedStripeState();
    callback();
    return;
  }
  auto request = std::make_unique<osd::StorageServiceRequest>();
  request->mutable_get_ec_state_request()->set_include_object_commit_ids(true);
  auto response = std::make_unique<osd::StorageServiceResponse>();
  auto control = std::make_unique<RpcControl>();
  control->SetPriority(StripeRequestPriority(file_stripe));
  control->SetRetryMode(kRetryOnlyRedirect);
  osd::StorageServiceRequest* req = request.get();
  osd::StorageServiceResponse* resp = response.get();
  RpcControl* ctl = control.get();
  control->SetCallback(
      [req, resp, ctl, out, callback] {
        // The callback owns the three objects from here and frees them when it ends.
        std::unique_ptr<osd::StorageServiceRequest> request_owned(req);
        std::unique_ptr<osd::StorageServiceResponse> response_owned(resp);
        std::unique_ptr<RpcControl> control_owned(ctl);
        // Must come before callback(): that call may let a waiting FetchStripeStates return, and
        // its result must be complete by then.
        FinishRetrieveEcStateFromStorage(ctl, resp, out);
        callback();
      },
      "CodedSegment::FinishRetrieveEcStateFromStorage");
  try {
    file_stripe.GetBaseFile()->GetOsdClient()->getEcState(ctl, req, resp);
  } catch (const std::exception& e) {
    KLOG_WARNING << "Could not ask stripe " << stripe << " of " << file_name_
                 << " for its EC state: " << e.what();
    // The callback still has to run, or the count in FetchStripeStates would not reach zero and
    // its wait would not end.
    out->health = StripeHealth::UNKNOWN;
    callback();
    return;
  }
  // Given up after the call went out, because the callback now frees them. release() merely
  // forgets the pointer, so this also holds if the callback has already run.
  request.release();
  response.release();
  control.release();
}

// Translates the answer into a health. A stripe that was not closed gracefully is OUTDATED even
// though it answered. On an error, a missing or unreadable entity means LOST, and other errors
// mean UNKNOWN, since the stripe may still be intact.
void CodedSegment::FinishRetrieveEcStateFromStorage(RpcControl* control,
                                                    osd::StorageServiceResponse* response,
                                                    StripeState* out) {
  if (control->ParseResponse(response)) {
    out->ec_state = response->get_ec_state_response().ec_state();
    out->health = out->ec_state.ungracefully_closed() ? StripeHealth::OUTDATED
                                                      : StripeHealth::HEALTHY;
    return;
  }
  const int32_t type = control->error().error_type();
  out->health = type == pbrpc::ENTITY_NOT_FOUND || type == pbrpc::ENTITY_UNREADABLE
                    ? StripeHealth::LOST
                    : StripeHealth::UNKNOWN;
}

// An empty list means the whole set of stripes. The result has a slot for each stripe either way,
// and slots not asked for keep their default state, so a caller with a partial list must merge
// just those numbers.
std::unique_ptr<StripeStates> CodedSegment::FetchStripeStates(
    const std::vector<int32_t>& stripes) {
  auto fresh = std::make_unique<StripeStates>(stripes_.size());
  std::vector<int32_t> all;
  const std::vector<int32_t>* wanted = &stripes;
  if (stripes.empty()) {
    for (int32_t s = 0; s < static_cast<int32_t>(stripes_.size()); ++s) all.push_back(s);
    wanted = &all;
  }
  // Every call is sent before the first wait: a refresh costs the slowest answer.
  ReferenceCount pending;
  for (int32_t s : *wanted) {
    // Raised before the request, because the callback can run inside the call, as it does for a
    // file just created.
    pending.Increase();
    RetrieveEcStateFromStorage(s, &(*fresh)[static_cast<size_t>(s)],
                               [&pending] { pending.Decrease(); });
  }
  // The callbacks hold references to pending and to the slots of fresh, so this frame may not be
  // left before the last one has run.
  pending.WaitForNoReferences();
  return fresh;
}

// For callers that already hold segment_mutex_, such as Truncate; UpdateEcState is the variant
// that takes it.
void CodedSegment::UpdateEcStateUnmutexed() {
  std::unique_ptr<StripeStates> fresh = FetchStripeStates({});
  ec_state_holder_.Update(&fresh);
}

void CodedSegment::UpdateEcState() {
  MutexLock lock(&segment_mutex_);
  UpdateEcStateUnmutexed();
}

// Refreshes the named stripes and leaves the others as the state holder has them.
void CodedSegment::RefreshEcState(const std::vector<int32_t>& stripes) {
  MutexLock lock(&segment_mutex_);
  // All numbers are checked before anything is sent: answers write into this frame.
  for (int32_t s : stripes) {
    if (s < 0 || static_cast<size_t>(s) >= stripes_.size()) {
      throw std::out_of_range("Stripe " + std::to_string(s) + " is not a stripe of " +
                              file_name_);
    }
  }
  // Needed because FetchStripeStates would read an empty list as a request for the full set.
  if (stripes.empty()) return;
  std::unique_ptr<StripeStates> fresh = FetchStripeStates(stripes);
  ec_state_holder_.RefreshStripeStates(stripes, *fresh);
}

// Gets size and EC state from one blocking request, so both describe the same moment. Errors end
// up in the health of *out; *response then stays as the caller passed it.
void CodedSegment::RetrieveStripeFileSizeAndEcState(
    int32_t stripe, std::optional<pbrpc::OSDWriteResponse>* response, StripeState* out,
    int32_t* ungracefully_closed) {
  const FileStripe& file_stripe = *stripes_.at(static_cast<size_t>(stripe));
  if (file_stripe.GetBaseFile()->HasFileJustBeenCreated()) {
    *out = UnusedStripeState();
    // No answer rather than an answer of size 0: nothing was asked.
    response->reset();
    return;
  }
  ObjectCacheIO* cache = StripeCache(stripe);
  try {
    osd::StorageServiceRequest request;
    request.mutable_get_file_size_request();
    osd::StorageServiceResponse answer;
    {
      ScopedRpcRetryMode retry_mode(kRetryOnlyRedirect);
      RpcControl control;
      control.SetPriority(StripeRequestPriority(file_stripe));
      file_stripe.GetBaseFile()->GetOsdClient()->getFileSize(&control, &request, &answer);
      control.Wait();
    }
    const osd::GetFileSizeResponse& size_answer = answer.get_file_size_response();
    const osd::EcState& state = size_answer.ec_state();
    const pbrpc::OSDWriteResponse& written = answer.file_size_update();
    // The dirty flag must be present, not just false: its absence means that the state tells
    // nothing.
    const bool usable = size_answer.has_ec_state() && state.has_dirty();
    bool take_state = false;
    // Size and epoch 0 look like a stripe without writes. Its state is taken if something in it
    // speaks against that, for instance a commit id of 3; otherwise the stripe is UNUSED.
    if (written.size_in_bytes() == 0 && written.truncate_epoch() == 0) {
      take_state = usable && (state.commit_id() != 0 || state.dirty() ||
                              state.ungracefully_closed() || state.object_commit_ids_size() > 0);
      if (!take_state) *out = UnusedStripeState();
    } else {
      // A stripe with data needs a commit id or the dirty flag. With 4096 bytes, commit id 0 and
      // not dirty, it becomes OUTDATED.
      take_state = usable && (state.commit_id() != 0 || state.dirty());
      // Data without a usable state: the stripe cannot be trusted.
      if (!take_state) out->health = StripeHealth::OUTDATED;
    }
    if (take_state) {
      out->ec_state = state;
      out->health = StripeHealth::HEALTHY;
      // The state is kept, but the health set just above is lowered, and the caller's flag leads
      // to the log line about these stripes.
      if (state.ungracefully_closed()) {
        out->health = StripeHealth::OUTDATED;
        *ungracefully_closed = 1;
      }
    }
    *response = ClipStripeAnswer(stripe, written);
    cache->AbsorbWriteResponse(**response);
  } catch (const ErrorResponseException& e) {
    // A missing entity is a fact about the stripe; other error types leave open what it holds.
    out->health = e.error_type() == pbrpc::ENTITY_NOT_FOUND ? StripeHealth::LOST
                                                            : StripeHealth::UNKNOWN;
    cache->AbsorbWriteResponse(pbrpc::OSDWriteResponse());
  } catch (const KelvaneException&) {
    out->health = StripeHealth::UNKNOWN;
    cache->AbsorbWriteResponse(pbrpc::OSDWriteResponse());
  }
}

// Asks the stripes in parallel, installs the states and then compares truncate epochs. Both
// vectors must come in with one slot per stripe.
void CodedSegment::RetrieveFileSizeAndEcStateFromStorage(
    WriteResponses* responses, std::vector<int32_t>* ungracefully_closed) {
  const size_t n = stripes_.size();
  KCHECK(responses->size() == n && ungracefully_closed->size() == n) << file_name_;
  // Each task writes to its own elements, so no lock is needed. The flags are ints for this too:
  // neighbouring elements of a vector<bool> share memory.
  auto fresh = std::make_unique<StripeStates>(n);
  {
    TaskGroup group(EcStripesExecutor(), GetCurrentOperationContext());
    for (size_t s = 0; s < n; ++s) {
      group.Add("CodedSegment::RetrieveFileSizeAndEcStateFromStorage",
                [this, s, responses, ungracefully_closed, states = fresh.get()] {
                  RetrieveStripeFileSizeAndEcState(static_cast<int32_t>(s), &(*responses)[s],
                                                   &(*states)[s], &(*ungracefully_closed)[s]);
                });
    }
    group.Join();
  }
  // Installed before the steps below, which read health from the state holder and not from fresh.
  ec_state_holder_.Update(&fresh);

  std::string closed;
  for (size_t s = 0; s < n; ++s) {
    if ((*ungracefully_closed)[s] != 1) continue;
    if (!closed.empty()) closed += ",";
    closed += std::to_string(s);
  }
  if (!closed.empty()) {
    KLOG_INFO << "Retrieving state of " << file_name_ << " revealed ungracefully closed stripes: ["
              << closed << "] " << ec_state_holder_.DebugString()
              << " Will be fixed with Restore() on file open," << " or Scrub/CatchUp task.";
  }

  // The list is a copy, so demoting a stripe in the loop below does not disturb it.
  const std::vector<int32_t> healthy = ec_state_holder_.GetCurrentHealthyStripes();
  int64_t expected = 0;
  for (int32_t s : healthy) {
    // The largest epoch among healthy stripes is taken as current: with 5, 5 and 4, the third
    // stripe missed a truncate and is demoted.
    if ((*responses)[s].has_value()) expected = std::max(expected, (*responses)[s]->truncate_epoch());
  }
  for (int32_t s : healthy) {
    if (!(*responses)[s].has_value()) continue;
    const int64_t epoch = (*responses)[s]->truncate_epoch();
    if (epoch != expected) DemoteStripeWithOutdatedTruncateEpoch(s, epoch, expected);
  }
}

// Declares the stripes unused and their sizes empty without asking a device, so it fits a segment
// that has no data yet.
void CodedSegment::InitializeEmptyEcState() {
  auto states = std::make_unique<StripeStates>(stripes_.size(), UnusedStripeState());
  ec_state_holder_.Update(&states);
  for (size_t s = 0; s < stripes_.size(); ++s) {
    StripeCache(static_cast<int32_t>(s))->SetEmptyFileSize();
  }
}

void CodedSegment::MarkFileSizeKnown() { InitializeEmptyEcState(); }

void CodedSegment::SetFileHasJustBeenCreated() {
  InitializeEmptyEcState();
  BaseSegment::SetFileHasJustBeenCreated();
}

// The first call may send requests and takes segment_mutex_ through UpdateEcState; later ones show
// the state already held.
std::string CodedSegment::GetEcStateString() {
  if (!ec_state_holder_.IsInitialized()) UpdateEcState();
  return ec_state_holder_.DebugString();
}

nlohmann::json CodedSegment::GetHealth() {
  if (!ec_state_holder_.IsInitialized()) UpdateEcState();
  // The two texts fall back to an empty string if the holder's report lacks the key. The
  // redundancy reads, for 3 data and 2 coding blocks, EC3+2.
  const nlohmann::ordered_json status = ec_state_holder_.GetHealthStatus();
  return nlohmann::json{
      {"redundancy", "EC" + std::to_string(data_blocks_) + "+" + std::to_string(coding_blocks_)},
      {"segment_start_offset", segment_offset_},
      {"segment_length", segment_max_length_},
      {"status", status.value("status", "")},
      {"details", status.value("details", "")}};
}

}  // namespace kelvane
