/*
 * Reads entries from the systemd journal and returns them as JSON or as log lines, plain or in
 * HTML. GetLog opens the journal, adds the filters, seeks to a starting point and turns each entry
 * into a JSON object. For log lines it writes one compact object per line and hands the text to
 * RenderJournalEntries, which parses every line again and formats it. The HTML uses class names
 * that the style sheet at the end refers to, so the two must change together.
 */
#include "base/journalctl.h"

#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/html_escape.h"
#include "base/string_util.h"
#include "util/logging.h"

namespace kelvane {

// Computes the wall-clock start time of this process once, on the first call, and returns that
// value from then on, so later clock changes do not move it. The result is 0 when the start time
// cannot be read or parsed.
int64_t ProcessStartRealtimeUsec() {
  static const int64_t start_usec = [] {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields follow its last ')'.
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return int64_t{0};
    std::vector<std::string> fields = SplitString(text.substr(name_end + 1), " ", true);
    // Field 22 (the start time, in clock ticks after boot) is the 20th after the name.
    int64_t ticks = 0;
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    if (fields.size() < 20 || ticks_per_second <= 0) return int64_t{0};
    const std::string& field = fields[19];
    if (std::from_chars(field.data(), field.data() + field.size(), ticks).ec != std::errc()) {
      return int64_t{0};
    }
    timespec realtime{};
    timespec boottime{};
    clock_gettime(CLOCK_REALTIME, &realtime);
    clock_gettime(CLOCK_BOOTTIME, &boottime);
    const auto usec = [](const timespec& t) {
      return int64_t{t.tv_sec} * 1'000'000 + t.tv_nsec / 1000;
    };
    // Wall clock minus time since boot gives the moment of boot, to which the start ticks are
    // added: 250 ticks at 100 per second add 2,500,000 microseconds. Multiplying before dividing
    // keeps fractions of a second.
    return usec(realtime) - usec(boottime) + ticks * 1'000'000 / ticks_per_second;
  }();
  return start_usec;
}

namespace {

using Json = nlohmann::json;

// Trusted fields (set by the journal daemon, name starting with '_') that the short JSON form
// keeps.
constexpr std::array<std::string_view, 3> kKeptTrustedFields = {
    "_SOURCE_REALTIME_TIMESTAMP", "_PID", "_BOOT_ID"};

constexpr char kOwnSoftware[] = "kelvane";

// Closes the journal on every return path of GetLog, including the early ones.
struct JournalCloser {
  void operator()(sd_journal* journal) const { sd_journal_close(journal); }
};
using JournalHandle = std::unique_ptr<sd_journal, JournalCloser>;

// Chooses the fields of the short JSON form by name: "__CURSOR" is dropped, "_PID" is kept because
// it is listed above, "_UID" is dropped because it is not, and "MESSAGE" is kept like other names
// without an underscore in front.
bool KeptInShortJson(const std::string& key) {
  if (key.starts_with("__")) return false;
  if (key.size() >= 2 && key[0] == '_') {
    return std::find(kKeptTrustedFields.begin(), kKeptTrustedFields.end(), key) !=
           kKeptTrustedFields.end();
  }
  return true;
}

// Reads the internal fields of the current entry into `entry`; returns the negated errno of
// the first call that failed, or 0.
int AddInternalFields(sd_journal* journal, Json* entry) {
  uint64_t realtime = 0;
  int r = sd_journal_get_realtime_usec(journal, &realtime);
  if (r < 0) return r;
  uint64_t monotonic = 0;
  sd_id128_t boot_id;
  r = sd_journal_get_monotonic_usec(journal, &monotonic, &boot_id);
  if (r < 0) return r;
  char* cursor = nullptr;
  r = sd_journal_get_cursor(journal, &cursor);
  if (r < 0) return r;
  // The library allocates the cursor text and leaves freeing it to the caller.
  std::unique_ptr<char, decltype(&free)> cursor_owner(cursor, &free);
  char boot_text[SD_ID128_STRING_MAX];
  sd_id128_to_string(boot_id, boot_text);
  (*entry)["__REALTIME_TIMESTAMP"] = std::to_string(realtime);
  (*entry)["__MONOTONIC_TIMESTAMP"] = std::to_string(monotonic);
  (*entry)["__BOOT_ID"] = std::string(boot_text);
  (*entry)["__CURSOR"] = std::string(cursor);
  return 0;
}

// Accepts only a complete decimal number: blanks, a leading plus, trailing characters and empty
// text throw. RenderJournalEntries catches both exception types, so a bad number costs one entry,
// not the whole log.
int64_t ParseDecimal(const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [next, error] = std::from_chars(text.data(), end, value);
  if (error == std::errc::result_out_of_range) {
    throw std::out_of_range("decimal value out of range: " + text);
  }
  if (error != std::errc() || next != end) {
    throw std::invalid_argument("not a decimal integer: " + text);
  }
  return value;
}

int ParseDecimalInt(const std::string& text) {
  int64_t value = ParseDecimal(text);
  // Checked in 64 bits before narrowing, so a large value throws and does not wrap into a wrong
  // int.
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    throw std::out_of_range("decimal value out of range: " + text);
  }
  return static_cast<int>(value);
}

// The text of `key` in `entry` (which must be a string), or null when absent.
const std::string* FindText(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Maps a priority to the CSS class of the message. Levels without a case of their own share
// "other".
const char* LevelClass(int level) {
  switch (level) {
    case kLogEmergency:
      return "emerg";
    case kLogError:
      return "error";
    case kLogWarning:
      return "warning";
    case kLogInfo:
      return "info";
    default:
      return "other";
  }
}

void Append(std::string_view text, bool html, std::string* out) {
  if (html) {
    AppendHtmlEscaped(text, out);
  } else {
    out->append(text);
  }
}

// Writes one entry's log line to `out`. Throws on a value that is missing, not a string or not
// a number where one is needed; what was written before stays.
void RenderEntryLine(const std::string& line, bool html, std::string* out) {
  std::string_view text = line;
  // Lines taken from a JSON array end in a comma, which the parser would reject.
  if (!text.empty() && text.back() == ',') text.remove_suffix(1);
  Json entry = Json::parse(text);
  if (!entry.is_object()) return;
  const std::string* timestamp_text = nullptr;
  // The time the sender recorded is preferred to the time the journal received the entry. An entry
  // with neither is left out silently.
  if (entry.contains("_SOURCE_REALTIME_TIMESTAMP")) {
    timestamp_text = FindText(entry, "_SOURCE_REALTIME_TIMESTAMP");
  } else if (entry.contains("__REALTIME_TIMESTAMP")) {
    timestamp_text = FindText(entry, "__REALTIME_TIMESTAMP");
  } else {
    return;
  }
  int64_t timestamp = ParseDecimal(*timestamp_text);
  int thread_id = 0;
  // The thread's own id is preferred; without it the process id stands in, and without both the
  // number stays 0.
  if (const std::string* tid = entry.contains("TID") ? FindText(entry, "TID")
                                                      : FindText(entry, "_PID")) {
    thread_id = ParseDecimalInt(*tid);
  }
  // PRIORITY is required: at() throws when it is missing, and as nothing has been written yet,
  // such an entry leaves no output.
  int level = ParseDecimalInt(entry.at("PRIORITY").get_ref<const std::string&>());
  // Splits microseconds for the prefix: 1700000000123456 gives 1700000000 seconds and 123456
  // microseconds.
  int64_t seconds = timestamp / 1000000;
  int64_t micros = timestamp % 1000000;

  if (html) out->append("<div class=\"logmessage\"><div class=\"metadata\"><pre>");
  const std::string* name = FindText(entry, "SYSLOG_IDENTIFIER");
  const std::string* version = FindText(entry, "KELVANE_SHORT_VERSION");
  const std::string* code_file = FindText(entry, "CODE_FILE");
  const std::string* code_line = FindText(entry, "CODE_LINE");
  int line_number = code_line != nullptr ? ParseDecimalInt(*code_line) : 0;
  std::string prefix = FormatLogPrefix(
      seconds, micros, thread_id, version != nullptr ? version->c_str() : nullptr,
      name != nullptr ? name->c_str() : "", code_file != nullptr ? code_file->c_str() : nullptr,
      line_number, level);
  Append(prefix, html, out);

  if (html) {
    out->append("</pre><div class=\"fullmessage\"><pre>");
    // Fills the panel that the style sheet reveals when the pointer is over the prefix. The
    // message is skipped because it follows in its own element.
    for (const auto& [key, value] : entry.items()) {
      if (key == "MESSAGE" || key == "__CURSOR") continue;
      const std::string& value_text = value.get_ref<const std::string&>();
      AppendHtmlEscaped(key, out);
      out->append(": ");
      AppendHtmlEscaped(value_text, out);
      out->push_back('\n');
    }
    out->append("</pre></div></div><pre class=\"");
    out->append(LevelClass(level));
    out->append("\">");
  }

  const Json& message = entry.at("MESSAGE");
  if (message.is_string()) {
    Append(message.get_ref<const std::string&>(), html, out);
  } else {
    // GetLog stores only strings, but RenderJournalEntries also takes text from its caller, where
    // the message may be another JSON type such as an array. The type and the whole line are then
    // shown in its place.
    std::string complaint = "JOURNALD MESSAGE IS NOT A STRING: ";
    complaint.append(message.type_name()).append(", from ").append(line);
    Append(complaint, html, out);
  }
  if (html) out->append("</pre></div>");
  out->push_back('\n');
}

}  // namespace

std::string Journalctl::GetLog(int64_t max_entries, bool own_software_only, JsonType json_type,
                               bool html, int pid, const std::string& service_uuid,
                               int max_priority, bool kernel_only, int64_t since_usec) {
  // The count comes from a URL: without a bound, 0 or a negative count would read the whole
  // journal into memory.
  max_entries = std::clamp(max_entries, kMinEntries, kMaxEntries);

  sd_journal* raw_journal = nullptr;
  // Journal calls return a negated errno on failure, hence the -r wherever one is logged.
  int r = sd_journal_open(&raw_journal, SD_JOURNAL_LOCAL_ONLY);
  if (r < 0) {
    KLOG_WARNING << "Failed to open journal " << ErrnoToString(-r);
    return "";
  }
  JournalHandle journal(raw_journal);

  // The journal treats matches on the same field as alternatives and requires matches on different
  // fields together. With max_priority 3 and a pid, an entry needs that pid and any priority from
  // 0 to 3. A negative max_priority adds no priority match, so entries of every level pass.
  std::vector<std::string> matches;
  if (!service_uuid.empty()) matches.push_back("KELVANE_SERVICE_UUID=" + service_uuid);
  if (pid > 0) matches.push_back("_PID=" + std::to_string(pid));
  if (own_software_only) matches.push_back(std::string("SOFTWARE=") + kOwnSoftware);
  if (kernel_only) matches.push_back("_TRANSPORT=kernel");
  for (int priority = 0; priority <= max_priority; ++priority) {
    matches.push_back("PRIORITY=" + std::to_string(priority));
  }
  for (const std::string& match : matches) {
    // A length of 0 tells the library to measure the text itself.
    r = sd_journal_add_match(journal.get(), match.c_str(), 0);
    if (r < 0) {
      KLOG_INFO << "Failed to add matches for journal " << ErrnoToString(-r);
      return "";
    }
  }

  // Stepping back from the tail leaves the journal on the oldest entry to show, so that entry
  // is read before moving on; seeking to a time leaves it before the first one.
  bool on_entry = false;
  if (since_usec > 0) {
    r = sd_journal_seek_realtime_usec(journal.get(), static_cast<uint64_t>(since_usec));
  } else {
    r = sd_journal_seek_tail(journal.get());
    if (r >= 0) {
      // Returns how many entries it stepped over, which is less than asked for when fewer match.
      // At 0 there is no current entry to read, so the loop has to begin with sd_journal_next.
      r = sd_journal_previous_skip(journal.get(), static_cast<uint64_t>(max_entries));
      on_entry = r > 0;
    }
  }
  if (r < 0) {
    KLOG_ERROR << "Failed to seek journal " << ErrnoToString(-r);
    return "";
  }

  // A second of slack for the tick the start time is rounded to and for clock steps.
  const int64_t not_before_usec =
      pid > 0 && pid == getpid() ? ProcessStartRealtimeUsec() - 1'000'000 : 0;
  const bool as_json = json_type != JsonType::kNone;
  const int indent = as_json ? 2 : -1;
  std::string text = as_json ? "[\n" : "";
  // Stays true until the first entry has been appended, so that no separator precedes it.
  bool first_written = true;
  // Counts entries visited, not entries written: those skipped below use up the limit too, so the
  // result may hold fewer than max_entries.
  for (int64_t count = 0; count < max_entries; ++count) {
    if (on_entry) {
      on_entry = false;
    } else if (sd_journal_next(journal.get()) <= 0) {
      break;
    }
    uint64_t entry_usec = 0;
    // Process ids are reused, so entries from before this process started belong to an earlier
    // holder of the same pid. If the start time is unknown (0), the bound is negative and this
    // test turns the filter off.
    if (not_before_usec > 0 && sd_journal_get_realtime_usec(journal.get(), &entry_usec) >= 0 &&
        static_cast<int64_t>(entry_usec) < not_before_usec) {
      continue;
    }
    Json entry;
    const void* data = nullptr;
    size_t length = 0;
    // Starts the enumeration again at the entry's first field.
    sd_journal_restart_data(journal.get());
    while (sd_journal_enumerate_available_data(journal.get(), &data, &length) > 0) {
      std::string_view datum(static_cast<const char*>(data), length);
      // Only the first '=' separates name and value: "MESSAGE=a=b" yields "MESSAGE" and "a=b".
      size_t equals = datum.find('=');
      if (equals == std::string_view::npos) {
        KLOG_INFO << "Failed to split a log field " << datum;
        continue;
      }
      std::string key(datum.substr(0, equals));
      if (json_type == JsonType::kJson && !KeptInShortJson(key)) continue;
      // Copied, since the library's buffer is valid only until a later call on the journal. If a
      // field occurs more than once, the value enumerated last remains.
      entry[key] = std::string(datum.substr(equals + 1));
    }
    if (json_type != JsonType::kJson) {
      r = AddInternalFields(journal.get(), &entry);
      if (r < 0) {
        KLOG_INFO << "Failed to get systemd internal log fields " << ErrnoToString(-r);
        continue;
      }
    }
    // Written only once the entry is known to be kept, so a skipped one leaves no stray separator.
    if (!first_written) text.append(as_json ? ",\n" : "\n");
    first_written = false;
    // Journal values may hold invalid UTF-8, on which dump() would throw by default; here such
    // bytes are replaced. An indent of -1 keeps each object on one line, with line feeds in values
    // escaped, and RenderJournalEntries relies on that when it splits the text.
    text.append(entry.dump(indent, ' ', false, Json::error_handler_t::replace));
  }

  if (!as_json) return RenderJournalEntries(text, html);
  text.append("\n]");
  if (!html) return text;
  return "<pre>" + HtmlEscape(text) + "</pre>";
}

// Handles each line on its own and catches its exceptions, so one malformed entry is logged and
// the rest still appear. Empty input gives empty output, and a final line feed does not produce an
// extra empty line.
std::string RenderJournalEntries(const std::string& entries, bool html) {
  std::string out;
  size_t start = 0;
  while (start < entries.size()) {
    size_t end = entries.find('\n', start);
    if (end == std::string::npos) end = entries.size();
    std::string line = entries.substr(start, end - start);
    start = end + 1;
    try {
      RenderEntryLine(line, html, &out);
    } catch (const std::exception& e) {
      KLOG_INFO << "Failed to parse journalctl log entry: " << e.what() << "\n" << line;
    }
  }
  return out;
}

// Built on first use and never destroyed, so the reference stays valid even during process exit.
const std::string& GetJournalCss() {
  static const std::string* const kCss = new std::string(
      "div.logmessage {  margin: 0;  white-space:nowrap;}"
      "div.journalctl pre {  font-size: 9pt;  display: inline;  margin: 0;}"
      "div.logmessage pre.warning {  font-weight: bold;}"
      "div.logmessage pre.error {  font-weight: bold;  color: red;}"
      "div.logmessage pre.emerg {  font-weight: bold;  color: red;  animation: blinker 1s "
      "linear infinite;}"
      "@keyframes blinker {  50% {    opacity: 0.5;  }}"
      "div.logmessage div.metadata {  position: relative;  display: inline-block;}"
      "div.logmessage div.metadata .fullmessage {  visibility: hidden;  width: auto;  "
      "background-color: black;  color: #fff;  text-align: left;  border-radius: 6px;  "
      "padding: 5px;  position: absolute;  z-index: 1;  top: -5px;  left: 100%;}"
      "div.logmessage div.metadata:hover .fullmessage {  visibility: visible;}");
  return *kCss;
}

}  // namespace kelvane
