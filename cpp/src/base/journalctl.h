// Reader of the local system journal for the log status page: filters entries by service,
// process, software, transport and priority and renders them as log lines (text or HTML) or as
// a JSON array. Stateless: every call opens and closes its own journal handle, so calls from
// several threads are independent.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

// When this process started, in wall-clock microseconds since the epoch (to the kernel's
// clock tick); 0 when /proc cannot tell.
int64_t ProcessStartRealtimeUsec();

class Journalctl {
 public:
  enum class JsonType : int {
    kNone = 0,      // log lines made by RenderJournalEntries
    kJson = 1,      // JSON array without the trusted '_' fields (three are kept)
    kJsonFull = 2,  // JSON array of every field plus the journal's internal fields
  };

  // Bounds of `max_entries`; a count from outside is clamped into them so that no request
  // reads the whole journal.
  static constexpr int64_t kMinEntries = 1;
  static constexpr int64_t kMaxEntries = 100000;

  // Reads at most `max_entries` matching entries: from `since_usec` (wall clock, microseconds
  // since the epoch) when that is above 0, else the last `max_entries` of the journal, oldest
  // first. `pid` above 0, a non-empty `service_uuid`, `own_software_only` and `kernel_only`
  // each add a match; `max_priority` >= 0 keeps priorities 0..max_priority. A `pid` of this
  // process keeps only entries made since it started: the journal may still hold entries of an
  // earlier process that had the same number. In HTML output
  // every text taken from the journal is escaped. Returns an empty text (and logs) when the
  // journal cannot be opened, filtered or positioned.
  static std::string GetLog(int64_t max_entries, bool own_software_only, JsonType json_type,
                            bool html, int pid, const std::string& service_uuid,
                            int max_priority, bool kernel_only, int64_t since_usec);

 private:
  Journalctl() = delete;
};

// Turns lines of one JSON journal entry each (a trailing comma is allowed) into log lines with
// the logger's prefix. With `html` each line shows all fields of its entry on hover, and all
// entry text is escaped. Lines that cannot be rendered are logged and skipped.
std::string RenderJournalEntries(const std::string& entries, bool html);

// The stylesheet of the HTML rendering; a constant without line breaks.
const std::string& GetJournalCss();
// The same stylesheet under the name the log page uses.
inline const std::string& JournalCss() { return GetJournalCss(); }

}  // namespace kelvane
