/*
 * Joins the build's version macros into strings that are built on the first call and never
 * deleted, so the returned references stay valid even during static destruction.
 */
#include "base/version.h"

#include <cstring>

namespace kelvane {

// Function-local statics: safe to read from any other static initialiser.
const std::string& GetVersion() {
  static const std::string* version =
      new std::string(KELVANE_SHORT_VERSION " (" KELVANE_REVISION ")");
  return *version;
}

const std::string& GetShortVersion() {
  static const std::string* version = new std::string(KELVANE_SHORT_VERSION);
  return *version;
}

const std::string& GetPackageOsName() {
  static const std::string* name = new std::string(KELVANE_PACKAGE_OS_NAME);
  return *name;
}

bool IsReleaseVersion(const std::string& full_version) {
  static const char kTrunkPrefix[] = "trunk version ";
  // A text shorter than the prefix, even an empty one, compares unequal and so counts as a
  // release.
  return full_version.compare(0, sizeof(kTrunkPrefix) - 1, kTrunkPrefix) != 0;
}

bool IsReleaseBuild() { return IsReleaseVersion(GetVersion()); }

}  // namespace kelvane
