// The adapter's split of a path into tenant (or volume), volume and rest, and of a path into
// volume name and rest. Relative paths are rejected with KelvaneException; an accepted path
// splits into names without slashes whose components reassemble into the path's own.
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "fuzz_support.h"
#include "volume/effective_volume_access_factory.h"

namespace {

// Collects the non-empty pieces between slashes in their order, so leading, trailing and doubled
// slashes leave no trace: "/a//b/" gives "a" and "b", while "" and "/" give an empty list.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t begin = 0;
  // Ends because a last piece sets end to the path's size, which moves begin one past it.
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    if (end > begin) parts.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvane::fuzz::Require;
  const std::string path = kelvane::fuzz::ToText(data, size);
  // Empty text counts as relative, so each call below has to reject it too.
  const bool absolute = !path.empty() && path[0] == '/';
  try {
    std::string volume, rest;
    kelvane::SplitVolumeNamePath(path, &volume, &rest);
    Require(absolute, "only absolute paths are split");
    Require(volume.find('/') == std::string::npos, "the volume name has no slash");
    const std::string joined = "/" + volume + (rest.empty() ? "" : "/" + rest);
    // The second form allows for a lone slash after the volume name: "/vol/" gives "vol" and an
    // empty rest, which join to "/vol" only.
    Require(path == joined || (rest.empty() && path == joined + "/"),
            "volume name and rest give back the path");
  } catch (const kelvane::KelvaneException&) {
    Require(!absolute, "only relative paths are rejected");
  }
  try {
    std::string first, second, rest;
    kelvane::SplitTenantVolumePath(path, &first, &second, &rest);
    Require(absolute, "only absolute paths are split");
    Require(first.find('/') == std::string::npos && second.find('/') == std::string::npos,
            "the names have no slash");
    Require(second.empty() || !first.empty(), "a second name follows a first");
    // Compared as lists of components, not as text, so differences in slashes don't count but a
    // lost, added or reordered name does.
    std::vector<std::string> parts = Components(first);
    for (const std::string& part : Components(second)) parts.push_back(part);
    for (const std::string& part : Components(rest)) parts.push_back(part);
    Require(parts == Components(path), "the names and the rest give back the path's components");
  } catch (const kelvane::KelvaneException&) {
    Require(!absolute, "only relative paths are rejected");
  }
  try {
    const bool root = kelvane::IsVolumeRootPath(path, true);
    Require(absolute, "only absolute paths are judged");
    // Checked in one direction only: "/a/b" has two components and must not be a root, but a false
    // answer is accepted for any absolute path.
    Require(!root || Components(path).size() <= 1, "a root path names at most one component");
  } catch (const kelvane::KelvaneException&) {
    Require(!absolute, "only relative paths are rejected");
  }
  return 0;
}
