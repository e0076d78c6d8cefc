// External locations of files as the metadata service sends them, turned into the text the
// open-file table shows. Nothing after "?" or "#" and no user information of the authority
// may survive, and the text shown is never longer than the location.
#include <string>

#include "fuzz_support.h"
#include "util/open_file_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url = kelvane::fuzz::ToText(data, size);
  const std::string shown = kelvane::ExternalLocationForDisplay(url);
  kelvane::fuzz::Require(shown.size() <= url.size(), "never longer");
  kelvane::fuzz::Require(shown.find_first_of("?#") == std::string::npos, "no query or fragment");
  const size_t scheme_end = shown.find("://");
  const size_t authority_begin = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const size_t authority_end = shown.find('/', authority_begin);
  const std::string authority = shown.substr(
      authority_begin,
      authority_end == std::string::npos ? std::string::npos : authority_end - authority_begin);
  kelvane::fuzz::Require(authority.find('@') == std::string::npos, "no user information");
  return 0;
}
