// The journal's entries (one JSON object per line) rendered as log lines. Bad lines are
// skipped, never thrown; in HTML every text of an entry is escaped, so the only markup left
// is the renderer's own.
#include <string>
#include <string_view>

#include "base/journalctl.h"
#include "fuzz_support.h"

namespace {

bool OnlyOwnMarkup(const std::string& html) {
  static constexpr std::string_view kTags[] = {"<div ", "</div>", "<pre>", "<pre ", "</pre>"};
  for (size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    bool known = false;
    for (std::string_view tag : kTags) known = known || html.compare(at, tag.size(), tag) == 0;
    if (!known) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = kelvane::fuzz::ToText(data, size);
  kelvane::RenderJournalEntries(text, false);
  kelvane::fuzz::Require(OnlyOwnMarkup(kelvane::RenderJournalEntries(text, true)),
                         "journal text is escaped in HTML");
  return 0;
}
