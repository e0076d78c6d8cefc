// The open-file table's HTML page "/oft": the four level tables of the usage tree and one row
// per open file. Every text that came from outside the page (names, paths, keys, owners,
// error texts, locations) is cut to the shown limit and escaped.
#include "util/open_file_table_page.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>

#include "base/access_pattern.h"
#include "base/html_escape.h"
#include "base/string_util.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/open_file_info.h"
#include "util/open_file_table_status_page.h"

namespace kelvane {

namespace {

// Applies to the table that RenderIoStreams emits with the class "pattern_detector_table";
// renaming the class there means renaming it here.
constexpr char kOpenFileTablePageExtraCss[] =
    "table.pattern_detector_table td {\n  padding-top: 0px;\n  padding-bottom: 0px;\n}";
// Only the opening tag: whoever appends it must also write the closing one.
constexpr char kOpenFileTablePageBoldCell[] = "<td style='font-weight: bold'>";

// The cut and escaped form of outside text, appended to `out`.
void AppendOpenFileTableShown(std::string_view text, std::string* out) {
  // Text within the limit is escaped straight into `out`, without a temporary copy. Longer text is
  // cut first and escaped after, so the cut cannot fall inside an entity.
  if (text.size() <= kOpenFileTableShownTextLimit) {
    AppendHtmlEscaped(text, out);
  } else {
    AppendHtmlEscaped(OpenFileTableShownText(text), out);
  }
}

std::string OpenFileTableShownHtml(std::string_view text) {
  std::string out;
  AppendOpenFileTableShown(text, &out);
  return out;
}

// Seconds as nanoseconds for FormatDuration, saturating instead of overflowing on times that
// came from outside.
int64_t OpenFileTableSecondsToNanos(int64_t seconds) {
  constexpr int64_t kNanosPerSecond = 1000000000;
  // The comparison is made on the divided limit, because multiplying first would already overflow.
  // The largest value that passes is 9223372036 seconds; 9223372037 returns the maximum.
  if (seconds > std::numeric_limits<int64_t>::max() / kNanosPerSecond) {
    return std::numeric_limits<int64_t>::max();
  }
  if (seconds < std::numeric_limits<int64_t>::min() / kNanosPerSecond) {
    return std::numeric_limits<int64_t>::min();
  }
  return seconds * kNanosPerSecond;
}

// The schema's name of `value` in `descriptor`; empty for a value without one.
std::string OpenFileTableEnumName(const google::protobuf::EnumDescriptor* descriptor, int value) {
  const google::protobuf::EnumValueDescriptor* found = descriptor->FindValueByNumber(value);
  return found == nullptr ? std::string() : found->name();
}

// Level keys: the volume text, the uid and the pid in decimal; the explicit user name that
// keeps users apart in the map is shown as the counter's name, not in the key.
std::string OpenFileTableKeyText(const std::string& key) { return key; }

// For volume "vol" and uid 1000 the text is "{vol, 1000}". RenderLevel compares this text with the
// counter's name, so a change of format also changes which rows show a name in parentheses.
std::string OpenFileTableKeyText(const OpenFileTableStatusPage::UserKey& key) {
  return "{" + std::get<0>(key) + ", " + std::to_string(std::get<1>(key)) + "}";
}

// Elements 0, 1 and 3 are printed and element 2 is passed over, giving for example "{vol, 1000,
// 4242}".
std::string OpenFileTableKeyText(const OpenFileTableStatusPage::ProcessKey& key) {
  return "{" + std::get<0>(key) + ", " + std::to_string(std::get<1>(key)) + ", " +
         std::to_string(std::get<3>(key)) + "}";
}

}  // namespace

// The limit counts bytes, not characters. Reading text[end] is within bounds because the text is
// longer than the limit here. If a three-byte character starts on the last byte before the limit,
// the loop steps back to its lead byte and drops it whole. The ellipsis is added after the cut, so
// the result can be a few bytes longer than the limit. Text made of continuation bytes alone
// shrinks to the ellipsis.
std::string OpenFileTableShownText(std::string_view text) {
  if (text.size() <= kOpenFileTableShownTextLimit) return std::string(text);
  size_t end = kOpenFileTableShownTextLimit;
  // Back off continuation bytes so that a multi-byte character is not split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string shown(text.substr(0, end));
  shown += "\u2026";
  return shown;
}

std::string FormatBytes(int64_t bytes) { return FormatBytes(bytes, 2); }

// The caller must hold the record's mutex, as RenderFileRow does. The result is HTML that goes
// into the page unescaped, which is why the owner is escaped here. The timeout belongs to the
// record and is printed once, ahead of the list.
std::string FormatLocks(const OpenFileInfo& record) {
  if (record.SeldomUnmutexed().locks.empty()) return "none";
  std::string text = "<br />Timeout: " + FormatTimestampMillis(record.lock_timeout_ms_) + "<br />";
  for (const osd::Lock& lock : record.SeldomUnmutexed().locks) {
    text += "[ <br />";
    text += "&nbsp; namespace: " +
            OpenFileTableEnumName(osd::Lock::LockNamespace_descriptor(), lock.lock_namespace()) +
            "<br />";
    text += "&nbsp; owner: " + OpenFileTableShownHtml(lock.owner_id()) + "<br />";
    text += "&nbsp; offset: " + std::to_string(lock.offset()) + "<br />";
    text += "&nbsp; length: " + std::to_string(lock.length()) + "<br />";
    text += std::string("&nbsp; exclusive: ") + (lock.exclusive() ? "true" : "false") + "<br />";
    text += " ] <br />";
  }
  return text;
}

// Decided by whether the method field is set, not by its value. Numbers without a schema name
// appear as empty text around the comma. The caller must hold the record's mutex.
std::string FormatEncryption(const OpenFileInfo& record) {
  const pbrpc::FileEncryptionContext& context = record.SeldomUnmutexed().encryption;
  if (!context.has_file_encryption_method()) return "Not encrypted";
  return OpenFileTableEnumName(pbrpc::FileEncryptionMethod_descriptor(),
                               context.file_encryption_method()) +
         ", " +
         OpenFileTableEnumName(pbrpc::FileEncryptionContext::FileKeyOwner_descriptor(),
                               context.key_owner()) +
         " keys";
}

std::string FormatAccessPatterns(const OpenFileInfo& record) {
  std::string text = "[ ";
  for (size_t i = 0; i < record.access_patterns_.size(); ++i) {
    if (i > 0) text += ", ";
    const int32_t pattern = record.access_patterns_[i];
    // The range is tested before the cast to the enum. Pattern 3 is written by hand because it
    // carries its horizon, with 0 when the horizon list is shorter. Any other number adds no text
    // but keeps its comma, so later entries stay at their position.
    if (pattern >= 0 && pattern <= 2) {
      text += AccessPatternName(static_cast<AccessPattern>(pattern));
    } else if (pattern == 3) {
      const int32_t horizon =
          i < record.prefetch_horizons_.size() ? record.prefetch_horizons_[i] : 0;
      text += "sequential(horizon: " + std::to_string(horizon) + ")";
    }
  }
  text += " ]";
  return text;
}

std::string OpenFileTableStatusPage::GetCss() {
  // The extra rules follow the base sheet, so they win over base rules of equal specificity.
  return StatusServerPage::GetCss() + kOpenFileTablePageExtraCss;
}

StatusPageContentType OpenFileTableStatusPage::GetContentType(const std::string& sub_uri) {
  // Only the exact text "/json" selects JSON; anything else, the empty path included, is served as
  // HTML.
  return sub_uri == "/json" ? kJson : kHtml;
}

template <typename Map>
std::string OpenFileTableStatusPage::RenderLevel(const std::string& title, const Map& map) {
  // The rows are built before the table head because the head shows their number, which is known
  // only after the iteration.
  std::string body;
  int64_t rows = 0;
  map.Iterate(
      [&body, &rows](const typename Map::mapped_type* value, const typename Map::key_type& key) {
        KCHECK(value != nullptr);
        KCHECK(value->get() != nullptr);
        const HierarchicalCounter& counter = **value;
        ++rows;
        const std::string key_text = OpenFileTableKeyText(key);
        body += "<tr class=\"mainTable\"><td>";
        AppendOpenFileTableShown(key_text, &body);
        // The name is added only when it says more than the key, so a level whose counters are
        // named by their key shows the text once. The uncut texts are compared, so two long ones
        // that differ only past the limit still count as different.
        if (counter.GetName() != key_text) {
          body += " (";
          AppendOpenFileTableShown(counter.GetName(), &body);
          body += ")";
        }
        body += "</td>";
        const auto cell = [&body](const std::string& value_text) {
          body += "<td>" + value_text + "</td>";
        };
        // The cells must stay in the order of the header list further down: the total, the byte
        // rate, the six rates of the loop, then the open files. Only the first is a count since
        // the start of counting; the next seven are rates.
        cell(FormatBytes(counter.GetCount(HierarchicalCounter::kIoBytes)));
        cell(FormatBytes(counter.GetRate(HierarchicalCounter::kIoBytes)));
        for (HierarchicalCounter::Kind kind :
             {HierarchicalCounter::kIoOperations, HierarchicalCounter::kOpens,
              HierarchicalCounter::kCreates, HierarchicalCounter::kDeletes,
              HierarchicalCounter::kStats, HierarchicalCounter::kReaddirs}) {
          cell(std::to_string(counter.GetRate(kind)));
        }
        cell(std::to_string(counter.GetOpenFiles()));
        body += "</tr>\n";
      });
  // An empty level produces no table at all, and only the heading written by GenerateStatusPage
  // remains.
  if (rows == 0) return std::string();
  std::string table = "<table class=\"mainTable\"><tr>";
  table += kOpenFileTablePageBoldCell;
  AppendHtmlEscaped(title, &table);
  table += " (" + std::to_string(rows) + ")</td>";
  for (const char* header : {"Total", "Throughput", "IOPS", "File open/s", "File create/s",
                             "File delete/s", "stat/s", "readdir/s"}) {
    table += kOpenFileTablePageBoldCell;
    table += header;
    table += "</td>";
  }
  table += kOpenFileTablePageBoldCell;
  table += "Open files</td></tr>\n";
  table += body;
  table += "</table>";
  return table;
}

void OpenFileTableStatusPage::RenderFileRow(const OpenFileInfo& record, int64_t wall_ms,
                                            int64_t steady_ms, std::string* out, int64_t* rows) {
  // Held for the whole row, since the Unmutexed accessors here and in the Format helpers rely on
  // it. The helpers do not take it themselves.
  MutexLock lock(record.mutex());
  // Must precede the counter, as `rows` becomes the number of open files shown above the table.
  if (record.GetOpenFiles() == 0) return;
  ++*rows;

  // An external expiry of 1 or more takes precedence; 0 or a negative value means that the
  // capability's own expiry applies.
  const int64_t expiry_ms = record.external_location_expiry_ms_ >= 1
                                ? record.external_location_expiry_ms_
                                : record.capability_expiry_ms_;
  // Compared on the wall clock. With 5900 ms left the integer division gives 5 seconds, so the
  // fraction is dropped; at the exact moment of expiry the text is still a duration of zero.
  const std::string expiry_text =
      wall_ms > expiry_ms
          ? std::string("EXPIRED")
          : FormatDuration(OpenFileTableSecondsToNanos((expiry_ms - wall_ms) / 1000));
  // Both steady readings: no overflow for any stored value of the record's own clock.
  const std::string update_text =
      FormatDuration(OpenFileTableSecondsToNanos((steady_ms - record.last_update_ms_) / 1000)) +
      " ago";
  // Stays empty when the record has no parent, and the label is then printed with nothing after
  // it.
  std::string relative_path;
  if (std::shared_ptr<HierarchicalCounter> parent = record.GetParent()) {
    relative_path = parent->GetName();
  }

  // An alias for the caller's table buffer: the row is appended in place, so nothing may return
  // early from here on without leaving a half-written row.
  std::string& row = *out;
  row += "<tr class=\"mainTable\"><td><p style='font-size: 1.2em'>";
  AppendOpenFileTableShown(record.file_id_, &row);
  row += "</p><br>Cluster: ";
  for (size_t i = 0; i < record.cluster_.size(); ++i) {
    if (i > 0) row += ",";
    AppendOpenFileTableShown(record.cluster_[i], &row);
  }
  row += "<br>Filename: ";
  AppendOpenFileTableShown(record.GetName(), &row);
  row += "<br>Opened at: " + FormatTimestampMillis(record.opened_at_ms_);
  row += "<br>Relative path: ";
  AppendOpenFileTableShown(relative_path, &row);
  if (!record.external_location_.empty()) {
    row += "<br>External location: ";
    AppendOpenFileTableShown(record.external_location_, &row);
  }
  row += "<br>Layout: <br>";
  const bool has_ec_states = record.HasEcStatesUnmutexed();
  // The layout is dereferenced without a check, so a listed record must have one. Segment 0 with
  // stripes {3, 7} and {4} prints as "0: [3, 7][4]".
  for (int i = 0; i < record.layout_->segment_size(); ++i) {
    row += std::to_string(i) + ": ";
    for (const pbrpc::ReplicaSet& stripe : record.layout_->segment(i).stripe()) {
      row += "[";
      for (int d = 0; d < stripe.device_id_size(); ++d) {
        if (d > 0) row += ", ";
        row += std::to_string(stripe.device_id(d));
      }
      row += "]";
    }
    row += "<br>";
    // Without EC states a segment is just its line of devices. With them, the state and lease
    // lines follow each segment, while their headings appear only under segment 0.
    if (!has_ec_states) continue;
    // The state and lease holders report under the segment's number, looked up here by the
    // segment's index in the layout.
    if (i == 0) row += "EC State<br>";
    row += "&nbsp;&nbsp;&nbsp;";
    AppendOpenFileTableShown(record.GetEcStateUnmutexed(i), &row);
    row += "<br>";
    if (i == 0) row += "EC Lease<br>";
    row += "&nbsp;&nbsp;&nbsp;";
    const std::string lease = record.GetEcLeaseUnmutexed(i);
    if (lease.empty()) {
      row += "No lease information";
    } else {
      AppendOpenFileTableShown(lease, &row);
    }
    row += "<br>";
  }
  row += "<br>Locks: " + FormatLocks(record);
  row += "<br>Encryption: " + FormatEncryption(record);
  if (!record.SeldomUnmutexed().underlay_file_id.empty()) {
    row += "<br>Underlay file ID: ";
    AppendOpenFileTableShown(record.SeldomUnmutexed().underlay_file_id, &row);
  }
  row += "</td>";

  row += "<td>";
  // Escaped but not cut, unlike the names and paths in the first cell.
  AppendHtmlEscaped(record.access_, &row);
  if ((record.open_flags_ & pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT) != 0) row += ", O_DIRECT";
  if ((record.open_flags_ & pbrpc::SYSTEM_V_FCNTL_H_O_SYNC) != 0) row += ", O_SYNC";
  row += "</td>";

  // Built by the record from schema names, with the page's own line breaks.
  row += "<td>" + record.effective_io_settings_ + "</td>";

  row += "<td>" + FormatBytes(record.GetCount(HierarchicalCounter::kIoBytes)) + " (" +
         FormatBytes(record.GetRate(HierarchicalCounter::kIoBytes)) + "/s, " +
         std::to_string(record.GetRate(HierarchicalCounter::kIoOperations)) + " IOPS)<br>" +
         std::to_string(record.GetInFlight()) +
         " IO operations in flight (max: " + std::to_string(record.GetMaxInFlight()) + ")<br>";
  if (record.GetOpenFiles() <= 0) row += "(closed)";
  row += "</td>";

  row += "<td>expires in " + expiry_text + ", last update " + update_text;
  if (!record.SeldomUnmutexed().last_update_error.empty()) {
    row += "<br>Last update error: ";
    AppendOpenFileTableShown(record.SeldomUnmutexed().last_update_error, &row);
  }
  row += "</td>";

  // The same flag chooses the branch in the JSON view. Both helpers return ready markup that is
  // inserted without further escaping.
  if (record.has_pattern_detector_) {
    row += "<td>" + RenderIoStreams(record) + "</td>";
  } else {
    row += "<td>Access pattern: " + FormatAccessPatterns(record) +
           "<br>Access pattern changes: " + std::to_string(record.GetAccessPatternChanges()) +
           "</td>";
  }
  row += "</tr>\n";
}

std::string OpenFileTableStatusPage::GenerateStatusPage(const std::string& /*sub_uri*/) {
  // Held while the whole page is built, with each record's mutex taken inside it by RenderFileRow.
  // This is the lock order of GenerateJson too.
  MutexLock lock(&analysis_mutex_);
  // Expiry times are compared with the wall clock and the age of the last update with the steady
  // clock, so the two readings must not be swapped. Reading them once gives the rows a common
  // reference time.
  const int64_t wall_ms = Clock::Get()->GetRealtimeCoarseMillis();
  const int64_t steady_ms = Clock::Get()->GetSteadyCoarseMillis();
  std::string page;
  // The four level tables depend on instance_ being set; the table of files below is rendered in
  // either case.
  if (instance_.load(std::memory_order_acquire) != nullptr) {
    page += "<h2>Volumes</h2>\n" + RenderLevel("Volume", volumes_) + "<p>\n";
    page += "<h2>Users</h2>\n" + RenderLevel("User", users_) + "<p>\n";
    page += "<h2>Processes</h2>\n" + RenderLevel("Process", processes_) + "<p>\n";
    page += "<h2>Directories</h2>\n" + RenderLevel("Name/inode", directories_) + "<p>\n";
  }
  // Built apart from the page because the number of rows has to be printed in front of it. The
  // size is clamped at 0 before the cast, since a negative value would turn into a huge size_t.
  std::string table;
  // About one row's size per entry: the table is not copied over and over while it grows.
  table.reserve(static_cast<size_t>(std::max<int64_t>(files_.size(), 0)) * 1536 + 1024);
  table += "<table class=\"mainTable\"><tr>";
  // These six headings must match, in order, the six cells that RenderFileRow writes.
  for (const char* header :
       {"<td style='font-weight: bold'>File ID</td>",
        "<td style='font-weight: bold'>Application Mode</td>",
        "<td style='font-weight: bold'>Effective IO settings</td>",
        "<td style='font-weight: bold'>IO</td>",
        "<td style='font-weight: bold'>Access Capability</td>",
        "<td style='font-weight: bold' title=\"fh=FileHandle s#=stream\">Workload Pattern</td>"}) {
    table += header;
  }
  table += "</tr>\n";
  int64_t rows = 0;
  files_.Iterate([&](const std::shared_ptr<OpenFileInfo>* value, const std::string& /*key*/) {
    KCHECK(value != nullptr);
    KCHECK(value->get() != nullptr);
    RenderFileRow(**value, wall_ms, steady_ms, &table, &rows);
  });
  table += "</table>";
  // The 64 spare bytes cover the 34 characters of the heading and the digits of the row count, so
  // appending the table needs no further reallocation.
  page.reserve(page.size() + table.size() + 64);
  page += "<h2>Files</h2>\n<b>Open files</b>: ";
  page += std::to_string(rows);
  page += table;
  return page;
}

}  // namespace kelvane
