// The adapter's split of a path into parent path and file name (create, rename, link).
// Relative paths are rejected with KelvaneException; otherwise the parent is empty or
// absolute, the name has no slash, and parent + "/" + name gives back the path without one
// trailing slash.
#include <string>

#include "base/kelvane_exception.h"
#include "fuzz_support.h"
#include "volume/effective_volume_access_factory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvane::fuzz::Require;
  const std::string path = kelvane::fuzz::ToText(data, size);
  const bool absolute = !path.empty() && path[0] == '/';
  try {
    std::string parent, name;
    kelvane::SplitPathFileName(path, &parent, &name);
    Require(absolute, "only absolute paths are split");
    Require(name.find('/') == std::string::npos, "the file name has no slash");
    Require(parent.empty() || parent[0] == '/', "the parent is absolute or empty");
    if (path == "/") {
      Require(parent.empty() && name.empty(), "the root has neither parent nor name");
    } else {
      const std::string trimmed = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
      Require(parent + "/" + name == trimmed, "parent and name give back the path");
    }
  } catch (const kelvane::KelvaneException&) {
    Require(!absolute, "only relative paths are rejected");
  }
  return 0;
}
