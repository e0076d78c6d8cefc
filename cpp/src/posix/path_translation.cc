#include "posix/path_translation.h"

#include <cerrno>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/string_util.h"

namespace kelvane {

std::string NormalizePath(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    throw PosixErrorException(EINVAL, "Invalid path " + path);
  }
  std::vector<std::string> components;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string piece = path.substr(begin, end - begin);
    begin = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (components.empty()) throw PosixErrorException(EINVAL, "Invalid path " + path);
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
