/*
 * Records RPC calls in a striped map keyed by call id and start time, and renders them as an HTML
 * page or a JSON document. A call's record grows as attempts are registered and completed. The
 * final report, through RpcCompleted or ControlFinished, marks the caller as done and puts the key
 * into one of two bounded histories. A full history gives back its oldest key, whose record is
 * then erased from the map, and this is how old finished calls leave it. The recording mode, a
 * shared atomic, decides what is stored, and switching it off empties the histories and the map.
 */
#include "rpc/rpc_status_page.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "base/cpu_set.h"
#include "base/global_constant.h"
#include "base/html_escape.h"
#include "base/secret_replace_printer.h"
#include "base/string_util.h"
#include "net/client_request_data.h"
#include "net/scoped_global_buffer_pool.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane::rpc {
namespace {

// Becomes the capacity when GetInstance first builds the page; later changes have no effect on
// that page. It bounds each of the two histories separately, so 50 keeps up to 50 retried or
// failed calls plus 50 plain ones.
GlobalConstant<int64_t> kRpcTraceSize(
    "rpc_trace_size", 50,
    "Defines how many RPCs are kept in history if RPC status page is enabled");
// Takes effect through ApplyVerbosityOption, not by itself. The number is a mode value and so also
// an index into kModes: 1 is "retried".
GlobalConstant<int> kRpcStatusPageVerbosity(
    "rpc_status_page_verbosity", 1,
    "Verbosity of the RPC status page, higher number is more details, 0-3");

// The largest history a page accepts (the bound of a lock-free queue's node pool).
constexpr int64_t kMaxTraceSize = 65534;

// Target of the attempt that CompleteAttempt makes up when an error arrives for a record without
// attempts.
constexpr char kUnknownTarget[] = "unknown target";

// Recording modes as the page shows them, by mode value.
struct ModeDescription {
  // Doubles as the sub-URI that switches to the mode: "/verbose" selects the entry with key
  // "verbose".
  const char* key;
  const char* label;
  const char* description;
};
// Indexed directly by mode value from kOff to kVerbose, so the order and number of entries must
// match those constants.
constexpr ModeDescription kModes[] = {
    {"off", "disabled", "All recording of RPCs is disabled"},
    {"retried", "retried", "RPCs are recorded that were retried at least once"},
    {"ondemand", "on-demand",
     "All RPCs are recorded with limited details which are filled on demand (page generation)"},
    {"verbose", "everything", "All RPCs are recorded with full detail"},
};

// Switches the white-space of the protobufs in `protobufs` between folded and unfolded.
constexpr char kToggleLoop[] =
    "for (var i = 0; i < protobufs.length; i++) {"
    " var p = protobufs[i];"
    " if (p.style.whiteSpace == 'pre') {"
    " p.style.whiteSpace = 'nowrap'; p.style.background = 'rgb(255,255,255)';"
    " } else {"
    " p.style.whiteSpace = 'pre'; p.style.background = 'rgb(240,240,240)';"
    " } }"
    " return false;";

// Opens an anchor whose click toggles just the protobuf blocks inside it; the caller must close
// the tag. The script sits in a double-quoted attribute, so it must keep to single quotes.
std::string ProtobufAnchor() {
  return std::string("<a href=\"#\" onclick=\"") +
         "var protobufs = this.getElementsByClassName('rpc_protobuf');" + kToggleLoop + "\">";
}

// Returns the bare script, covering every protobuf block of the document; the caller puts it into
// an onclick attribute.
std::string PageToggleScript() {
  return std::string("var protobufs = document.getElementsByClassName('rpc_protobuf');") +
         kToggleLoop;
}

// FormatDuration for values that may be negative (a timeout that has passed).
std::string FormatSignedDuration(int64_t nanos) {
  // The sign is printed separately, so FormatDuration gets a non-negative value: -1500 becomes "-"
  // followed by the text for 1500.
  if (nanos < 0) return "-" + FormatDuration(-nanos);
  return FormatDuration(nanos);
}

std::string SingleLineText(const google::protobuf::Message& message) {
  // Uses the masking printer, as the request and response texts do, so headers and errors go
  // through the same replacement before they are shown.
  std::string text = MessageToMaskedText(message, /*single_line=*/true);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// 1500 ms gives 1,500,000,000 ns. Above roughly 9.2e12 ms the plain product would not fit into 64
// bits, hence the saturating multiplication.
int64_t NanosFromMillis(int64_t millis) { return SaturatingMultiply(millis, 1000000); }

uint64_t StripeCount() {
  // Twenty stripes per CPU, capped at 1024: 8 CPUs give 160, while 52 would give 1040 and get
  // 1024. The lower bound of one CPU keeps the count from ever being zero.
  const int64_t cpus = std::max(1, GetNumberOfUsableCpus());
  return static_cast<uint64_t>(std::min<int64_t>(20 * cpus, 1024));
}

// One rendered record, kept until the walk is over and the groups are sorted.
struct RenderedRecord {
  int64_t start_time;
  std::string html;
};

void SortNewestFirst(std::vector<RenderedRecord>* records) {
  // Stable, so records with equal start times keep the order in which the walk met them.
  std::stable_sort(records->begin(), records->end(),
                   [](const RenderedRecord& a, const RenderedRecord& b) {
                     return a.start_time > b.start_time;
                   });
}

void AppendBlocks(const std::vector<RenderedRecord>& records, std::string* out) {
  for (const RenderedRecord& record : records) *out += record.html;
}

// The HTML block of one record; fills the request details of an in-flight record first.
std::string RecordToHtml(RpcStatusInfo* info, int64_t now) {
  // Below verbose mode an attempt is registered without its request text, so a call in flight gets
  // it when a page is generated. If the caller has already finished with the call, the text stays
  // empty and the Request row is left out.
  if (info->IsInFlight() && info->request_text().empty()) info->FillRequestDetails();
  const std::vector<RpcAttemptInfo>& attempts = info->attempts();
  const std::string anchor = ProtobufAnchor();
  std::string out = "<div class=\"rpc_title\">";
  AppendHtmlEscaped(info->name() != nullptr ? info->name() : "", &out);
  const pbrpc::RPCHeader::RequestHeader& request_header = info->header().request_header();
  out += " (" + std::to_string(request_header.interface_id()) + "/" +
         std::to_string(request_header.proc_id());
  if (info->streaming()) out += ", streaming RPC";
  out += ")";
  int64_t duration = 0;
  // Spans from the start of the first attempt to the end of the last, pauses between attempts
  // included: attempts at 0-2 s and 5-6 s give 6 s, not 3 s. A call in flight is measured up to
  // now, and one without attempts shows 0.
  if (!attempts.empty()) {
    const int64_t last = info->IsInFlight() ? now : attempts.back().end;
    duration = last - attempts.front().start;
  }
  out += " (duration: " + FormatSignedDuration(duration) + ")</div>";

  out += "<div class=\"rpc_content\"><table>";
  out += "<tr><td>Header:</td><td>" + anchor + "<div class=\"rpc_header rpc_protobuf\">";
  AppendHtmlEscaped(SingleLineText(info->header()), &out);
  out += "</div></a></td></tr>";
  if (!info->request_text().empty()) {
    out += "<tr><td>Request:</td><td>" + anchor + "<div class=\"rpc_request rpc_protobuf\">";
    AppendHtmlEscaped(info->request_text(), &out);
    out += "</div></a></td></tr>";
  }
  // Zero is a real size and is shown; a negative size leaves the row out.
  if (info->data_size() >= 0) {
    out += "<tr><td>Data Size:</td><td>" + std::to_string(info->data_size()) + "</td></tr>";
  }
  out += "<tr><td>Attempts(" + std::to_string(attempts.size()) +
         "):</td><td><div class=\"rpc_attempts\">";
  for (size_t i = 0; i < attempts.size(); ++i) {
    const RpcAttemptInfo& attempt = attempts[i];
    out += anchor + "<div class=\"rpc_attempt rpc_protobuf\">Attempt " + std::to_string(i + 1) +
           ", CallId " + std::to_string(attempt.call_id) + ": ";
    AppendHtmlEscaped(attempt.target, &out);
    // Attempt times come from the steady clock, which has no calendar meaning, so they are
    // converted for display. Durations are still taken from the steady values.
    out += ", " + FormatTimestamp(SteadyToRealtimeNanos(attempt.start)) + "\n -> ";
    // An end of 0 means the attempt is still running, the same convention that IsInFlight relies
    // on.
    if (attempt.end != 0) {
      if (attempt.error.empty()) {
        out += "success";
      } else {
        AppendHtmlEscaped(attempt.error, &out);
      }
      out += " (duration: " + FormatSignedDuration(attempt.end - attempt.start) + ", timeout " +
             FormatSignedDuration(NanosFromMillis(attempt.timeout_ms)) + ")\n";
    } else {
      // Remaining time is time-out plus start minus now: 5 s, started at 10 s and seen at 12 s,
      // leaves 3 s. Seen at 17 s it gives -2 s, which is why the signed formatter is needed.
      out += "waiting for response, timeout in " +
             FormatSignedDuration(NanosFromMillis(attempt.timeout_ms) + attempt.start - now);
    }
    out += "\n</div></a><br/>";
  }
  out += "</div></td></tr>";
  if (!info->response_text().empty()) {
    out += "<tr><td>";
    // Each stored response of a streaming call overwrites the one before, so the text is merely
    // the latest.
    if (info->streaming()) out += "Last ";
    out += "Response:</td><td>" + anchor + "<div class=\"rpc_response rpc_protobuf\">";
    AppendHtmlEscaped(info->response_text(), &out);
    out += "</div></a></td></tr>";
  }
  out += "</table></div>";
  return out;
}

// The JSON object of one record; fills the request details of an in-flight record first.
nlohmann::json RecordToJson(RpcStatusInfo* info) {
  // Same late filling as in RecordToHtml; it changes the record, so the caller needs exclusive
  // access to it.
  if (info->IsInFlight() && info->request_text().empty()) info->FillRequestDetails();
  const pbrpc::RPCHeader::RequestHeader& request_header = info->header().request_header();
  nlohmann::json record = {
      {"name", info->name() != nullptr ? info->name() : ""},
      {"header", SingleLineText(info->header())},
      {"interface-id", request_header.interface_id()},
      {"proc-id", request_header.proc_id()},
  };
  if (!info->request_text().empty()) record["request"] = info->request_text();
  if (!info->response_text().empty()) record["response"] = info->response_text();
  nlohmann::json attempts = nlohmann::json::array();
  for (const RpcAttemptInfo& attempt : info->attempts()) {
    nlohmann::json object = {
        {"callid", attempt.call_id},
        {"target", attempt.target},
        {"start-ns", SteadyToRealtimeNanos(attempt.start)},
    };
    // A finished attempt carries "end-ns" and a running one "request-timeout-ns", so a reader can
    // tell them apart by the key. The time-out is a length of time, not a point in time like the
    // other two values.
    if (attempt.end != 0) {
      object["end-ns"] = SteadyToRealtimeNanos(attempt.end);
    } else {
      object["request-timeout-ns"] = NanosFromMillis(attempt.timeout_ms);
    }
    if (!attempt.error.empty()) object["error"] = attempt.error;
    attempts.push_back(std::move(object));
  }
  record["attempts"] = std::move(attempts);
  return record;
}

}  // namespace

// ---- RpcStatusInfo ----

RpcStatusInfo::RpcStatusInfo(const char* name, std::shared_ptr<ClientRequestData> request)
    : name_(name), request_(std::move(request)) {
  // Room for a first attempt and one retry before the vector has to grow.
  attempts_.reserve(2);
  RefreshHeader();
}

void RpcStatusInfo::AddAttempt(uint32_t call_id, const std::string& target, int64_t timeout_ms) {
  RpcAttemptInfo attempt;
  attempt.target = target;
  attempt.start = Clock::Get()->SteadyNow();
  attempt.call_id = call_id;
  attempt.timeout_ms = timeout_ms;
  attempts_.push_back(std::move(attempt));
}

void RpcStatusInfo::FillRequestDetails() {
  // The request message belongs to the caller, who may destroy it after the final report. Holding
  // request_ does not keep that message alive, so nothing may be read from it once
  // caller_finished_ is set.
  if (caller_finished_ || request_ == nullptr) return;
  if (request_->request_message() != nullptr) {
    request_text_ = MessageToMaskedText(*request_->request_message(), /*single_line=*/false);
  }
  data_size_ = request_->data_size();
}

void RpcStatusInfo::SetResponse(const google::protobuf::Message& response) {
  response_text_ = MessageToMaskedText(response, /*single_line=*/false);
  // Works only while the caller has not been marked as finished, so RpcCompleted stores the
  // response before it marks the record.
  if (request_text_.empty()) FillRequestDetails();
}

void RpcStatusInfo::RefreshHeader() {
  // Takes a copy, so the record shows the header as of the last refresh even if the request's
  // header changes afterwards.
  if (request_ != nullptr) header_.CopyFrom(*request_->header());
}

// A record without attempts counts as in flight, which also lets callers read attempts_.back()
// after a false result.
bool RpcStatusInfo::IsInFlight() const { return attempts_.empty() || attempts_.back().end == 0; }

bool RpcStatusInfo::HadRetryOrError() const {
  // Looking at the last error is enough: an earlier failure implies a second attempt, which the
  // first condition already covers.
  return attempts_.size() > 1 || (!attempts_.empty() && !attempts_.back().error.empty());
}

// ---- RpcStatusPage::History ----

std::vector<CallIdPlusStartTime> RpcStatusPage::History::Keys() const {
  // Copies the keys under the lock, oldest first, so the caller can go through them without
  // holding it.
  MutexLock lock(&mutex_);
  return std::vector<CallIdPlusStartTime>(keys_.begin(), keys_.end());
}

// Returns true when `evicted` was filled and its record must be erased. With capacity 2 and keys A
// and B, pushing C evicts A and leaves B and C.
bool RpcStatusPage::History::Push(const CallIdPlusStartTime& key, int64_t capacity,
                                  CallIdPlusStartTime* evicted) {
  // With no room at all the new key is itself the evicted one, so its record disappears as soon as
  // the call is finished.
  if (capacity <= 0) {
    *evicted = key;
    return true;
  }
  MutexLock lock(&mutex_);
  bool full = static_cast<int64_t>(keys_.size()) >= capacity;
  if (full) {
    *evicted = keys_.front();
    keys_.pop_front();
  }
  keys_.push_back(key);
  return full;
}

void RpcStatusPage::History::ClearAll() {
  MutexLock lock(&mutex_);
  keys_.clear();
}

// ---- RpcStatusPage ----

RpcStatusPage* RpcStatusPage::GetInstance() {
  // Never destroyed: retry contexts may still report while the process exits. A throwing
  // construction leaves the static unset, so the next call tries again.
  static RpcStatusPage* const page = Create(kRpcTraceSize.Get()).release();
  return page;
}

std::unique_ptr<RpcStatusPage> RpcStatusPage::Create(int64_t history_capacity) {
  // Both bounds are accepted; 0 means that no finished call is kept. The exception passes out of
  // GetInstance, and RpcControl catches it around its reports so that the call itself goes on.
  if (history_capacity < 0 || history_capacity > kMaxTraceSize) {
    throw std::runtime_error("rpc_trace_size must be between 0 and " +
                             std::to_string(kMaxTraceSize) + ", not " +
                             std::to_string(history_capacity));
  }
  return std::unique_ptr<RpcStatusPage>(new RpcStatusPage(history_capacity));
}

RpcStatusPage::RpcStatusPage(int64_t history_capacity)
    : StatusServerPage("/rpc", "RPCs"),
      history_capacity_(history_capacity),
      rpcs_(StripeCount(), 1024) {
  // Records keep request buffers of the process-wide pool alive.
  KCHECK(ScopedGlobalBufferPool::IsActive()) << "the RPC status page needs the buffer pool";
}

void RpcStatusPage::ApplyVerbosityOption() {
  const int verbosity = kRpcStatusPageVerbosity.Get();
  // An out-of-range option leaves the current mode untouched instead of being clamped.
  if (verbosity < kOff || verbosity > kVerbose) {
    KLOG_WARNING << "Ignoring rpc_status_page_verbosity " << verbosity
                 << ": the RPC status page verbosity must be between 0 and 3";
    return;
  }
  SetRecordingMode(verbosity);
}

void RpcStatusPage::SetRecordingMode(int mode) {
  if (mode < kOff || mode > kVerbose) return;
  // Relaxed order is enough because the mode publishes no other data; the records and histories
  // have their own locking.
  recording_mode_.store(mode, std::memory_order_relaxed);
  if (mode == kOff) {
    retried_history_.ClearAll();
    plain_history_.ClearAll();
    rpcs_.Clear();
  }
}

void RpcStatusPage::RegisterRpcAttempt(uint32_t call_id, int64_t start_time, const char* name,
                                       uint32_t attempt_call_id, const std::string& target,
                                       const std::shared_ptr<ClientRequestData>& request,
                                       int64_t timeout_ms) {
  // Read once and used for the whole call, so the check here and the one in the callback below
  // cannot disagree when the mode is switched in between.
  const int mode = recording_mode_.load(std::memory_order_relaxed);
  if (!RecordsAttemptInMode(mode, call_id, attempt_call_id)) return;
  rpcs_.CreateAndOrUpdate(
      CallIdPlusStartTime{call_id, start_time},
      [&](RpcStatusInfo* info, bool created) {
        // A new record has just copied the header in its constructor; an existing one has to pick
        // up what changed for this attempt.
        if (!created) info->RefreshHeader();
        info->AddAttempt(attempt_call_id, target, timeout_ms);
        // The other modes put off this printing until an error, a stored response or a page needs
        // it.
        if (mode == kVerbose && info->request_text().empty()) info->FillRequestDetails();
      },
      name, request);
}

void RpcStatusPage::CompleteAttempt(uint32_t call_id, int64_t start_time, const char* name,
                                    const std::shared_ptr<ClientRequestData>& request,
                                    int64_t end_time,
                                    const pbrpc::RPCHeader::ErrorResponse* error) {
  const int mode = recording_mode_.load(std::memory_order_relaxed);
  if (mode == kOff) return;
  const CallIdPlusStartTime key{call_id, start_time};
  // Success only stamps a record that exists, so a call that the mode skipped stays unrecorded. An
  // error creates the record if necessary, so a failed first attempt shows up even if its start
  // was not recorded.
  if (error == nullptr) {
    rpcs_.Update(key, [&](RpcStatusInfo* info) {
      if (!info->attempts().empty()) info->mutable_attempts()->back().end = end_time;
    });
    return;
  }
  // Printed before the map is entered, which keeps this work out of the update callback.
  std::string error_text = SingleLineText(*error);
  rpcs_.CreateAndOrUpdate(
      key,
      [&](RpcStatusInfo* info, bool created) {
        if (!created) info->RefreshHeader();
        // Ensures that back() below is valid. The made-up attempt starts at the time of this
        // report and has a time-out of 0.
        if (info->attempts().empty()) info->AddAttempt(call_id, kUnknownTarget, 0);
        RpcAttemptInfo& last = info->mutable_attempts()->back();
        last.end = end_time;
        last.error = std::move(error_text);
        // Taken now because the request can no longer be read after the final report.
        if (info->request_text().empty()) info->FillRequestDetails();
      },
      name, request);
}

void RpcStatusPage::RpcCompleted(uint32_t call_id, int64_t start_time, bool interim,
                                 const google::protobuf::Message* response) {
  const int mode = recording_mode_.load(std::memory_order_relaxed);
  if (mode == kOff) return;
  const CallIdPlusStartTime key{call_id, start_time};
  // Carried out of the callback so that the history is updated after it returns: AppendToHistory
  // may erase another record from this same map.
  bool append = false;
  bool retried_or_failed = false;
  rpcs_.Update(key, [&](RpcStatusInfo* info) {
    // Must come before the response is handled, since streaming() decides below whether the text
    // is kept outside verbose mode.
    if (interim) info->set_streaming();
    if (response != nullptr) {
      if (mode == kVerbose) {
        // Verbose keeps every response. The other modes spend the printing only on calls that were
        // retried, failed or streamed, so a plain call that succeeded at once has no response
        // text.
        info->SetResponse(*response);
      } else if (info->HadRetryOrError() || info->streaming()) {
        info->set_response_text(MessageToMaskedText(*response, /*single_line=*/false));
        if (info->request_text().empty()) info->FillRequestDetails();
      }
    }
    // The call goes on after an interim response: the caller still holds its request, and the key
    // must not enter a history yet.
    if (interim) return;
    // The caller may now destroy its request message.
    info->MarkCallerFinished();
    // A repeated final report (a second Wait on a failed call) leaves the key where it is.
    if (!info->in_history()) {
      // Set together with the decision to append, so that whichever of RpcCompleted and
      // ControlFinished comes first adds the key, and only once. A key listed twice would have its
      // record erased while the second entry still stood in the history.
      info->set_in_history();
      append = true;
      retried_or_failed = info->HadRetryOrError();
    }
  });
  if (append) AppendToHistory(key, retried_or_failed);
}

// Final report without a response, used by RpcControl when a call fails, is cancelled or is
// destroyed without its outcome having been read. For a failed call RpcCompleted may still follow;
// it then finds the key in a history and does not add it again.
void RpcStatusPage::ControlFinished(uint32_t call_id, int64_t start_time) {
  if (recording_mode_.load(std::memory_order_relaxed) == kOff) return;
  const CallIdPlusStartTime key{call_id, start_time};
  bool append = false;
  bool retried_or_failed = false;
  rpcs_.Update(key, [&](RpcStatusInfo* info) {
    info->MarkCallerFinished();
    if (info->in_history()) return;
    info->set_in_history();
    append = true;
    retried_or_failed = info->HadRetryOrError();
  });
  if (append) AppendToHistory(key, retried_or_failed);
}

void RpcStatusPage::AppendToHistory(const CallIdPlusStartTime& key, bool retried_or_failed) {
  // Each history evicts on its own, so a flood of plain calls cannot push out the rarer retried or
  // failed ones.
  History& history = retried_or_failed ? retried_history_ : plain_history_;
  CallIdPlusStartTime evicted;
  if (!history.Push(key, history_capacity_, &evicted)) return;
  // The record may already be gone, for example after Clear, which empties the map but not the
  // histories. That costs a log line and nothing else.
  if (!rpcs_.Erase(evicted)) {
    KLOG_INFO << "Cannot remove old RPC in status page (call_id=" << evicted.call_id
              << "): call id not registered";
  }
}

void RpcStatusPage::Clear() { rpcs_.Clear(); }

std::vector<CallIdPlusStartTime> RpcStatusPage::RetriedHistory() const {
  return retried_history_.Keys();
}

std::vector<CallIdPlusStartTime> RpcStatusPage::PlainHistory() const {
  return plain_history_.Keys();
}

bool RpcStatusPage::GetRecord(const CallIdPlusStartTime& key, RpcStatusInfo* out) const {
  return rpcs_.Find(key, out);
}

StatusPageContentType RpcStatusPage::GetContentType(const std::string& sub_uri) {
  // Everything but exactly "/json" is HTML, including the URIs that switch the mode.
  return sub_uri == "/json" ? kJson : kHtml;
}

// True for the URIs on which GenerateStatusPage calls SetRecordingMode: "/off", "/retried",
// "/ondemand" and "/verbose". Both go through kModes, so a new entry must be covered by the range
// of modes there too.
bool RpcStatusPage::ChangesState(const std::string& sub_uri) {
  for (const ModeDescription& mode : kModes) {
    if (sub_uri == std::string("/") + mode.key) return true;
  }
  return false;
}

std::string RpcStatusPage::GenerateStatusPage(const std::string& sub_uri) {
  // Switches before anything is read, so the answer already shows the new mode as current, and
  // "/off" walks a map that has just been emptied.
  for (int mode = kOff; mode <= kVerbose; ++mode) {
    if (sub_uri == std::string("/") + kModes[mode].key) SetRecordingMode(mode);
  }
  const int current_mode = recording_mode_.load(std::memory_order_relaxed);

  std::vector<RenderedRecord> in_flight;
  std::vector<RenderedRecord> retried;
  std::vector<RenderedRecord> plain;
  int64_t count = 0;
  // Rendering may fill request details, so the walk takes each stripe exclusively.
  rpcs_.IterateAndMaybeErase([&](RpcStatusInfo* info, const CallIdPlusStartTime& key) {
    ++count;
    RenderedRecord record{key.start_time, RecordToHtml(info, Clock::Get()->SteadyNow())};
    // Groups follow the state of the attempts, not membership in a history. A call whose last
    // attempt has ended but whose response was not yet taken appears as finished, so a group can
    // hold more records than its heading says. A failed attempt waiting for its retry is listed
    // under retries or error until the next attempt is registered.
    if (info->IsInFlight()) {
      in_flight.push_back(std::move(record));
    } else if (info->HadRetryOrError()) {
      retried.push_back(std::move(record));
    } else {
      plain.push_back(std::move(record));
    }
    // Keeps the record; this walk never erases.
    return false;
  });
  SortNewestFirst(&in_flight);
  SortNewestFirst(&retried);
  SortNewestFirst(&plain);

  std::string out = "<div>RPCs, sorted by performance degradation (" + std::to_string(count) +
                    " RPCs):</div><table>";
  for (int mode = kOff; mode <= kVerbose; ++mode) {
    out += "<tr>";
    if (mode == current_mode) {
      out += std::string("<td><b>") + kModes[mode].label + "</b></td>";
    } else {
      // The link "/rpc/retried" comes back here as sub-URI "/retried", which the loop at the top
      // matches.
      out += std::string("<td><a href=\"/rpc/") + kModes[mode].key + "\">" + kModes[mode].label +
             "</a></td>";
    }
    out += std::string("<td><small>") + kModes[mode].description + "</small></td></tr>";
  }
  out += "</table>";
  out += "<hr /><a href=\"/rpc/json\">JSON</a><br /><a href=\"#\" onclick=\"" +
         PageToggleScript() + "\"><div>Full report (show all hidden protobufs)</div></a>";
  const std::string capacity = std::to_string(history_capacity_);
  out += "<div><h3> Stuck RPCs</h3></div>";
  out += "<div><h3>RPCs in flight</h3>";
  AppendBlocks(in_flight, &out);
  out += "<h3>Last " + capacity + " finished RPCs with retries or error</h3>";
  AppendBlocks(retried, &out);
  out += "</div><div><h3>Last " + capacity + " finished RPCs w/o retries</h3>";
  AppendBlocks(plain, &out);
  out += "</div>";
  return out;
}

std::string RpcStatusPage::GenerateJson(const std::string& /*sub_uri*/) {
  nlohmann::json in_flight = nlohmann::json::array();
  nlohmann::json with_error = nlohmann::json::array();
  nlohmann::json success = nlohmann::json::array();
  // Uses the same three groups as the HTML page, but leaves the records in the order of the walk.
  // Access is exclusive here too, because RecordToJson may fill in request details.
  rpcs_.IterateAndMaybeErase([&](RpcStatusInfo* info, const CallIdPlusStartTime&) {
    nlohmann::json record = RecordToJson(info);
    if (info->IsInFlight()) {
      in_flight.push_back(std::move(record));
    } else if (info->HadRetryOrError()) {
      with_error.push_back(std::move(record));
    } else {
      success.push_back(std::move(record));
    }
    return false;
  });
  nlohmann::json document = {{"in-flight", std::move(in_flight)},
                             {"finished-with-error", std::move(with_error)},
                             {"finished-success", std::move(success)}};
  // Targets and names come from outside and need not be UTF-8.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelvane::rpc
