// Feeds arbitrary bytes as the header lines of an external location's answer (split at line
// ends, as the HTTP library hands them over) and parses the values the read relies on. Every
// line is consumed, lookups find only lower-case names, the number of headers stays bounded,
// and a parsed range is never backwards.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "file/external_read.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = kelvane::fuzz::ToText(data, size);
  kelvane::ExternalHeaderCollector collector;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(begin, end - begin);
    kelvane::fuzz::Require(
        kelvane::ExternalHeaderCollector::Write(line.data(), 1, line.size(), &collector) ==
            line.size(),
        "every line is consumed");
    begin = end;
  }
  kelvane::fuzz::Require(collector.headers().size() <= kelvane::ExternalHeaderCollector::kMaxHeaders,
                         "headers are bounded");
  for (const auto& [name, value] : collector.headers()) {
    for (const char c : name) {
      kelvane::fuzz::Require(std::tolower(static_cast<unsigned char>(c)) == c ||
                                 !std::isalpha(static_cast<unsigned char>(c)),
                             "names are kept in lower case");
    }
  }
  if (const std::optional<std::string> length = collector.Find("content-length")) {
    const std::optional<int64_t> parsed = kelvane::ParseContentLength(*length);
    kelvane::fuzz::Require(!parsed || *parsed >= 0, "lengths are not negative");
  }
  if (const std::optional<std::string> range = collector.Find("content-range")) {
    const std::optional<kelvane::ContentRange> parsed = kelvane::ParseContentRange(*range);
    kelvane::fuzz::Require(!parsed || (parsed->first >= 0 && parsed->last >= parsed->first),
                           "ranges are not backwards");
  }
  kelvane::UrlForDisplay(text);
  return 0;
}
