// The version strings fixed at build time. They exist before any static initialiser runs
// (constant-initialised) and never change; all functions are thread-safe.
#pragma once

#include <string>

namespace kelvane {

// "4.7 (<11-digit revision>)".
const std::string& GetVersion();
// "4.7".
const std::string& GetShortVersion();
const std::string& GetPackageOsName();
// False for development builds, whose full version begins with "trunk version ".
bool IsReleaseBuild();
// The rule behind IsReleaseBuild, for any full version text.
bool IsReleaseVersion(const std::string& full_version);

}  // namespace kelvane
