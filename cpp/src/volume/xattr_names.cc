/*
 * Sorts extended-attribute names by case-sensitive prefix and folds the two spellings of the file
 * system's own attributes into one.
 */
#include "volume/xattr_names.h"

#include <string_view>

namespace kelvane {

namespace {

constexpr std::string_view kXAttrUserPrefix = "user.";
constexpr std::string_view kXAttrKelvanePrefix = "kelvane.";
constexpr std::string_view kXAttrUserKelvanePrefix = "user.kelvane.";
constexpr std::string_view kXAttrSystemPrefix = "system.";

}  // namespace

bool IsSystemXAttrName(const std::string& name) {
  return name.starts_with(kXAttrSystemPrefix) || name == "com.apple.system.Security";
}

bool IsKelvaneXAttrName(const std::string& name) {
  return name.starts_with(kXAttrKelvanePrefix) || name.starts_with(kXAttrUserKelvanePrefix);
}

std::string StripUserNamespace(const std::string& name) {
  return name.starts_with(kXAttrUserPrefix) ? name.substr(kXAttrUserPrefix.size()) : name;
}

std::string NormalizeXAttrName(const std::string& name) {
  // Without this check ordinary user names would lose their namespace: "user.kelvane.x" becomes
  // "kelvane.x", but "user.foo" has to stay "user.foo".
  return IsKelvaneXAttrName(name) ? StripUserNamespace(name) : name;
}

}  // namespace kelvane
