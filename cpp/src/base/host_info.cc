/*
 * Reads facts from /proc and the os-release file, and acts on processes through a signal or the
 * OOM adjustment file. Each function opens what it needs, works alone and turns failures into a
 * logged line, a fallback value or an error text.
 */
#include "base/host_info.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/process_util.h"
#include "base/string_util.h"
#include "util/logging.h"

namespace kelvane {

std::vector<std::string> ReadProcessEnvironment(const std::vector<std::string>& names,
                                                pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/environ";
  std::ifstream environ_file(path, std::ios::binary);
  if (!environ_file.is_open()) {
    KLOG_WARNING << "Unable to open " << path;
    return {};
  }
  std::vector<std::string> values(names.size());
  std::string entry;
  while (std::getline(environ_file, entry, '\0')) {
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      // The length test keeps entry[name.size()] in range, and the '=' test stops "PATH" from
      // matching "PATHEXT=x".
      if (entry.size() > name.size() && StartsWith(entry, name) && entry[name.size()] == '=') {
        values[i] = entry.substr(name.size() + 1);
        break;
      }
    }
  }
  return values;
}

int KillProcess(pid_t pid) {
  if (pid == GetPid()) return EOPNOTSUPP;
  if (pid <= 0) {
    KLOG_ERROR << "Could not kill process " << pid << ": " << ErrnoToString(EINVAL);
    return -1;
  }
  // Success means only that the signal was sent; the process may still be running when this
  // returns.
  if (kill(pid, SIGTERM) != 0) {
    KLOG_ERROR << "Could not kill process " << pid << ": " << ErrnoToString(errno);
    return -1;
  }
  return 0;
}

std::string GetOsReleasePrettyName(const std::string& default_name, const std::string& path) {
  std::ifstream os_release(path);
  if (!os_release.is_open()) return default_name;
  std::string line;
  while (std::getline(os_release, line)) {
    if (line.find("PRETTY_NAME") == std::string::npos) continue;
    // PRETTY_NAME="Foo 1" splits at the quotes into the text before, the value and the empty text
    // after, hence three pieces.
    std::vector<std::string> pieces = SplitString(line, "\"", false);
    if (pieces.size() == 3) return pieces[1];
    KLOG_WARNING << "Unexpected format of " << path << ": " << line;
    return default_name;
  }
  return default_name;
}

std::string GetLinuxDistribution() {
  std::string name = GetOsReleasePrettyName("Linux");
  // The default name doubles as the mark for "not found", so a file that really says "Linux" also
  // logs the warning.
  if (name == "Linux") KLOG_WARNING << "Unable to determine Linux distribution";
  return name;
}

std::expected<void, std::string> SetOomScoreAdj(int value, const std::string& path) {
  std::string text = std::to_string(value);
  if (value < -1000 || value > 1000) {
    return std::unexpected(
        "Illegal parameter for oom_score_adj which has to be between -1000 and 1000: " + text);
  }
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected("Failed to open " + path + " to set it to " + text +
                           ". Error was: " + ErrnoToString(errno));
  }
  ssize_t written = write(fd, text.data(), text.size());
  // Saved before close(), which may overwrite errno.
  int error = errno;
  close(fd);
  if (written == -1) {
    return std::unexpected("Failed to set oom_score_adj " + text + ": " + ErrnoToString(error));
  }
  return {};
}

}  // namespace kelvane
