#include "testing/thread_names.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace kelvane::testing {

std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  std::error_code ec;
  // Threads that end during the walk are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

}  // namespace kelvane::testing
