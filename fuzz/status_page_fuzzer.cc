// Status-page request paths: the registry's split into page and sub-path, a nested registry,
// and the log page's reading of its sub-path. Nothing throws; a requested count is clamped.
#include <string>

#include "fuzz_support.h"
#include "util/log_buffer.h"
#include "util/nested_status_server.h"
#include "util/status_server.h"

namespace {

// A journal of one entry, so that the log page renders without the system journal.
std::string FixedJournal(const kelvane::util::JournalQuery&) {
  return "{\"__REALTIME_TIMESTAMP\":\"1700000000000000\",\"PRIORITY\":\"6\","
         "\"MESSAGE\":\"hello\",\"SYSLOG_IDENTIFIER\":\"fuzz\"}\n";
}

struct Pages {
  Pages() : log(10, FixedJournal), inner_log(10, FixedJournal), nested(&inner, "/nested", "N") {
    inner.Register(&inner_log);
    server.Register(&log);
    server.Register(&nested);
  }
  kelvane::StatusServer server;
  kelvane::StatusServer inner;
  kelvane::util::LogBuffer log;
  kelvane::util::LogBuffer inner_log;
  kelvane::NestedStatusServer nested;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Pages are registered once and never torn down: requests are all this target exercises.
  static Pages* const pages = new Pages();
  const std::string uri = kelvane::fuzz::ToText(data, size);
  std::string content_type;
  pages->server.HandleRequest(uri, &content_type);
  const kelvane::util::JournalQuery query = kelvane::util::LogBuffer::ParseSubUri(uri);
  kelvane::fuzz::Require(query.count >= kelvane::util::LogBuffer::kMinCount &&
                             query.count <= kelvane::util::LogBuffer::kMaxCount,
                         "the count is clamped");
  return 0;
}
