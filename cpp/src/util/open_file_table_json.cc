// The open-file table's JSON view "/oft/json" and the IO-streams fragment of its page: the
// state of a file's rule-based pattern detector as a table of streams per handle.
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/html_escape.h"
#include "base/string_util.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/open_file_info.h"
#include "util/open_file_table_page.h"
#include "util/open_file_table_status_page.h"
#include "util/pattern_state_source.h"

namespace kelvane {

namespace {

// The integer of `value`; 0 for anything else, so a state of another shape renders.
int64_t OpenFileTableJsonInteger(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    return number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(number);
  }
  if (value.is_number_float()) return static_cast<int64_t>(value.get<double>());
  return 0;
}

// The member `key` of an object as an integer; 0 when missing.
int64_t OpenFileTableJsonMember(const nlohmann::json& object, const char* key) {
  // Testing for an object first lets callers hand in a null value: the access-percent row does so
  // when its list is empty, and its three numbers then read as 0.
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  return it == object.end() ? 0 : OpenFileTableJsonInteger(*it);
}

// Looks at the key alone, so a member that is present but null still counts; its value then reads
// as 0 or as empty text. Callers test with this before using operator[] on a const value, which
// must not be given a missing key.
bool OpenFileTableJsonHas(const nlohmann::json& object, const char* key) {
  return object.is_object() && object.contains(key);
}

// A text member, cut and escaped for the page; numbers in decimal; empty otherwise.
std::string OpenFileTableJsonText(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::string();
  const auto it = object.find(key);
  if (it == object.end()) return std::string();
  // The cut comes before the escaping. In the other order the limit could fall inside an entity
  // such as "&amp;" and leave broken markup on the page.
  if (it->is_string()) {
    return HtmlEscape(OpenFileTableShownText(it->get_ref<const std::string&>()));
  }
  if (it->is_number()) return std::to_string(OpenFileTableJsonInteger(*it));
  return std::string();
}

// a - b * factor, saturated: the operands are times a detector reported.
int64_t OpenFileTableNanosSince(int64_t now_nanos, int64_t then_millis) {
  // Worked out in 128 bits because the product alone can leave the int64 range for a large
  // reported time. With now at 5000000000 ns and then at 3000 ms, the result is 2000000000 ns, two
  // seconds. A time later than now gives a negative result.
  const __int128 difference =
      static_cast<__int128>(now_nanos) - static_cast<__int128>(then_millis) * 1000000;
  if (difference > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (difference < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(difference);
}

// The rows of one stream: label and value, each only when its member is there.
void OpenFileTableStreamRows(const nlohmann::json& stream, int64_t now_nanos, std::string* out) {
  // The caller has already opened the table row and written its handle and stream cells, so the
  // first label goes straight into that row. Each later label opens a row of its own, with an
  // empty cell two columns wide to keep labels and values aligned under the first.
  bool first = true;
  const auto row = [&first, out](const char* label, const std::string& value) {
    if (!first) *out += "<tr><td colspan=\"2\"></td>";
    first = false;
    *out += "<td>";
    *out += label;
    *out += ":</td><td>" + value + "</td></tr>";
  };
  // This row and the next two are written without a check for their members. A missing timestamp
  // reads as 0, so the age is then counted from the clock's epoch, and missing offsets show as
  // zero bytes.
  row("Last Activity",
      FormatDurationColored(
          OpenFileTableNanosSince(now_nanos,
                                  OpenFileTableJsonMember(stream, "last_access_timestamp_ms")),
          /*colored=*/false, /*width=*/0) +
          " ago");
  row("Pattern", OpenFileTableJsonText(stream, "access_pattern"));
  row("Tracked Range", FormatBytes(OpenFileTableJsonMember(stream, "start_offset")) + " - " +
                           FormatBytes(OpenFileTableJsonMember(stream, "current_offset")) + " (" +
                           FormatBytes(OpenFileTableJsonMember(stream, "tracked_bytes")) + ")");
  const nlohmann::json* analysis = nullptr;
  // Points into `stream` instead of copying the subtree, so it is valid only as long as the
  // caller's state object. The pointer stays null when there is no analysis, and both rows that
  // depend on it are then left out.
  if (OpenFileTableJsonHas(stream, "analysis")) analysis = &stream["analysis"];
  if (analysis != nullptr && OpenFileTableJsonHas(*analysis, "access_percent")) {
    // Only the first entry of the list is shown. An empty list, or a value that is not an array,
    // is replaced by a null value, so the row still appears, with 0 percent and zero offset and
    // size.
    const nlohmann::json& percents = (*analysis)["access_percent"];
    const nlohmann::json first_percent =
        percents.is_array() && !percents.empty() ? percents[0] : nlohmann::json();
    row("Access Percent",
        std::to_string(OpenFileTableJsonMember(first_percent, "percent")) + "% calculated at " +
            FormatBytes(OpenFileTableJsonMember(first_percent, "range_start")) + " size " +
            FormatBytes(OpenFileTableJsonMember(first_percent, "range_bytes")));
  }
  // The row depends on "matched_rule" alone. If that is not an object or has no "name", the text
  // helper returns an empty string and the label stands with an empty value.
  if (analysis != nullptr && OpenFileTableJsonHas(*analysis, "matched_rule")) {
    row("Pattern Rule", OpenFileTableJsonText((*analysis)["matched_rule"], "name"));
  }
  // From here on each row is tied to its own member, so a stream that lacks a measurement has no
  // row for it instead of a misleading zero.
  if (OpenFileTableJsonHas(stream, "average_io_latency_ns")) {
    row("IO Latency", FormatDuration(OpenFileTableJsonMember(stream, "average_io_latency_ns")));
  }
  if (OpenFileTableJsonHas(stream, "average_prefetch_latency_ns")) {
    row("Prefetch Latency",
        FormatDuration(OpenFileTableJsonMember(stream, "average_prefetch_latency_ns")));
  }
  if (OpenFileTableJsonHas(stream, "prefetch_horizon")) {
    row("Prefetch amount", FormatBytes(OpenFileTableJsonMember(stream, "prefetch_horizon")));
  }
  if (OpenFileTableJsonHas(stream, "bytes_per_second")) {
    row("Rate", FormatBytes(OpenFileTableJsonMember(stream, "bytes_per_second")) + "/s");
  }
  if (OpenFileTableJsonHas(stream, "estimated_consumer_demand_bytes_per_second")) {
    row("Estimated consumer rate",
        FormatBytes(OpenFileTableJsonMember(stream, "estimated_consumer_demand_bytes_per_second")) +
            "/s");
  }
}

// A number that the schema does not know has no descriptor, and its name is then the empty string.
std::string OpenFileTableLockNamespaceName(int value) {
  const google::protobuf::EnumValueDescriptor* found =
      osd::Lock::LockNamespace_descriptor()->FindValueByNumber(value);
  return found == nullptr ? std::string() : found->name();
}

}  // namespace

// Returns finished HTML with the outside text already escaped; RenderFileRow puts it into a table
// cell as it is, so text added here must be escaped here.
std::string RenderIoStreams(const OpenFileInfo& record) {
  // The record holds the detector weakly, so it may be gone while the record is still listed.
  // Locking once and keeping the shared pointer ensures that it lives through the call below.
  const std::shared_ptr<PatternStateSource> detector = record.pattern_detector_.lock();
  if (detector == nullptr) return "PatternDetector already destroyed";
  // Everything below is rendered from this one result, and the pointers and references taken
  // further down refer into it. It must stay alive and unchanged until the return.
  const nlohmann::json state = detector->StreamsToJson();
  std::string out;
  if (OpenFileTableJsonHas(state, "write_sync_percent")) {
    out += "Writes followed by sync: " +
           std::to_string(OpenFileTableJsonMember(state, "write_sync_percent")) + "%<br/>";
  }
  if (OpenFileTableJsonHas(state, "write_sync_interleaved")) {
    out += "Categorized write/sync as: " + OpenFileTableJsonText(state, "write_sync_interleaved") +
           "<br/>";
  }
  out += "<b>IO Streams</b><br/><table class=\"mainTable pattern_detector_table\">";
  const nlohmann::json* streams = nullptr;
  // The presence test must come first, since operator[] on a const object needs an existing key. A
  // "streams" member of any other type is handled like a missing one.
  if (OpenFileTableJsonHas(state, "streams") && state["streams"].is_object()) {
    streams = &state["streams"];
  }
  if (streams == nullptr) {
    // A detector that has not tracked a stream yet.
    out += "<tr><td colspan=\"3\">No active stream</td></tr>";
  } else {
    // Read once, so that the ages of the streams are measured against the same moment and can be
    // compared.
    const int64_t now_nanos = Clock::Get()->RealtimeCoarseNow();
    // Objects keep their members ordered by key: "read" before "write", handle "10" before
    // "9".
    for (const auto& [direction, handles] : streams->items()) {
      if (!handles.is_object()) continue;
      for (const auto& [handle, list] : handles.items()) {
        // The row opened here is continued by the first stream. A handle with two streams gives
        // "fh 10 (read):" and "s1:" in one row, and later a row with an empty first cell and
        // "s2:". Handle and direction are object keys from the detector's state, so they are
        // escaped too.
        out += "<tr><td>fh " + HtmlEscape(handle) + " (" + HtmlEscape(direction) + "):</td>";
        if (!list.is_array() || list.empty()) {
          out += "<td colspan=\"3\">No active stream</td>";
          continue;
        }
        int64_t number = 0;
        for (const nlohmann::json& stream : list) {
          ++number;
          if (number > 1) out += "<tr><td></td>";
          out += "<td>s" + std::to_string(number) + ":</td>";
          OpenFileTableStreamRows(stream, now_nanos, &out);
        }
      }
    }
  }
  out += "</table>";
  return out;
}

// Reads the record through its Unmutexed accessor, so the caller must hold the record's mutex, as
// GenerateJson does. The result is one complete JSON object as text.
std::string OpenFileInfoToJson(const OpenFileInfo& record) {
  nlohmann::json file;
  file["file_id"] = OpenFileTableShownText(record.file_id_);
  if (std::shared_ptr<HierarchicalCounter> parent = record.GetParent()) {
    file["path"] = OpenFileTableShownText(parent->GetName());
  } else {
    // A record without a parent keeps the "path" key with a JSON null, so readers find the key
    // either way.
    file["path"] = nullptr;
  }
  file["name"] = OpenFileTableShownText(record.GetName());
  file["access"]["mode"] = record.access_;
  // Created explicitly as an array, so a file without locks yields [] and not null. The flags list
  // below does the same.
  nlohmann::json locks = nlohmann::json::array();
  for (const osd::Lock& lock : record.SeldomUnmutexed().locks) {
    // A braced list of two-element entries that each start with a string becomes a JSON object, so
    // each lock is one object with five named members.
    locks.push_back({{"namespace", OpenFileTableLockNamespaceName(lock.lock_namespace())},
                     {"owner", OpenFileTableShownText(lock.owner_id())},
                     {"offset", static_cast<int64_t>(lock.offset())},
                     {"length", static_cast<int64_t>(lock.length())},
                     {"exclusive", lock.exclusive()}});
  }
  file["locks"] = std::move(locks);
  nlohmann::json& statistics = file["statistics"];
  statistics["rate"]["bytes"] = record.GetRate(HierarchicalCounter::kIoBytes);
  statistics["rate"]["operations"] = record.GetRate(HierarchicalCounter::kIoOperations);
  statistics["total"]["bytes"] = record.GetCount(HierarchicalCounter::kIoBytes);
  statistics["total"]["operations"] = record.GetCount(HierarchicalCounter::kIoOperations);
  statistics["in_flight"]["operations"] = static_cast<int64_t>(record.GetInFlight());
  statistics["in_flight"]["max_operations"] = static_cast<int64_t>(record.GetMaxInFlight());
  nlohmann::json flags = nlohmann::json::array();
  if ((record.open_flags_ & pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT) != 0) flags.push_back("O_DIRECT");
  if ((record.open_flags_ & pbrpc::SYSTEM_V_FCNTL_H_O_SYNC) != 0) flags.push_back("O_SYNC");
  file["effective_io_flags"] = std::move(flags);
  // The flag, not the weak pointer, picks the branch: a record whose detector has gone away gets
  // no "pattern" member and does not fall back to the stored patterns.
  if (record.has_pattern_detector_) {
    if (std::shared_ptr<PatternStateSource> detector = record.pattern_detector_.lock()) {
      file["access"]["pattern"] = detector->StreamsToJson();
    }
  } else {
    for (size_t i = 0; i < record.access_patterns_.size(); ++i) {
      // The two lists may differ in length. Patterns {3, 2} with horizons {8} give "sequential"
      // with 8 and "expecting-sequential" with 0.
      const int32_t horizon =
          i < record.prefetch_horizons_.size() ? record.prefetch_horizons_[i] : 0;
      nlohmann::json entry;
      switch (record.access_patterns_[i]) {
        case 0:
          entry = {{"pattern", "undecided"}, {"prefetch_horizon_objects", 0}};
          break;
        case 1:
          entry = {{"pattern", "random"}, {"prefetch_horizon_objects", 0}};
          break;
        case 2:
          entry = {{"pattern", "expecting-sequential"}, {"prefetch_horizon_objects", horizon}};
          break;
        case 3:
          entry = {{"pattern", "sequential"}, {"prefetch_horizon_objects", horizon}};
          break;
        default:
          // Not a pattern the detectors report: left out rather than shown as a null entry.
          continue;
      }
      // The first push_back turns the new null member into an array, so "pattern" is absent when
      // no entry qualifies. Skipped values leave no gap: {1, 7, 3} yields two entries, and a
      // position in the output need not match the index in the record.
      file["access"]["pattern"].push_back(std::move(entry));
    }
  }
  // Names come from outside: bytes that are not UTF-8 must not fail the whole view.
  return file.dump(4, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

std::string OpenFileTableStatusPage::GenerateJson(const std::string& /*sub_uri*/) {
  // Names and rates are assigned by the analysis under this mutex.
  MutexLock lock(&analysis_mutex_);
  // The outer document is joined as text from separately dumped objects, so only one file's JSON
  // tree exists at a time.
  std::string out = "{\"files\": [";
  // About one file object's size per entry: the document is not copied over and over while
  // it grows.
  out.reserve(static_cast<size_t>(std::max<int64_t>(files_.size(), 0)) * 640 + 16);
  bool first = true;
  files_.Iterate([&](const std::shared_ptr<OpenFileInfo>* value, const std::string& /*key*/) {
    KCHECK(value != nullptr);
    KCHECK(value->get() != nullptr);
    const OpenFileInfo& record = **value;
    // Taken while analysis_mutex_ is held, the same order as on the HTML page. Code that needs
    // both must keep this order, or two threads can block each other.
    MutexLock record_lock(record.mutex());
    // Must come before the comma is written. If the second of three records has no open files, the
    // output is still "first,third" with a single comma.
    if (record.GetOpenFiles() == 0) return;
    if (!first) out += ",";
    first = false;
    out += OpenFileInfoToJson(record);
  });
  out += "]}";
  return out;
}

}  // namespace kelvane
