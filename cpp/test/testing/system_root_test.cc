/*
 * Fills the fake system root with files and directories.
 */
#include "testing/system_root_test.h"

#include <filesystem>
#include <fstream>

namespace kelvane::testing {

void SystemRootTest::Write(const std::string& system_path, const std::string& content) {
  // Joined as strings because path's operator/ would drop the root when given an absolute
  // `system_path` such as "/proc/meminfo".
  const std::filesystem::path path = dir_.path() + system_path;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void SystemRootTest::MakeDirectory(const std::string& system_path) {
  std::filesystem::create_directories(dir_.path() + system_path);
}

}  // namespace kelvane::testing
