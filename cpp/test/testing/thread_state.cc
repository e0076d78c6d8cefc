#include "testing/thread_state.h"

#include <fstream>
#include <string>

namespace kelvane::testing {

char ThreadState(int tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself hold spaces and parentheses; the state follows the last.
  const size_t name_end = line.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= line.size() ? '?'
                                                                       : line[name_end + 2];
}

}  // namespace kelvane::testing
