#include "posix/path_translation.h"

#include <cerrno>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/string_util.h"

namespace kelvane {

namespace {

// The message names the input; NUL bytes are written as "\0" so that the C string of
// what() and the log line keep the whole path.
[[noreturn]] void ThrowInvalidPath(const std::string& path) {
  std::string shown;
  shown.reserve(path.size());
  for (const char c : path) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  throw PosixErrorException(EINVAL, "Invalid path " + shown);
}

}  // namespace

std::string NormalizePath(const std::string& path) {
  if (path.find('\0') != std::string::npos) ThrowInvalidPath(path);
  std::vector<std::string> components;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string piece = path.substr(begin, end - begin);
    begin = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (components.empty()) ThrowInvalidPath(path);
      components.pop_back();
      continue;
    }
    components.push_back(piece);
  }
  return "/" + JoinStrings(components, "/");
}

std::string TranslatePath(const std::string& prefix, const std::string& path) {
  return NormalizePath(prefix + "/" + NormalizePath(path));
}

}  // namespace kelvane
