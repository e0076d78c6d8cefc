/*
 * Serves a minidump of the running process on request, as an HTML answer or as the file's bytes.
 * Clients push bindings of a UUID and a crash handler; both request paths take the mutex, stop
 * when no binding is left, and go through DumpLocked, which opens a file named after the newest
 * binding and hands its descriptor to that handler. Holding the mutex through the dump keeps
 * Unbind from returning while the handler is in use.
 */
#include "util/break_pad_status_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/html_escape.h"
#include "base/string_util.h"
#include "time/clock.h"
#include "util/break_pad.h"

namespace kelvane {

namespace {

// The client UUID comes from an option: it may name nothing but a file of the directory.
std::string DumpFileNameFor(const std::string& client_uuid) {
  // Whatever is not a letter, digit, '-', '_' or '.' becomes '_', so no slash survives: "a/b"
  // gives "mount.kelvane.a_b.dmp", and distinct UUIDs can share one name.
  std::string name = "mount.kelvane.";
  for (const char c : client_uuid) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    name += plain ? c : '_';
  }
  return name + ".dmp";
}

}  // namespace

BreakPadStatusPage::BreakPadStatusPage()
    : StatusServerPage("/client-minidump.dmp", "Generate Minidump") {}

void BreakPadStatusPage::Bind(const std::string& client_uuid, BreakPad* crash_handler) {
  MutexLock lock(&mutex_);
  bindings_.push_back(Binding{client_uuid, crash_handler});
}

void BreakPadStatusPage::Unbind(BreakPad* crash_handler) {
  MutexLock lock(&mutex_);
  for (auto it = bindings_.end(); it != bindings_.begin();) {
    --it;
    if (it->crash_handler == crash_handler) {
      bindings_.erase(it);
      return;
    }
  }
}

StatusPageContentType BreakPadStatusPage::GetContentType(const std::string&) { return kHtml; }

bool BreakPadStatusPage::IncludeInDump() { return false; }

bool BreakPadStatusPage::DumpLocked(std::string* path, std::string* error) {
  // Callers hold mutex_ and have ruled out an empty list, for which back() is undefined.
  const Binding& binding = bindings_.back();
  std::string directory = binding.crash_handler->dump_directory();
  if (directory.empty()) {
    std::error_code code;
    directory = std::filesystem::temp_directory_path(code).string();
    if (code) {
      *error = code.message();
      return false;
    }
  }
  *path = directory + "/" + DumpFileNameFor(binding.client_uuid);
  // Never through a link, and only a file of ours: an older, longer dump must not leave its
  // tail behind, nor may a planted file receive our memory.
  const int fd = open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = ErrnoToString(errno);
    return false;
  }
  struct stat status {};
  // The tests short-circuit with ftruncate last, so a file that fails one keeps its content. The
  // 0600 above applies only to a new file, hence the mode test.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
      (status.st_mode & 077) != 0 || ftruncate(fd, 0) != 0) {
    *error = ErrnoToString(errno != 0 ? errno : EPERM);
    close(fd);
    return false;
  }
  binding.crash_handler->CreateDump("", fd);
  close(fd);
  return true;
}

std::string BreakPadStatusPage::GenerateStatusPage(const std::string&) {
  MutexLock lock(&mutex_);
  if (bindings_.empty()) return "No crash handler";
  const int64_t now = Clock::Get()->GetSteadyCoarseSeconds();
  // After a request accepted at second 1000, one at 1059 is refused and one at 1060 passes.
  if (now - last_dump_seconds_ < kMinimumSecondsBetweenPageDumps) {
    return "<h1>Not generated minidump, you can only use this once every " +
           FormatDurationSeconds(kMinimumSecondsBetweenPageDumps) + ".</h1>";
  }
  // Before anything can fail: a failing request also waits its minute.
  last_dump_seconds_ = now;
  std::string path;
  std::string error;
  // The type, owner and mode tests in DumpLocked do not set errno; clearing it lets their refusal
  // fall back to EPERM instead of a stale error.
  errno = 0;
  if (!DumpLocked(&path, &error)) {
    return HtmlEscape("Failed to create minidump at " + path + ": " + error);
  }
  return HtmlEscape("Stored minidump to " + path);
}

std::string BreakPadStatusPage::GenerateBinary(const std::string&) {
  MutexLock lock(&mutex_);
  if (bindings_.empty()) return "";
  // This path skips the interval test, yet restarts the interval for GenerateStatusPage.
  last_dump_seconds_ = Clock::Get()->GetSteadyCoarseSeconds();
  std::string path;
  std::string error;
  errno = 0;
  if (!DumpLocked(&path, &error)) return "";
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

BreakPadStatusPage* GetBreakPadStatusPage(const std::string& client_uuid, BreakPad* crash_handler) {
  // Never destroyed: status servers of clients may still hold it at exit.
  static BreakPadStatusPage* const page = new BreakPadStatusPage();
  // Runs on each call, not only the one that creates the page, so repeated calls with one handler
  // stack up bindings that Unbind removes one at a time.
  page->Bind(client_uuid, crash_handler);
  return page;
}

}  // namespace kelvane
