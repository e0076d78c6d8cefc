/*
 * Keeps recent log lines in a deque and renders the "/log" page from the journal or from those
 * lines. A sub-path is parsed into a JournalQuery, which RenderJournal narrows by service or
 * process and passes to the reader. An empty result makes the page, text and JSON generators fall
 * back to a snapshot of the deque. The mutex is held just long enough to copy or change the shared
 * lines and UUID, so logging threads do not wait for rendering.
 */
#include "util/log_buffer.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/global_constant.h"
#include "base/html_escape.h"
#include "base/journalctl.h"
#include "base/process_util.h"
#include "base/string_util.h"

namespace kelvane::util {

namespace {

GlobalConstant<int> kLogBufferSize("log-buffer-size", 1000, "Size of internal log buffer");

// Reads a signed decimal from the start of `text`; trailing text is ignored when
// `allow_trailing` is set. False for no number or one out of range.
bool ParseLeadingInt64(const std::string& text, bool allow_trailing, int64_t* value) {
  const char* end = text.data() + text.size();
  int64_t parsed = 0;
  auto [ptr, ec] = std::from_chars(text.data(), end, parsed);
  // On failure *value stays untouched, so the caller's default survives. For "50abc" parsing stops
  // at 'a', which is accepted only with allow_trailing.
  if (ec != std::errc() || (!allow_trailing && ptr != end)) return false;
  *value = parsed;
  return true;
}

int64_t ClampCount(int64_t count) {
  return std::clamp(count, LogBuffer::kMinCount, LogBuffer::kMaxCount);
}

// The format is cast by number, so the values 0, 1 and 2 of JournalQuery must agree with those of
// Journalctl::JsonType.
std::string ReadSystemJournal(const JournalQuery& query) {
  return Journalctl::GetLog(query.count, query.own_software,
                            static_cast<Journalctl::JsonType>(query.format), query.html,
                            query.pid, query.service_uuid, query.level, query.dmesg,
                            query.since_usec);
}

}  // namespace

LogBuffer* LogBuffer::Get() {
  // Never destroyed: as the log hook it is written by every thread that logs, also during exit.
  static LogBuffer* instance = new LogBuffer(kLogBufferSize.Get());
  return instance;
}

void LogBuffer::SetServiceUuid(const std::string& uuid) { Get()->StoreServiceUuid(uuid); }

// An empty std::function tests false, which is how the default argument selects the system
// journal.
LogBuffer::LogBuffer(int64_t capacity, JournalReader reader)
    : StatusServerPage("/log", "Logging Page"),
      capacity_(capacity),
      reader_(reader ? std::move(reader) : JournalReader(ReadSystemJournal)) {}

LogBuffer::~LogBuffer() = default;

void LogBuffer::StoreServiceUuid(const std::string& uuid) {
  MutexLock lock(&mutex_);
  service_uuid_ = uuid;
}

void LogBuffer::OnLogLine(const std::string& line) {
  // capacity_ is const, so it can be tested before the lock is taken.
  if (capacity_ == 0) return;
  MutexLock lock(&mutex_);
  // Dropping the oldest line before adding keeps the size within capacity: with room for 3, a, b,
  // c followed by d leaves b, c, d. A negative capacity skips the drop.
  if (capacity_ > 0 && static_cast<int64_t>(lines_.size()) >= capacity_) lines_.pop_front();
  lines_.push_back(line);
}

// Returns a copy so that callers can escape and format the lines without holding the mutex.
std::vector<std::string> LogBuffer::Snapshot() const {
  MutexLock lock(&mutex_);
  return std::vector<std::string>(lines_.begin(), lines_.end());
}

std::string LogBuffer::GetCss() { return StatusServerPage::GetCss() + JournalCss(); }

// Without "raw" even a JSON view is an HTML page: "100/json/" gives HTML, "100/json/raw/" JSON and
// "100/raw/" plain text.
StatusPageContentType LogBuffer::GetContentType(const std::string& sub_uri) {
  if (sub_uri.find("raw") == std::string::npos) return kHtml;
  if (sub_uri.find("json") == std::string::npos) return kText;
  return kJson;
}

std::string LogBuffer::GenerateStatusPage(const std::string& sub_uri) {
  std::string journal = RenderJournal(sub_uri, true);
  if (!journal.empty()) return "<div class=\"journalctl\">" + journal + "</div>";

  std::string body =
      "Showing the last " + std::to_string(capacity_) + " entries from the client log.<br>";
  std::vector<std::string> lines = Snapshot();
  if (lines.empty()) return body + "<br><b>No errors.</b>\n";
  body += "<pre style=\"font-size: 10pt\">";
  for (const std::string& line : lines) {
    // Log text may contain '<' or '&', which would otherwise be read as markup inside the pre
    // element.
    AppendHtmlEscaped(line, &body);
    body += '\n';
  }
  return body + "</pre>";
}

std::string LogBuffer::GenerateText(const std::string& sub_uri) {
  std::string journal = RenderJournal(sub_uri, false);
  return journal.empty() ? RenderBufferText() : journal;
}

std::string LogBuffer::GenerateJson(const std::string& sub_uri) {
  std::string journal = RenderJournal(sub_uri, false);
  if (!journal.empty()) return journal;
  // The kept lines in the journal's own JSON form, one object per line, so that a reader of
  // the JSON output parses either.
  std::string text;
  for (const std::string& line : Snapshot()) {
    const nlohmann::json entry = {{"MESSAGE", line}};
    // Invalid UTF-8 in a line would make dump throw by default; the replace handler substitutes
    // it. The indent of -1 keeps each object on one line.
    text += entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
  }
  return text;
}

// Pieces may come in any order, and a later one overrides an earlier one of its kind.
// "200/json/error/" gives count 200, format 1 and level kLogError. A piece that is neither a
// keyword nor starts with a number, such as "raw", changes nothing.
JournalQuery LogBuffer::ParseSubUri(const std::string& sub_uri) {
  JournalQuery query;
  for (const std::string& piece : SplitString(sub_uri, "/", true)) {
    if (piece == "kelvane") {
      query.own_software = true;
    } else if (piece.starts_with("since=")) {
      std::vector<std::string> parts = SplitString(piece, "=", false);
      int64_t since = 0;
      // The value must be a number in full, so "since=12x" leaves since_usec at 0, meaning not
      // set.
      if (parts.size() == 2 && ParseLeadingInt64(parts[1], false, &since)) {
        query.since_usec = since;
      }
    } else if (piece == "json-full") {
      query.format = 2;
    } else if (piece == "json") {
      query.format = 1;
    } else if (piece == "debug") {
      query.level = kLogDebug;
    } else if (piece == "warning") {
      query.level = kLogWarning;
    } else if (piece == "error") {
      query.level = kLogError;
    } else if (piece == "dmesg") {
      query.dmesg = true;
    } else {
      int64_t count = 0;
      // Out-of-range counts are moved to the nearest bound: 0 becomes 1 and 999999 becomes 100000.
      // A number too large for int64_t fails to parse and keeps the default of 100.
      if (ParseLeadingInt64(piece, true, &count)) query.count = ClampCount(count);
    }
  }
  return query;
}

std::string LogBuffer::RenderJournal(const std::string& sub_uri, bool html) const {
  JournalQuery query = ParseSubUri(sub_uri);
  query.html = html;
  std::string service_uuid;
  {
    // The UUID is copied in its own scope so that the lock is released before the reader runs.
    MutexLock lock(&mutex_);
    service_uuid = service_uuid_;
  }
  const int pid = static_cast<int>(GetCachedPid());
  // The software and kernel views take no service filter. Only a dmesg query without own_software
  // and without a known UUID is given the process id; the remaining queries select by UUID if
  // there is one, otherwise by process.
  if (query.own_software || query.dmesg) {
    if (!query.own_software && service_uuid.empty()) query.pid = pid;
  } else if (!service_uuid.empty()) {
    query.service_uuid = service_uuid;
  } else {
    query.pid = pid;
  }

  std::string journal = reader_(query);
  // Empty text tells the callers to fall back to the kept lines, so the menu must not be added to
  // it.
  if (!html || journal.empty()) return journal;

  // Formats 1 and 2 both count as JSON here, so links from a full JSON view lead to the plain
  // "json" one.
  const bool json = query.format != 0;
  const int64_t count = query.count;
  const int level = query.level;
  const bool own = query.own_software;
  std::string menu;
  if (own) {
    menu += MakeLogLink("Service logs", json, false, count, level);
  } else {
    menu += MakeLogLink("Kelvane logs", json, true, count, level);
  }
  // The count is at most 100000 already, so doubling cannot overflow; 60000 doubles to 120000 and
  // is clamped to 100000.
  menu += MakeLogLink("More entries", json, own, ClampCount(count * 2), level);
  // The link for the level being shown is left out; a debug view matches none of the three and
  // gets them all.
  if (level != kLogInfo) menu += MakeLogLink("Infos and above", json, own, count, kLogInfo);
  if (level != kLogWarning) {
    menu += MakeLogLink("Warnings and above", json, own, count, kLogWarning);
  }
  if (level != kLogError) menu += MakeLogLink("Errors and above", json, own, count, kLogError);
  if (query.format == 1) {
    menu += MakeLogLink("Normal output", false, own, count, level);
  } else {
    // The JSON itself, not a page showing it.
    menu += MakeLogLink("JSON output", true, own, count, level, /*raw=*/true);
  }
  return menu + journal;
}

std::string LogBuffer::RenderBufferText() const {
  std::string text;
  for (const std::string& line : Snapshot()) {
    text += line;
    text += '\n';
  }
  return text;
}

// Writes the words that ParseSubUri reads, so the two must change together: 200, JSON, own
// software and warning give "/log/200/json/kelvane/warning/". Info adds no word because it is the
// parser's default.
std::string MakeLogLink(const std::string& label, bool json, bool own_software, int64_t count,
                        int level, bool raw) {
  std::string link = "<a style=\"padding: 5px;\" href=\"/log/" + std::to_string(count) + "/";
  if (json) link += "json/";
  if (own_software) link += "kelvane/";
  if (level == kLogDebug) link += "debug/";
  if (level == kLogWarning) link += "warning/";
  if (level == kLogError) link += "error/";
  if (raw) link += "raw/";
  return link + "\">" + label + "</a>";
}

}  // namespace kelvane::util
