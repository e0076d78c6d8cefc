// The short and JSON dumps of the stripe state, the health report and the lost-stripe check.
#include <cerrno>
#include <string>

#include "base/kelvane_exception.h"
#include "cache/health_status.h"
#include "ec/ec_state_holder.h"
#include "util/logging.h"
#include "util/open_file_info.h"

namespace kelvane {

namespace {

// Turns the stripe states into a compact one-line form, a JSON dump and a health report, and
// refuses access when too many stripes are lost. The Unmutexed builders read several fields that
// must match, so their callers hold mutex_; the public versions take it first. The JSON dump
// embeds the health report, which in turn embeds the one-line form. LogShortState hands that line
// to the open file info after state changes.
const char* EcHealthLetter(StripeHealth health) {
  switch (health) {
    case StripeHealth::UNKNOWN:
      return "U";
    case StripeHealth::UNUSED:
      return "_";
    case StripeHealth::HEALTHY:
      return "H";
    case StripeHealth::OUTDATED:
      return "O";
    case StripeHealth::LOST:
      return "L";
  }
  return "";
}

// Values without a name of their own, UNKNOWN among them, come out as UNKNOWN.
const char* EcHealthName(StripeHealth health) {
  switch (health) {
    case StripeHealth::UNUSED:
      return "UNUSED";
    case StripeHealth::HEALTHY:
      return "HEALTHY";
    case StripeHealth::OUTDATED:
      return "OUTDATED";
    case StripeHealth::LOST:
      return "LOST";
    default:
      return "UNKNOWN";
  }
}

}  // namespace

// For 2 data and 2 parity stripes the result looks like "[7] 7H 7H || 7Hd 6O": the current commit
// id, then each stripe's commit id and health letter, with d for dirty and u for ungracefully
// closed.
std::string EcStateHolder::ShortDebugStringUnmutexed() {
  KCHECK_AS(stripe_states_ != nullptr, "stripe_states_")
      << "ShortDebugStringUnmutexed: State holder uninitialized";
  std::string out = "[";
  out += std::to_string(current_commit_id_);
  out += "] ";
  const size_t n = stripe_states_->size();
  for (size_t i = 0; i < n; ++i) {
    const StripeState& s = (*stripe_states_)[i];
    // Placed before the first parity stripe, so the bars separate data from parity.
    if (i == static_cast<size_t>(num_data_stripes_)) out += "|| ";
    out += std::to_string(s.ec_state.commit_id());
    out += EcHealthLetter(s.health);
    if (s.ec_state.dirty()) out += "d";
    if (s.ec_state.ungracefully_closed()) out += "u";
    if (i + 1 != n) out += " ";
  }
  return out;
}

std::string EcStateHolder::ShortDebugString() {
  MutexLock lock(&mutex_);
  return ShortDebugStringUnmutexed();
}

std::string EcStateHolder::DebugStringUnmutexed(bool include_object_commit_ids) {
  KCHECK_AS(stripe_states_ != nullptr, "stripe_states_")
      << "DebugStringUnmutexed: State holder uninitialized";
  // ordered_json keeps the keys in the order they are inserted, which keeps the dump readable.
  nlohmann::ordered_json dump;
  dump["segment_commit_id"] = current_commit_id_;
  dump["segment_size"] = segment_size_;
  dump["object_size"] = object_size_;
  dump["block_size"] = block_size_;
  dump["data_stripes"] = num_data_stripes_;
  dump["parity_stripes"] = num_code_stripes_;
  // Created as an object up front, so an empty stripe list is dumped as {} and not as null.
  nlohmann::ordered_json stripes = nlohmann::ordered_json::object();
  for (size_t i = 0; i < stripe_states_->size(); ++i) {
    const StripeState& s = (*stripe_states_)[i];
    nlohmann::ordered_json stripe;
    stripe["type"] = i < static_cast<size_t>(num_data_stripes_) ? "DATA" : "PARITY";
    stripe["dirty"] = s.ec_state.dirty();
    stripe["ungracefully_closed"] = s.ec_state.ungracefully_closed();
    stripe["regenerate_truncate_zero"] = s.ec_state.regenerate_truncate_zero();
    stripe["stripe_commit_id"] = s.ec_state.commit_id();
    // The ids take one entry per object and can make the dump very long, so the caller has to ask
    // for them.
    if (include_object_commit_ids) {
      nlohmann::ordered_json ids = nlohmann::ordered_json::array();
      for (int64_t id : s.ec_state.object_commit_ids()) ids.push_back(id);
      stripe["object_commit_ids"] = std::move(ids);
    }
    stripe["stripe_health"] = EcHealthName(s.health);
    stripes[std::to_string(i)] = std::move(stripe);
  }
  dump["stripes"] = std::move(stripes);
  dump["summary"] = GetHealthStatusUnmutexed();
  // File names are outside text: bytes that are not UTF-8 are replaced, never thrown on.
  return dump.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string EcStateHolder::DebugString() { return DebugString(false); }

std::string EcStateHolder::DebugString(bool include_object_commit_ids) {
  MutexLock lock(&mutex_);
  return DebugStringUnmutexed(include_object_commit_ids);
}

// Must be called with mutex_ held, as it uses Unmutexed helpers. Publishing comes before the early
// return, so it also happens when there is no open file info to report to.
void EcStateHolder::LogShortState() {
  PublishReadableUnmutexed();
  if (open_file_info_ == nullptr || stripe_states_ == nullptr) return;
  open_file_info_->SetEcState(segment_no_, ShortDebugStringUnmutexed());
}

void EcStateHolder::ThrowIfTooManyLostStripes(bool for_write) {
  // The lock covers only the count. It has to be released before the message is built, because
  // ShortDebugString takes mutex_ itself.
  int32_t lost = 0;
  {
    MutexLock lock(&mutex_);
    lost = GetNumLostStripesUnmutexed();
  }
  // A write needs one more working stripe than a read. With 4+2 stripes, reading tolerates 2 lost
  // stripes but writing only 1.
  const int32_t tolerated = for_write ? num_code_stripes_ - 1 : num_code_stripes_;
  if (lost <= tolerated) return;
  const std::string message =
      "In total " + std::to_string(lost) + " stripes of file " + file_name_ +
      " are erroneous on segment " + std::to_string(segment_no_) + " with " +
      std::to_string(num_data_stripes_) + "+" + std::to_string(num_code_stripes_) +
      " code which can only tolerate up to " + std::to_string(tolerated) + " failing stripes" +
      (for_write ? " to write" : "") + ". " + ShortDebugString() +
      " Please make sure that all devices and services are available.";
  KLOG_ERROR << message;
  throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_LOST, message);
}

nlohmann::ordered_json EcStateHolder::GetHealthStatus() {
  MutexLock lock(&mutex_);
  return GetHealthStatusUnmutexed();
}

// The branches are tried in order and the first match decides, so their sequence is part of the
// logic: fully healthy files come first, then uncommitted ones, then reduced redundancy, and
// unreadable ones last. n, k and m are the total, data and parity stripe counts.
nlohmann::ordered_json EcStateHolder::GetHealthStatusUnmutexed() {
  AssertInitializedUnmutexed();
  const int32_t n = num_data_stripes_ + num_code_stripes_;
  const int32_t k = num_data_stripes_;
  const int32_t m = num_code_stripes_;
  const int32_t healthy = CountHealthyOrUninitializedStripesUnmutexed();
  const int32_t unknown = GetNumUnknownStripesUnmutexed();
  const int32_t outdated = GetNumOutdatedOrLostStripesUnmutexed();
  const int32_t lost = GetNumLostStripesUnmutexed();
  std::string counts = std::to_string(healthy) + " healthy stripes";
  if (unknown > 0) counts += ", " + std::to_string(unknown) + " stripes on unavailable devices";
  // This number includes lost stripes, not just outdated ones.
  if (outdated > 0) counts += ", " + std::to_string(outdated) + " outdated stripes";

  const bool restore = NeedsRestoreUnmutexed();
  const bool can_read = CanReadUnmutexed();
  const bool can_write = CanWriteUnmutexed();
  HealthStatus status;
  std::string details;
  if (healthy == n && !restore) {
    status = kHealthOk;
  } else if (!restore && healthy + unknown == n && unknown < m) {
    // All stripes are healthy or merely unavailable, with fewer than m unavailable. For 4+2, 5
    // healthy and 1 unknown still count as OK; 2 unknown do not.
    status = kHealthOk;
    details = "File is accessible, but some devices are unavailable. " + counts;
  } else if (restore && can_read) {
    // Tested before the redundancy branches, so a readable file awaiting restore gets the advice
    // to read it rather than advice about devices.
    status = kHealthDegraded;
    details =
        "File has not been committed which can happen if the Kelvane Client was terminated "
        "during the write process. Read it in order to get it committed. If it cannot be read, "
        "or maintenance tasks report it as lost, it should be deleted. " +
        counts;
  } else if (can_write || (can_read && unknown + lost < m)) {
    // Because can_write alone is enough here, the next branch is reached only by files that cannot
    // be written.
    status = kHealthDegraded;
    details =
        "File is accessible, but its redundancy is reduced. Make sure all defective devices "
        "have been emptied and catch-up tasks are enabled. " +
        counts;
  } else if (can_read && unknown + lost == m) {
    // Unavailable and lost stripes together use up all the parity, for example 2 of them with 4+2,
    // so the file is readable with nothing to spare.
    status = kHealthDegraded;
    details =
        "File can be read, but cannot be written due to unavailable devices. Copy it to make "
        "it accessible immediately or make sure all referenced devices are available and in "
        "mode ONLINE or DRAIN. " +
        counts;
  } else if (healthy + unknown < k) {
    // Even if every unknown stripe came back there would be fewer than k. With k 4, 2 healthy and
    // 1 unknown make only 3, so waiting for devices cannot help.
    status = kHealthError;
    details =
        "File is permanently unreadable and should be deleted. This could be because too many "
        "of its references devices are in mode REGENERATE or DECOMMISSIONED, or the Kelvane "
        "Client had been terminated during the write process and the file could not be "
        "restored. " +
        counts;
  } else {
    // Healthy and unknown stripes still add up to at least k here, so the file may become readable
    // once devices return. That is why it is reported as unavailable and not as an error.
    status = kHealthUnavailable;
    details = "File is currently inaccessible due to unavailable devices. " + counts;
  }
  nlohmann::ordered_json report;
  report["status"] = HealthStatusToString(status);
  report["details"] = details;
  report["ec_state"] = ShortDebugStringUnmutexed();
  return report;
}

}  // namespace kelvane
