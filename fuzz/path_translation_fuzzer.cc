// The path adapter's normalisation and its placement of a caller's path below the path prefix.
// The input is "<prefix>\n<path>" (no newline: no prefix). A path either fails with EINVAL
// "Invalid path <path>" (NUL bytes shown as "\0") or normalises to "/" or "/"-separated
// components without empty, "." or ".." ones, and normalising again changes nothing; a
// translated path always lies at or below the normalised prefix, so that no caller's path can
// reach beside it.
#include <cerrno>
#include <string>

#include "base/kelvane_exception.h"
#include "fuzz_support.h"
#include "posix/path_translation.h"

namespace {

using kelvane::fuzz::Require;

bool IsNormalized(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/' || path.find('\0') != std::string::npos) return false;
  size_t begin = 1;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(begin, end - begin);
    if (component.empty() || component == "." || component == "..") return false;
    begin = end + 1;
  }
  return true;
}

// The normalised path, or "" when the input is refused as it must be.
std::string Normalize(const std::string& path) {
  try {
    std::string result = kelvane::NormalizePath(path);
    Require(IsNormalized(result), "a normalised path is well formed");
    Require(kelvane::NormalizePath(result) == result, "normalising twice changes nothing");
    return result;
  } catch (const kelvane::PosixErrorException& e) {
    Require(e.posix_errno() == EINVAL, "a refused path is EINVAL");
    std::string shown;
    for (const char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    Require(std::string(e.what()) == "Invalid path " + shown, "the message names the input");
    return "";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = kelvane::fuzz::ToText(data, size);
  const size_t newline = input.find('\n');
  const std::string prefix = newline == std::string::npos ? "" : input.substr(0, newline);
  const std::string path = newline == std::string::npos ? input : input.substr(newline + 1);

  const std::string normalized_path = Normalize(path);
  const std::string normalized_prefix = Normalize(prefix);
  try {
    const std::string translated = kelvane::TranslatePath(prefix, path);
    Require(!normalized_path.empty() && !normalized_prefix.empty(),
            "only paths and prefixes that normalise translate");
    Require(IsNormalized(translated), "a translated path is well formed");
    if (normalized_prefix == "/") {
      Require(translated == normalized_path, "without a prefix the path is only normalised");
    } else {
      Require(translated == normalized_prefix + (normalized_path == "/" ? "" : normalized_path),
              "the path lies below the prefix");
    }
  } catch (const kelvane::PosixErrorException& e) {
    Require(e.posix_errno() == EINVAL, "a refused translation is EINVAL");
    Require(normalized_path.empty() || normalized_prefix.empty(),
            "only a refused path or prefix fails a translation");
  }
  return 0;
}
