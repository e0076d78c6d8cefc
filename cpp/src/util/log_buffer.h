// The in-memory log buffer and the "/log" status page. As the log hook it keeps the most
// recent log lines; as a page it shows the system journal entries of this service (or process,
// software or kernel) and falls back to the kept lines when the journal cannot be read.
// One process-wide instance (LogBuffer::Get), created on first use and never destroyed, since
// threads may log through it while the process exits; tests may make their own.
// Thread-safe: lines and the service UUID are guarded by one mutex; rendering reads the
// journal with no lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "threads/mutex.h"
#include "util/logging.h"
#include "util/status_server_page.h"

namespace kelvane::util {

// What a sub-path of the page asks of the journal.
struct JournalQuery {
  int64_t count = 100;
  bool own_software = false;
  int format = 0;  // 0 log lines, 1 JSON, 2 full JSON
  bool html = false;
  int pid = 0;               // 0: no process filter
  std::string service_uuid;  // empty: no service filter
  int level = kLogInfo;
  bool dmesg = false;
  int64_t since_usec = 0;  // 0: not set
};

// Reads the journal for a query; returns the empty text when the journal cannot be read.
using JournalReader = std::function<std::string(const JournalQuery&)>;

class LogBuffer : public StatusServerPage, public LogHook {
 public:
  // The count a URL may ask for; anything else is clamped into these bounds so that no
  // request reads the whole journal.
  static constexpr int64_t kMinCount = 1;
  static constexpr int64_t kMaxCount = 100000;

  static LogBuffer* Get();
  // Stores the UUID on the process-wide instance: the journal view then selects this
  // service's entries instead of this process's.
  static void SetServiceUuid(const std::string& uuid);

  // Holds at most `capacity` lines (none for 0, unbounded when negative); `reader` defaults to
  // the system journal.
  explicit LogBuffer(int64_t capacity, JournalReader reader = nullptr);
  ~LogBuffer() override;

  void StoreServiceUuid(const std::string& uuid);

  void OnLogLine(const std::string& line) override;
  // The stored lines, oldest first.
  std::vector<std::string> Snapshot() const;

  std::string GetCss() override;
  StatusPageContentType GetContentType(const std::string& sub_uri) override;
  std::string GenerateStatusPage(const std::string& sub_uri) override;
  std::string GenerateText(const std::string& sub_uri) override;
  std::string GenerateJson(const std::string& sub_uri) override;

  // The journal view for `sub_uri` (with the link menu when `html`); empty when the journal
  // text is empty.
  std::string RenderJournal(const std::string& sub_uri, bool html) const;
  // Every stored line followed by a line end.
  std::string RenderBufferText() const;

  // The journal query a sub-path asks for, before the service and process filters.
  static JournalQuery ParseSubUri(const std::string& sub_uri);

  int64_t capacity() const { return capacity_; }

 private:
  const int64_t capacity_;
  const JournalReader reader_;
  mutable Mutex mutex_;
  std::deque<std::string> lines_;  // guarded by mutex_
  std::string service_uuid_;       // guarded by mutex_
};

// A link of the page's menu to "/log/<count>/" with the given view; `raw` links the document
// itself (JSON or plain text) rather than the HTML page showing it.
std::string MakeLogLink(const std::string& label, bool json, bool own_software, int64_t count,
                        int level, bool raw = false);

}  // namespace kelvane::util
