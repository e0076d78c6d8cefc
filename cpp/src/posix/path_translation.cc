#include "posix/path_translation.h"

#include <cerrno>
#include <string_view>

#include "base/kelvane_exception.h"

namespace kelvane {

namespace {

// The message names the input; NUL bytes are written as "\0" so that the C string of
// what() and the log line keep the whole path.
[[noreturn]] void ThrowInvalidPath(std::string_view path) {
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

std::string NormalizePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) ThrowInvalidPath(path);
  // Built in place: every open and create passes here, and a string per component cost more
  // than the rest of the path's handling.
  std::string normal;
  normal.reserve(path.size() + 1);
  size_t begin = 0;
  while (begin < path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece(path.data() + begin, end - begin);
    begin = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (normal.empty()) ThrowInvalidPath(path);
      normal.resize(normal.rfind('/'));
      continue;
    }
    normal += '/';
    normal += piece;
  }
  if (normal.empty()) normal.push_back('/');
  return normal;
}

std::string TranslateNormalPath(const std::string& prefix, std::string normal) {
  // Two normal paths join without another pass: neither has empty, "." or ".." parts.
  if (prefix.empty()) return normal.empty() ? std::string("/") : normal;
  std::string joined = NormalizePath(prefix);
  if (joined == "/") return normal.empty() ? joined : normal;
  if (normal != "/") joined += normal;
  return joined;
}

std::string TranslatePath(const std::string& prefix, std::string_view path) {
  return TranslateNormalPath(prefix, NormalizePath(path));
}

}  // namespace kelvane
